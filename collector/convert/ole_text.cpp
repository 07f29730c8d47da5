/*
 * Turns the text encodings of legacy Office files into UTF-8, appended to the caller's string.
 * Code page 950 goes through the platform's Big5 decoder, and other code pages byte by byte
 * through the Windows-1252 mapping. Input that does not decode becomes U+FFFD instead of an error.
 */
#include "collector/base/utf8.hpp"
#include "collector/convert/ole.hpp"
#include "collector/platform/codepage.hpp"

namespace collector {

void AppendUTF16LE(std::string& out, std::string_view bytes) {
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t u = OleLe16(bytes, i);
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < bytes.size()) {
      char32_t low = OleLe16(bytes, i + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        base::AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    base::AppendRune(out, u >= 0xD800 && u < 0xE000 ? 0xFFFD : u);
  }
}

char32_t Cp1252Rune(uint8_t b) {
  // Windows-1252 differs from Latin-1 only in 0x80 to 0x9F, so other bytes are their own code
  // points.
  static constexpr char16_t kHigh[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                         0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                         0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                         0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  if (b >= 0x80 && b < 0xA0) return kHigh[b - 0x80];
  return b;
}

void AppendCodePage(std::string& out, std::string_view bytes, uint32_t code_page) {
  if (code_page == 950) {
    if (auto text = platform::DecodeBig5(bytes)) {
      out += *text;
      return;
    }
    // Not Big5 throughout: keep ASCII, mark each other pair.
    for (size_t i = 0; i < bytes.size(); ++i) {
      auto b = static_cast<uint8_t>(bytes[i]);
      if (b < 0x80) {
        out += static_cast<char>(b);
      } else {
        out += "\xEF\xBF\xBD";
        // Skips the pair's second byte, which may look like ASCII.
        ++i;
      }
    }
    return;
  }
  for (char c : bytes) base::AppendRune(out, Cp1252Rune(static_cast<uint8_t>(c)));
}

}  // namespace collector
