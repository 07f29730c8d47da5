// Any bytes given as an e-book: an error or text, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collector/convert/convert.hpp"
#include "collector/convert/epub.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto text = collector::ExtractEPUB(bytes);
  if (text) {
    std::string normal = collector::NormalizeText(*text);
    (void)normal;
  }
  return 0;
}
