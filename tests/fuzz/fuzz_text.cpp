// Any bytes as a plain-text document: the result keeps the text contract.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <utf8proc.h>

#include "collector/base/utf8.hpp"
#include "collector/convert/convert.hpp"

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
  if (collector::TrimUnicodeSpace(t).size() != t.size()) std::abort();
  // Normalising piece by piece agrees with normalising the whole.
  if (base::IsValidUTF8(bytes)) {
    utf8proc_uint8_t* whole = nullptr;
    utf8proc_ssize_t n = utf8proc_map(
        reinterpret_cast<const utf8proc_uint8_t*>(bytes.data()), static_cast<utf8proc_ssize_t>(bytes.size()),
        &whole, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT));
    if (n >= 0 &&
        collector::NFKC(bytes) != std::string_view(reinterpret_cast<char*>(whole), static_cast<size_t>(n))) {
      std::abort();
    }
    std::free(whole);
    // Normalised where it lies, it is what the copying normaliser gives.
    if (t != collector::NormalizeText(bytes)) std::abort();
  }
  return 0;
}
