// UTF-8 helpers. Texts are UTF-8 bytes in std::string throughout.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Decodes the rune at text[pos]; returns its byte length, or 0 when the
// bytes there are not valid UTF-8 (overlong forms and surrogates included).
size_t DecodeRune(std::string_view text, size_t pos, char32_t* rune);
void AppendRune(std::string& out, char32_t rune);

bool IsValidUTF8(std::string_view text);
// Each invalid byte becomes U+FFFD.
std::string ToValidUTF8(std::string_view text);
// Number of code points (an invalid byte counts as one).
size_t RuneCount(std::string_view text);
// The first `max_runes` code points of `text` (whole text when shorter).
std::string_view TruncateRunes(std::string_view text, size_t max_runes);

}  // namespace base
