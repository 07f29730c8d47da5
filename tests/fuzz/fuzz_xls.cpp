// Any bytes given as an Excel 97–2003 .xls workbook: an error or text, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collector/convert/convert.hpp"
#include "collector/convert/ole.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto text = collector::ExtractXLS(bytes);
  if (text) {
    std::string normal = collector::NormalizeText(*text);
    (void)normal;
  }
  return 0;
}
