// Any bytes given as an .rtf document: an error or text, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collector/convert/convert.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto text = collector::ConvertToText("fuzz.rtf", bytes);
  (void)text;
  return 0;
}
