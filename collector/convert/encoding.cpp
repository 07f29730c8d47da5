#include "collector/convert/encoding.hpp"

#include <cstdint>
#include <cstring>

#include "collector/base/strings.hpp"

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

// IsValidUTF8 with ASCII taken eight bytes at a time: mail bodies and
// web pages are mostly ASCII and are checked whole.
bool validUTF8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    if (bytes.size() - i >= 8) {
      uint64_t w;
      std::memcpy(&w, bytes.data() + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t rune;
    size_t n = base::DecodeRune(bytes, i, &rune);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool isASCII(std::string_view bytes) {
  for (char c : bytes) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// ISO-2022-JP as Shift_JIS (code page 932), which every system converts
// alike: JIS X 0208 pairs map onto it by arithmetic, and its table also
// holds the NEC symbols (circled digits) that Japanese mail uses.
std::string iso2022jpToShiftJIS(std::string_view in) {
  enum class Set { Ascii, Jis0208, Kana, Other } set = Set::Ascii;
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    auto c = static_cast<unsigned char>(in[i]);
    if (c == 0x1B && i + 2 < in.size()) {
      std::string_view esc = in.substr(i + 1, 2);
      if (esc == "(B" || esc == "(J") {
        set = Set::Ascii;
      } else if (esc == "$@" || esc == "$B") {
        set = Set::Jis0208;
      } else if (esc == "(I") {
        set = Set::Kana;
      } else if (esc == "$(" && i + 3 < in.size()) {
        set = Set::Other;  // JIS X 0212 and the like: no Shift_JIS form
        ++i;
      } else {
        out += static_cast<char>(c);
        continue;
      }
      i += 2;
      continue;
    }
    if (c == '\n' || c == '\r') set = Set::Ascii;  // a line never carries a shift over
    if (set == Set::Ascii || c < 0x21 || c > 0x7E) {
      out += static_cast<char>(c);
    } else if (set == Set::Kana) {
      out += static_cast<char>(c + 0x80);
    } else if (i + 1 < in.size() && static_cast<unsigned char>(in[i + 1]) >= 0x21 &&
               static_cast<unsigned char>(in[i + 1]) <= 0x7E) {
      auto j1 = c, j2 = static_cast<unsigned char>(in[++i]);
      if (set == Set::Other) {
        out += '\xFF';  // not mapped: becomes U+FFFD
        continue;
      }
      unsigned s1 = (j1 - 0x21u) / 2 + 0x81;
      if (s1 > 0x9F) s1 += 0x40;
      unsigned s2 = (j1 & 1) ? j2 + 0x1Fu + (j2 >= 0x60 ? 1 : 0) : j2 + 0x7Eu;
      out += static_cast<char>(s1);
      out += static_cast<char>(s2);
    } else {
      out += '\xFF';  // half a pair
    }
  }
  return out;
}

struct CharsetLabel {
  std::string_view Label;
  unsigned CodePage;
};
// Labels as mail programs, web pages and RTF writers use them.
const CharsetLabel kCharsetLabels[] = {
    {"utf-8", 65001},
    {"utf8", 65001},
    {"unicode-1-1-utf-8", 65001},
    {"utf-16", 1200},
    {"utf-16le", 1200},
    {"utf-16be", 1201},
    {"us-ascii", 1252},
    {"ascii", 1252},
    {"iso-8859-1", 1252},
    {"iso8859-1", 1252},
    {"latin1", 1252},
    {"l1", 1252},
    {"windows-1252", 1252},
    {"cp1252", 1252},
    {"x-cp1252", 1252},
    {"big5", 950},
    {"x-big5", 950},
    {"big-5", 950},
    {"cn-big5", 950},
    {"csbig5", 950},
    {"cp950", 950},
    {"windows-950", 950},
    {"x-x-big5", 950},
    {"big5-hkscs", platform::kCodePageBig5HKSCS},
    {"big5hkscs", platform::kCodePageBig5HKSCS},
    {"gb2312", 936},
    {"gbk", 936},
    {"x-gbk", 936},
    {"cp936", 936},
    {"windows-936", 936},
    {"ms936", 936},
    {"euc-cn", 936},
    {"x-euc-cn", 936},
    {"csgb2312", 936},
    {"chinese", 936},
    {"gb18030", 54936},
    {"shift_jis", 932},
    {"shift-jis", 932},
    {"sjis", 932},
    {"x-sjis", 932},
    {"ms_kanji", 932},
    {"csshiftjis", 932},
    {"cp932", 932},
    {"windows-31j", 932},
    {"windows-932", 932},
    {"ms932", 932},
    {"iso-2022-jp", 50220},
    {"csiso2022jp", 50220},
    {"iso-2022-jp-1", 50220},
    {"iso-2022-jp-2", 50220},
    {"euc-jp", 51932},
    {"x-euc-jp", 51932},
    {"cseucpkdfmtjapanese", 51932},
    {"euc-kr", 949},
    {"ks_c_5601-1987", 949},
    {"cp949", 949},
    {"windows-949", 949},
    {"iso-2022-kr", 50225},
    {"koi8-r", 20866},
    {"koi8-u", 21866},
    {"tis-620", 874},
    {"windows-874", 874},
    {"iso-8859-2", 28592},
    {"iso-8859-3", 28593},
    {"iso-8859-4", 28594},
    {"iso-8859-5", 28595},
    {"iso-8859-6", 28596},
    {"iso-8859-7", 28597},
    {"iso-8859-8", 28598},
    {"iso-8859-9", 28599},
    {"iso-8859-13", 28603},
    {"iso-8859-15", 28605},
    {"macintosh", 10000},
};

}  // namespace

unsigned CodePageOfCharset(std::string_view label) {
  while (!label.empty() &&
         (base::IsSpaceASCII(label.front()) || label.front() == '"' || label.front() == '\''))
    label.remove_prefix(1);
  while (!label.empty() && (base::IsSpaceASCII(label.back()) || label.back() == '"' || label.back() == '\''))
    label.remove_suffix(1);
  const std::string lower = base::LowerASCII(label);
  for (const CharsetLabel& l : kCharsetLabels) {
    if (l.Label == lower) return l.CodePage;
  }
  // windows-125x and cp125x for the code pages not listed by name.
  std::string_view digits = lower;
  if (digits.starts_with("windows-")) {
    digits.remove_prefix(8);
  } else if (digits.starts_with("cp")) {
    digits.remove_prefix(2);
  } else {
    return 0;
  }
  unsigned n = 0;
  if (digits.empty() || digits.size() > 5) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

std::string DecodeCodePage(std::string_view bytes, unsigned code_page) {
  switch (code_page) {
    case 65001:
      return validUTF8(bytes) ? std::string(bytes) : base::ToValidUTF8(bytes);
    case 1200:
      return decodeUTF16(bytes, false);
    case 1201:
      return decodeUTF16(bytes, true);
    case 50220:
      return DecodeCodePage(iso2022jpToShiftJIS(bytes), 932);
    default:
      break;
  }
  if (code_page != 0) {
    // ASCII reads the same in every code page but the stateful ones.
    if (code_page != 50225 && isASCII(bytes)) return std::string(bytes);
    if (auto decoded = platform::DecodeCodePage(bytes, code_page)) return std::move(*decoded);
  }
  if (validUTF8(bytes)) return std::string(bytes);
  if (auto decoded = DecodeLegacyText(bytes)) return std::move(*decoded);
  return base::ToValidUTF8(bytes);
}

std::string DecodeCharset(std::string_view bytes, std::string_view label) {
  unsigned code_page = CodePageOfCharset(label);
  // Mail programs label UTF-8 text "us-ascii" or "iso-8859-1" often; Latin-1
  // text is almost never valid UTF-8 once it holds a byte above 0x7F.
  if (code_page == 1252 && validUTF8(bytes)) return std::string(bytes);
  return DecodeCodePage(bytes, code_page);
}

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
