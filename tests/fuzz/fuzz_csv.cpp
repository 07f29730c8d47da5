// Any bytes as a CSV file: a table within the row and cell caps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "collector/convert/convert.hpp"
#include "collector/convert/table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto text = collector::ExtractCSV(bytes);
  if (!text) std::abort();  // reading from memory never fails
  size_t lines = 0;
  for (char c : *text) lines += c == '\n';
  if (lines > 501 + 3) std::abort();
  return 0;
}
