// Any bytes through the engine's picture decoding (no OCR): a picture is
// refused or decoded frame by frame, never read out of bounds, and never
// decoded past the declared-size check.
#include <leptonica/allheaders.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collector/engine/image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setMsgSeverity(L_SEVERITY_NONE);
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  collector::engine::JpegExifOrientation(bytes);
  auto picture = collector::engine::Picture::Open(bytes);
  if (!picture) return 0;
  for (int i = 0; i < picture->Frames() && i < 4; ++i) {
    auto pix = picture->Next();
    if (!pix) continue;
    Pix* p = *pix;
    pixDestroy(&p);
  }
  return 0;
}
