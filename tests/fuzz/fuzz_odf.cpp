// Any bytes given as an OpenDocument file: an error or text, never a crash.
// The first byte picks the kind (text, spreadsheet, presentation; zipped
// or flat), so the repeated-cell and slide paths are all reached.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collector/convert/convert.hpp"
#include "collector/convert/odf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  using Reader = base::Result<std::string> (*)(std::string_view);
  static constexpr Reader kReaders[] = {collector::ExtractODT,     collector::ExtractODS,
                                        collector::ExtractODP,     collector::ExtractFlatODT,
                                        collector::ExtractFlatODS, collector::ExtractFlatODP};
  auto text = kReaders[data[0] % std::size(kReaders)](bytes);
  if (text) {
    std::string normal = collector::NormalizeText(*text);
    (void)normal;
  }
  return 0;
}
