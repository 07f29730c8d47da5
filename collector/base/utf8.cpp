/*
 * Decodes, checks, repairs and trims UTF-8 held in byte strings. The scanning functions walk the
 * text through DecodeRune, whose return value is both the step to take and the validity test. On 0
 * they must choose a step themselves: the repairing and counting ones move on one byte, while
 * validation and trimming stop.
 */
#include "collector/base/utf8.hpp"

namespace base {

// pos must not exceed s.size(), because the unsigned subtraction below would wrap. *rune is
// written only on success, so callers must test the length first.
size_t DecodeRune(std::string_view s, size_t pos, char32_t* rune) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  size_t left = s.size() - pos;
  if (left == 0) return 0;
  unsigned char c0 = p[0];
  if (c0 < 0x80) {
    *rune = c0;
    return 1;
  }
  // Checks the bound before the bits, so a sequence cut off by the end of the text returns 0
  // instead of reading past it.
  auto cont = [&](size_t i) { return i < left && (p[i] & 0xC0) == 0x80; };
  // Lead bytes C0 and C1 could only start overlong forms, so the range begins at C2. The bytes C3
  // A9 give (3 << 6) | 0x29 = U+00E9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return 0;
    *rune = ((c0 & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    return 2;
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    char32_t r = ((c0 & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0;
    *rune = r;
    return 3;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    char32_t r = ((c0 & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
    // The lead byte alone does not settle the range: F4 90 80 80 would decode to 0x110000, just
    // past the last code point.
    if (r < 0x10000 || r > 0x10FFFF) return 0;
    *rune = r;
    return 4;
  }
  return 0;
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    // Surrogates have no valid UTF-8 form. The replacement also takes three bytes, so the code
    // below serves both.
    if (r >= 0xD800 && r <= 0xDFFF) r = 0xFFFD;
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r <= 0x10FFFF) {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    AppendRune(out, 0xFFFD);
  }
}

bool IsValidUTF8(std::string_view s) {
  size_t i = 0;
  char32_t r;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = DecodeRune(s, i, &r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  char32_t r;
  while (i < s.size()) {
    size_t n = DecodeRune(s, i, &r);
    // Moving a single byte lets decoding resume at the next good character: E4 B8 followed by "A"
    // gives two U+FFFD and then "A".
    if (n == 0) {
      AppendRune(out, 0xFFFD);
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t count = 0, i = 0;
  char32_t r;
  while (i < s.size()) {
    size_t n = DecodeRune(s, i, &r);
    i += n == 0 ? 1 : n;
    ++count;
  }
  return count;
}

// Returns a view into the caller's bytes, which must outlive it. The cut falls between decoded
// steps, so a valid multi-byte sequence is never split.
std::string_view TruncateRunes(std::string_view s, size_t max_runes) {
  size_t i = 0, count = 0;
  char32_t r;
  while (i < s.size() && count < max_runes) {
    size_t n = DecodeRune(s, i, &r);
    i += n == 0 ? 1 : n;
    ++count;
  }
  return s.substr(0, i);
}

bool IsUnicodeSpace(char32_t r) {
  return (r >= 0x09 && r <= 0x0D) || r == 0x20 || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}

std::string_view TrimUnicodeSpace(std::string_view text) {
  for (;;) {
    char32_t r = 0;
    size_t n = DecodeRune(text, 0, &r);
    if (n == 0 || !IsUnicodeSpace(r)) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    // Back up to the start of the last rune (at most 4 bytes).
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    char32_t r = 0;
    size_t n = DecodeRune(text, start, &r);
    // The decoded rune must end exactly at the end of the text. With a space followed by a stray
    // 80 byte, the back-up reaches the space, whose length 1 falls short; without this test the
    // stray byte would be trimmed as white space.
    if (n == 0 || start + n != text.size() || !IsUnicodeSpace(r)) break;
    text.remove_suffix(n);
  }
  return text;
}

}  // namespace base
