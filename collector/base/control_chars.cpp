#include "collector/base/control_chars.hpp"

namespace base {

std::string StripControlChars(std::string_view text, bool keep_lines) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0x1b) {
      ++i;
      if (i >= text.size()) break;
      const char kind = text[i++];
      if (kind == '[') {
        // Parameters and intermediates up to the final byte (0x40–0x7E).
        while (i < text.size()) {
          const auto b = static_cast<unsigned char>(text[i++]);
          if (b >= 0x40 && b <= 0x7e) break;
        }
      } else if (kind == ']' || kind == 'P' || kind == '_' || kind == '^') {
        // A string command ends at BEL or ESC \.
        while (i < text.size()) {
          if (text[i] == '\a') {
            ++i;
            break;
          }
          if (text[i] == 0x1b && i + 1 < text.size() && text[i + 1] == '\\') {
            i += 2;
            break;
          }
          ++i;
        }
      } else if (kind >= 0x20 && kind <= 0x2f) {
        // Intermediates (ESC ( B picks a character set) up to one final byte.
        while (i < text.size() && text[i] >= 0x20 && text[i] <= 0x2f) ++i;
        if (i < text.size()) ++i;
      }
      continue;
    }
    if (c < 0x20 || c == 0x7f) {
      if (keep_lines && (c == '\n' || c == '\t')) out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {  // U+0080–U+009F
        i += 2;
        continue;
      }
    }
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

}  // namespace base
