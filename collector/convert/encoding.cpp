#include "collector/convert/encoding.hpp"

#include <cstdint>

#include "collector/base/utf8.hpp"
#include "collector/platform/codepage.hpp"

namespace collector {
namespace {

std::string decodeUTF16(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  auto unit = [&](size_t i) -> uint16_t {
    auto b0 = static_cast<uint8_t>(bytes[i]), b1 = static_cast<uint8_t>(bytes[i + 1]);
    return big_endian ? static_cast<uint16_t>(b0 << 8 | b1) : static_cast<uint16_t>(b1 << 8 | b0);
  };
  size_t i = 0;
  while (i + 1 < bytes.size()) {
    uint16_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < bytes.size()) {
      uint16_t low = unit(i);
      if (low >= 0xDC00 && low < 0xE000) {
        i += 2;
        base::AppendRune(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (low - 0xDC00));
        continue;
      }
    }
    if (u >= 0xD800 && u < 0xE000) {
      base::AppendRune(out, 0xFFFD);
    } else {
      base::AppendRune(out, u);
    }
  }
  if (i < bytes.size()) base::AppendRune(out, 0xFFFD);  // odd trailing byte
  return out;
}

// Latin-1 text is often valid Big5 too ("é" and the letter after it make
// one ideograph). Chinese text is mostly punctuation and the frequent
// ideographs of the first level (lead bytes A1 to C6); accented Latin letters
// fall among the rare ones, so require that at least half the pairs are
// frequent before taking the bytes as Big5.
bool looksLikeBig5(std::string_view bytes) {
  size_t pairs = 0, frequent = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<uint8_t>(bytes[i]);
    if (b < 0x81) continue;
    ++pairs;
    if (b >= 0xA1 && b <= 0xC6) ++frequent;
    ++i;
  }
  return pairs > 0 && frequent * 2 >= pairs;
}

}  // namespace

std::optional<std::string> DecodeLegacyText(std::string_view bytes) {
  if (bytes.size() >= 2) {
    auto b0 = static_cast<uint8_t>(bytes[0]), b1 = static_cast<uint8_t>(bytes[1]);
    if (b0 == 0xFF && b1 == 0xFE) return decodeUTF16(bytes.substr(2), false);
    if (b0 == 0xFE && b1 == 0xFF) return decodeUTF16(bytes.substr(2), true);
  }
  if (base::IsValidUTF8(bytes) || !looksLikeBig5(bytes)) return std::nullopt;
  return platform::DecodeBig5(bytes);
}

}  // namespace collector
