// How the real-world fixtures' expected strings are compared with a
// conversion: both sides NFKC-normalised with every white-space character
// removed, so line wrapping and spacing never decide a match.
#pragma once

#include <string>
#include <string_view>

#include "collector/base/utf8.hpp"
#include "collector/convert/convert.hpp"

namespace testing_support {

inline std::string Squeezed(std::string_view text) {
  const std::string folded = collector::NFKC(text);
  std::string out;
  out.reserve(folded.size());
  for (size_t i = 0; i < folded.size();) {
    char32_t rune;
    size_t len = base::DecodeRune(folded, i, &rune);
    if (len == 0) {
      out += folded[i++];
      continue;
    }
    if (!collector::IsUnicodeSpace(rune)) out.append(folded, i, len);
    i += len;
  }
  return out;
}

}  // namespace testing_support
