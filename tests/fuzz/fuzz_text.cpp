// Any bytes as a plain-text document: the result keeps the text contract.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "collector/base/utf8.hpp"
#include "collector/convert.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto text = collector::ConvertToText("fuzz.txt", bytes);
  if (!text) std::abort();
  const std::string& t = *text;
  if (!base::IsValidUTF8(t)) std::abort();
  if (t.find("\n\n\n") != std::string::npos || t.find('\r') != std::string::npos) std::abort();
  for (unsigned char c : t) {
    if (c < 0x20 && c != '\n' && c != '\t') std::abort();
  }
  if (collector::trimSpace(t).size() != t.size()) std::abort();
  return 0;
}
