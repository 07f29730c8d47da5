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

// Unicode white space (the White_Space property: ASCII blanks, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsUnicodeSpace(char32_t rune);
// `text` without leading and trailing Unicode white space: what a Chinese
// input method (U+3000) or a mail program (U+00A0) leaves around a paste.
std::string_view TrimUnicodeSpace(std::string_view text);

}  // namespace base
