// Any bytes given as a PowerPoint 97–2003 .ppt deck: an error or text, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collector/convert/convert.hpp"
#include "collector/convert/ole.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto text = collector::ExtractPPT(bytes);
  if (text) {
    std::string normal = collector::NormalizeFormatting(*text);
    (void)normal;
  }
  return 0;
}
