// Word 97–2003 documents: the text lives in the WordDocument stream, in
// pieces listed by the piece table (in the 0Table or 1Table stream); each
// piece is either 8-bit Windows-1252 or UTF-16. Paragraph properties (the
// PAPX pages) tell a paragraph inside a table cell from one outside and mark
// the end of each table row. Word 6/95 files keep 8-bit text in the main
// stream and are read without table structure.
#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "collector/base/strfmt.hpp"
#include "collector/base/utf8.hpp"
#include "collector/convert/cfb.hpp"
#include "collector/convert/convert.hpp"
#include "collector/convert/ole.hpp"
#include "collector/convert/table.hpp"
#include "collector/platform/memory.hpp"

namespace collector {
namespace {

constexpr uint32_t kNoPosition = 0xFFFFFFFF;
constexpr size_t kFieldDepthLimit = 64;
constexpr size_t kFieldCodeLimit = 4096;

// Properties of the paragraph that a mark ends.
struct ParagraphProps {
  bool InTable = false;
  bool RowEnd = false;  // the mark ends a table row, not a cell
  bool Known = false;   // found in the PAPX pages
};

// Looks paragraph properties up by the stream position of a paragraph mark.
class Paragraphs {
 public:
  Paragraphs(std::string_view word, std::string_view plc) : word_(word) {
    if (plc.size() < 12) return;
    size_t n = (plc.size() - 4) / 8;
    for (size_t i = 0; i <= n; ++i) bounds_.push_back(OleLe32(plc, 4 * i));
    for (size_t i = 0; i < n; ++i) pages_.push_back(OleLe32(plc, 4 * (n + 1) + 4 * i) & 0x3FFFFF);
  }

  ParagraphProps At(uint32_t fc) {
    ParagraphProps props;
    if (fc == kNoPosition || pages_.empty()) return props;
    auto it = std::upper_bound(bounds_.begin(), bounds_.end(), fc);
    if (it == bounds_.begin() || it == bounds_.end()) return props;
    size_t index = static_cast<size_t>(it - bounds_.begin()) - 1;
    uint64_t at = uint64_t{pages_[index]} * 512;
    if (at + 512 > word_.size()) return props;
    std::string_view page = word_.substr(static_cast<size_t>(at), 512);
    size_t runs = static_cast<uint8_t>(page[511]);
    if (4 * (runs + 1) + 13 * runs > 511) return props;
    for (size_t k = 0; k < runs; ++k) {
      if (fc < OleLe32(page, 4 * k) || fc >= OleLe32(page, 4 * (k + 1))) continue;
      size_t offset = 2 * size_t{static_cast<uint8_t>(page[4 * (runs + 1) + 13 * k])};
      if (offset == 0 || offset >= 511) return props;  // no properties of its own
      size_t cb = static_cast<uint8_t>(page[offset]);
      size_t start = offset + 1, length;
      if (cb != 0) {
        length = 2 * cb - 1;
      } else {
        length = 2 * size_t{static_cast<uint8_t>(page[offset + 1])};
        ++start;
      }
      if (start + length > 511 || length < 2) return props;
      props.Known = true;
      Sprms(page.substr(start + 2, length - 2), props);  // after the style index
      return props;
    }
    return props;
  }

 private:
  static void Sprms(std::string_view grpprl, ParagraphProps& props) {
    for (size_t i = 0; i + 2 <= grpprl.size();) {
      uint16_t sprm = OleLe16(grpprl, i);
      i += 2;
      size_t size;
      switch (sprm >> 13) {
        case 0:
        case 1:
          size = 1;
          break;
        case 2:
        case 4:
        case 5:
          size = 2;
          break;
        case 3:
          size = 4;
          break;
        case 7:
          size = 3;
          break;
        default:
          if (sprm == 0xD608 || sprm == 0xD606) {  // table definitions: a 16-bit length, plus one
            size = size_t{OleLe16(grpprl, i)} + 1;
          } else if (sprm == 0xC615 && i < grpprl.size() && static_cast<uint8_t>(grpprl[i]) == 255) {
            return;  // tab changes in their long form: nothing of interest follows reliably
          } else {
            size = i < grpprl.size() ? size_t{static_cast<uint8_t>(grpprl[i])} + 1 : 1;
          }
      }
      if (i + size > grpprl.size()) return;
      uint8_t value = static_cast<uint8_t>(grpprl[i]);
      if (sprm == 0x2416) props.InTable = value != 0;  // in a table
      if (sprm == 0x2417) props.RowEnd = value != 0;   // table row end
      i += size;
    }
  }

  std::string_view word_;
  std::vector<uint32_t> bounds_;
  std::vector<uint32_t> pages_;
};

#if defined(__SSE2__)
// Four runes of three bytes, each in the low bytes of a 32-bit lane, as
// twelve bytes in a row (the last four bytes zero).
inline __m128i packThreeByteRunes(__m128i runes) {
  // Two runes to each 64-bit lane's six low bytes, then the two lanes together.
  __m128i pairs = _mm_or_si128(_mm_and_si128(runes, _mm_set1_epi64x(0xFFFFFF)),
                               _mm_and_si128(_mm_srli_epi64(runes, 8), _mm_set1_epi64x(0xFFFFFF000000)));
  return _mm_or_si128(
      _mm_and_si128(pairs, _mm_set_epi64x(0, 0xFFFFFFFFFFFF)),
      _mm_and_si128(_mm_srli_si128(pairs, 2), _mm_set_epi64x(0xFFFFFFFF, 0xFFFF000000000000)));
}

// Writes eight units of U+0800 to U+FFFF (no surrogates) as 24 bytes of
// UTF-8, and four bytes after them that later writes cover.
char* threeByteUtf8(__m128i units, char* w) {
  const __m128i six = _mm_set1_epi16(0x3F);
  const __m128i mark = _mm_set1_epi16(0x80);
  __m128i lead = _mm_or_si128(_mm_srli_epi16(units, 12), _mm_set1_epi16(0xE0));
  __m128i middle = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(units, 6), six), mark);
  __m128i last = _mm_or_si128(_mm_and_si128(units, six), mark);
  __m128i first_two = _mm_or_si128(lead, _mm_slli_epi16(middle, 8));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(w), packThreeByteRunes(_mm_unpacklo_epi16(first_two, last)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 12),
                   packThreeByteRunes(_mm_unpackhi_epi16(first_two, last)));
  return w + 24;
}
#endif

// Encodes UTF-16LE units from p[i] on as UTF-8 at `w` up to the first
// control character or surrogate (or `n`), and returns the end of what it
// wrote; `w` has room for three bytes a unit.
char* plainUtf16(const unsigned char* p, size_t n, size_t& i, char* w) {
  while (i < n) {
#if defined(__SSE2__)
    // Printable ASCII eight characters at a time: all eight are stored, and
    // the output keeps those before the first other one.
    if (n - i >= 16) {
      __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      __m128i outside = _mm_or_si128(_mm_cmplt_epi16(units, _mm_set1_epi16(0x20)),
                                     _mm_cmpgt_epi16(units, _mm_set1_epi16(0x7F)));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(w), _mm_packus_epi16(units, units));
      auto mask = static_cast<unsigned>(_mm_movemask_epi8(outside));
      if (mask == 0) {
        w += 8;
        i += 16;
        continue;
      }
      size_t plain = static_cast<size_t>(std::countr_zero(mask)) / 2;
      w += plain;
      i += 2 * plain;
      // Eight characters of three bytes each (most of Chinese text and its
      // punctuation), when there is room for four bytes more after them.
      if (plain == 0 && n - i >= 20) {
        const __m128i flip = _mm_set1_epi16(static_cast<int16_t>(0x8000));
        __m128i below =
            _mm_cmplt_epi16(_mm_xor_si128(units, flip), _mm_set1_epi16(static_cast<int16_t>(0x8800)));
        __m128i surrogate =
            _mm_cmpeq_epi16(_mm_and_si128(units, _mm_set1_epi16(static_cast<int16_t>(0xF800))),
                            _mm_set1_epi16(static_cast<int16_t>(0xD800)));
        if (_mm_movemask_epi8(_mm_or_si128(below, surrogate)) == 0) {
          w = threeByteUtf8(units, w);
          i += 16;
          continue;
        }
      }
    }
#endif
    uint32_t u = p[i] | uint32_t{p[i + 1]} << 8;
    if (u < 0x80) {
      if (u < 0x20) break;
      *w++ = static_cast<char>(u);
    } else if (u < 0x800) {
      *w++ = static_cast<char>(0xC0 | (u >> 6));
      *w++ = static_cast<char>(0x80 | (u & 0x3F));
    } else if (u < 0xD800 || u >= 0xE000) {
      *w++ = static_cast<char>(0xE0 | (u >> 12));
      *w++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      *w++ = static_cast<char>(0x80 | (u & 0x3F));
    } else {
      break;  // a surrogate
    }
    i += 2;
  }
  return w;
}

// Turns the character stream into paragraphs and tables. The text of the
// paragraph being read is written straight to the output, from para_start_
// on; a paragraph mark that puts it in a table cell moves it there.
class TextBuilder {
 public:
  explicit TextBuilder(Paragraphs* paragraphs) : paragraphs_(paragraphs) {}

  // Room for `bytes` bytes of output, so that it is not copied as it grows.
  void Reserve(uint64_t bytes) {
    out_.reserve(static_cast<size_t>(bytes));
    platform::PreferHugePages(out_.data(), out_.capacity());
  }

  void Char(char32_t c, uint32_t fc) {
    if (c >= 0x20 && fields_.empty()) {  // most characters: plain text outside any field
      last_was_cell_ = false;
      if (c < 0x80) {
        out_ += static_cast<char>(c);
      } else {
        base::AppendRune(out_, c);
      }
      return;
    }
    switch (c) {
      case 0x13:  // field begins: its code is hidden until the separator
        if (fields_.size() < kFieldDepthLimit) fields_.push_back(Field{});
        return;
      case 0x14:
        if (!fields_.empty()) fields_.back().InCode = false;
        return;
      case 0x15:
        if (!fields_.empty()) {
          Field done = std::move(fields_.back());
          fields_.pop_back();
          // A field without a result that lays text out itself (phonetic
          // guides): its base text is the result.
          if (done.InCode && !Hidden()) out_ += EquationBase(done.Code);
        }
        return;
      default:
        break;
    }
    bool hidden = Hidden();
    if (c == 0x0D || c == 0x07) {
      if (hidden && c == 0x0D) return;
      Mark(c, fc);
      return;
    }
    if (hidden && fields_.back().InCode && fields_.back().Code.size() < kFieldCodeLimit)
      base::AppendRune(fields_.back().Code, c);
    if (hidden) return;
    last_was_cell_ = false;
    switch (c) {
      case 0x09:
        out_ += '\t';
        break;
      case 0x0B:
      case 0x0C:
      case 0x0E:
        out_ += '\n';
        break;
      case 0x1E:
        out_ += '-';
        break;
      default:
        if (c >= 0x20) base::AppendRune(out_, c);  // pictures, note marks and the like are dropped
    }
  }

  // UTF-16LE text starting at stream position `fc`: runs of plain
  // characters outside fields are written straight into the output, the
  // rest goes through Char.
  void Utf16(std::string_view bytes, uint64_t fc) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size() & ~size_t{1};
    size_t i = 0;
    while (i < n) {
      if (fields_.empty()) {
        const size_t at = out_.size();
        // Room for three bytes a unit; what is not written is given back.
        out_.resize_and_overwrite(at + (n - i) / 2 * 3, [&](char* data, size_t) {
          return static_cast<size_t>(plainUtf16(p, n, i, data + at) - data);
        });
        if (out_.size() > at) last_was_cell_ = false;
        if (i >= n) break;
      }
      char32_t u = OleLe16(bytes, i);
      uint32_t at = static_cast<uint32_t>(fc + i);
      if (u >= 0xD800 && u < 0xDC00 && i + 3 < n) {
        char32_t low = OleLe16(bytes, i + 2);
        if (low >= 0xDC00 && low < 0xE000) {
          Char(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00), at);
          i += 4;
          continue;
        }
      }
      Char(u >= 0xD800 && u < 0xE000 ? 0xFFFD : u, at);
      i += 2;
    }
  }

  // Windows-1252 text starting at stream position `fc`, likewise.
  void Cp1252(std::string_view bytes, uint64_t fc) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t i = 0;
    while (i < bytes.size()) {
      if (fields_.empty()) {
        char buf[kChunk];
        size_t w = 0;
        while (i < bytes.size() && w + 3 <= kChunk) {
          uint8_t b = p[i];
          if (b < 0x80) {
            if (b < 0x20) break;
            buf[w++] = static_cast<char>(b);
          } else {
            char32_t u = Cp1252Rune(b);
            if (u < 0x800) {
              buf[w++] = static_cast<char>(0xC0 | (u >> 6));
              buf[w++] = static_cast<char>(0x80 | (u & 0x3F));
            } else {
              buf[w++] = static_cast<char>(0xE0 | (u >> 12));
              buf[w++] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
              buf[w++] = static_cast<char>(0x80 | (u & 0x3F));
            }
          }
          ++i;
        }
        if (w > 0) {
          out_.append(buf, w);
          last_was_cell_ = false;
          continue;
        }
      }
      Char(Cp1252Rune(p[i]), static_cast<uint32_t>(fc + i));
      ++i;
    }
  }

  std::string Finish() {
    if (out_.size() > para_start_) Paragraph();
    FlushTable();
    return std::move(out_);
  }

 private:
  static constexpr size_t kChunk = 4096;

  bool TablePending() const { return !rows_.empty() || !row_.empty() || !cell_.empty(); }

  // Moves the paragraph's text from the output to the end of `to`.
  void TakeParagraph(std::string& to) {
    to.append(out_, para_start_, std::string::npos);
    out_.resize(para_start_);
  }

  void Mark(char32_t c, uint32_t fc) {
    ParagraphProps props = paragraphs_ != nullptr ? paragraphs_->At(fc) : ParagraphProps();
    if (c == 0x0D) {
      last_was_cell_ = false;
      if (props.InTable) {
        TakeParagraph(cell_);
        cell_ += '\n';
      } else {
        Paragraph();
      }
      return;
    }
    // A cell mark; without properties a second mark in a row ends the row.
    bool row_end =
        props.Known ? props.RowEnd : (last_was_cell_ && out_.size() == para_start_ && cell_.empty());
    if (row_end) {
      if (rows_.size() < kTableRowLimit) {
        rows_.push_back(std::move(row_));
      } else {
        truncated_ = true;
      }
      row_.clear();
      last_was_cell_ = false;
      out_.resize(para_start_);
    } else {
      TakeParagraph(cell_);
      if (row_.size() < kTableColumnLimit) {
        row_.emplace_back(TrimUnicodeSpace(cell_));
      } else {
        too_wide_ = true;
      }
      cell_.clear();
      last_was_cell_ = true;
    }
  }

  void Paragraph() {
    if (TablePending()) {
      // The table before this paragraph goes out first.
      std::string para;
      TakeParagraph(para);
      FlushTable();
      out_ += para;
    }
    out_ += '\n';
    para_start_ = out_.size();
  }

  void FlushTable() {
    if (!row_.empty() || !cell_.empty()) {
      if (!cell_.empty()) row_.emplace_back(TrimUnicodeSpace(cell_));
      rows_.push_back(std::move(row_));
      row_.clear();
      cell_.clear();
    }
    if (rows_.empty()) return;
    out_ += '\n';
    out_ += TableToMarkdown(Table{.Rows = std::move(rows_), .Truncated = truncated_, .TooWide = too_wide_},
                            budget_);
    out_ += '\n';
    para_start_ = out_.size();
    rows_.clear();
    truncated_ = too_wide_ = false;
  }

  bool Hidden() const {
    for (const Field& f : fields_)
      if (f.InCode) return true;
    return false;
  }

  // The base text of an EQ field ("EQ \\o\\ad(\\s\\up 10(ruby),base)"): what follows
  // its last comma, without the closing parentheses.
  static std::string EquationBase(std::string_view code) {
    std::string_view c = TrimUnicodeSpace(code);
    if (!(c.starts_with("EQ ") || c.starts_with("eq "))) return "";
    size_t comma = c.rfind(',');
    if (comma == std::string_view::npos) return "";
    std::string_view base = c.substr(comma + 1);
    while (!base.empty() && (base.back() == ')' || base.back() == ' ')) base.remove_suffix(1);
    return std::string(base);
  }

  struct Field {
    bool InCode = true;
    std::string Code;
  };
  Paragraphs* paragraphs_;
  std::vector<Field> fields_;  // the open fields, outermost first
  std::string out_, cell_;
  size_t para_start_ = 0;  // where the open paragraph's text starts in out_
  std::vector<std::string> row_;
  TableRows rows_;
  bool truncated_ = false, too_wide_ = false, last_was_cell_ = false;
  size_t budget_ = kTableTextLimit;
};

base::Error docError(std::string_view what) {
  return base::Error::New(base::Sprintf("doc %s", what), base::ErrorKind::Parse);
}

// The story ranges worth reading, in character positions: the main text,
// footnotes, comments, endnotes and text boxes (headers and footers repeat
// on every page and are left out).
std::vector<std::pair<uint64_t, uint64_t>> storyRanges(const uint32_t ccp[8]) {
  // ccp: text, footnotes, headers, macros, comments, endnotes, text boxes, header text boxes
  std::vector<std::pair<uint64_t, uint64_t>> out;
  uint64_t at = 0;
  for (int i = 0; i < 7; ++i) {
    uint64_t end = at + ccp[i];
    if (i != 2 && i != 3 && ccp[i] > 0) out.emplace_back(at, end);
    at = end;
  }
  return out;
}

// One piece of the piece table.
struct Piece {
  uint64_t CpStart, CpEnd;
  uint32_t Fc;  // stream offset of its first character
  bool Compressed;
};

base::Result<std::vector<Piece>> readPieces(std::string_view clx, bool word6) {
  size_t i = 0;
  while (i < clx.size() && clx[i] == 0x01) {  // property lists before the table
    if (i + 3 > clx.size()) break;
    i += 3 + OleLe16(clx, i + 1);
  }
  if (i + 5 > clx.size() || clx[i] != 0x02) return base::Fail(docError("片段表損壞"));
  uint32_t lcb = OleLe32(clx, i + 1);
  std::string_view plc = clx.substr(i + 5);
  if (lcb > plc.size() || lcb < 4) return base::Fail(docError("片段表損壞"));
  plc = plc.substr(0, lcb);
  const size_t pcd_size = 8;
  size_t n = (plc.size() - 4) / (4 + pcd_size);
  std::vector<Piece> pieces;
  pieces.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    uint32_t start = OleLe32(plc, 4 * k), end = OleLe32(plc, 4 * (k + 1));
    uint32_t fc = OleLe32(plc, 4 * (n + 1) + pcd_size * k + 2);
    if (end <= start) continue;
    Piece p{start, end, fc, false};
    if (word6) {
      p.Compressed = true;
    } else if (fc & 0x40000000) {
      p.Compressed = true;
      p.Fc = (fc & 0x3FFFFFFF) / 2;
    }
    pieces.push_back(p);
  }
  return pieces;
}

// Feeds the characters of `ranges` to the builder, piece by piece. At most
// one character per byte of the stream is taken, however the pieces
// overlap.
void feedPieces(std::string_view word, const std::vector<Piece>& pieces,
                const std::vector<std::pair<uint64_t, uint64_t>>& ranges, uint32_t code_page,
                TextBuilder& text) {
  // Room for the text: UTF-16 takes at most three bytes of UTF-8 for every
  // two, and 8-bit text is mostly ASCII (more room is made if it is not).
  uint64_t room = 0;
  for (const auto& [from, to] : ranges) {
    for (const Piece& p : pieces) {
      uint64_t a = std::max(from, p.CpStart), b = std::min(to, p.CpEnd);
      if (a < b) room += p.Compressed ? b - a : 3 * (b - a);
    }
  }
  text.Reserve(std::min<uint64_t>(room, uint64_t{3} * word.size() / 2) + 1);
  uint64_t budget = word.size();
  for (const auto& [from, to] : ranges) {
    for (const Piece& p : pieces) {
      uint64_t a = std::max(from, p.CpStart), b = std::min(to, p.CpEnd);
      if (a >= b) continue;
      uint64_t count = std::min(b - a, budget);
      uint64_t unit = p.Compressed ? 1 : 2;
      uint64_t at = p.Fc + (a - p.CpStart) * unit;
      if (at >= word.size()) continue;
      count = std::min(count, (word.size() - at) / unit);
      budget -= count;
      std::string_view bytes = word.substr(static_cast<size_t>(at), static_cast<size_t>(count * unit));
      if (!p.Compressed) {
        text.Utf16(bytes, at);
      } else if (code_page == 1252) {
        text.Cp1252(bytes, at);
      } else {
        // A double-byte code page: decode the piece, positions unknown.
        std::string decoded;
        AppendCodePage(decoded, bytes, code_page);
        for (size_t i = 0; i < decoded.size();) {
          char32_t r;
          size_t len = base::DecodeRune(decoded, i, &r);
          if (len == 0) {
            r = 0xFFFD;
            len = 1;
          }
          text.Char(r, kNoPosition);
          i += len;
        }
      }
      if (budget == 0) return;
    }
  }
}

// Word 6/95: 8-bit text, either one run from fcMin or pieces in the main stream.
base::Result<std::string> readWord6(std::string_view word, uint16_t flags) {
  if (word.size() < 0x58) return base::Fail(docError("檔頭損壞"));
  uint16_t lid = OleLe16(word, 0x06);
  uint32_t code_page = (lid == 0x0404 || lid == 0x0C04 || lid == 0x1404) ? 950 : 1252;
  uint32_t ccp[8];
  for (int i = 0; i < 8; ++i) ccp[i] = OleLe32(word, 0x34 + 4 * i);
  auto ranges = storyRanges(ccp);
  std::vector<Piece> pieces;
  if (flags & 0x0004) {  // saved in pieces (fast save)
    uint32_t fc = OleLe32(word, 0x160), lcb = OleLe32(word, 0x164);
    if (fc > word.size() || lcb > word.size() - fc) return base::Fail(docError("片段表超出文件"));
    ASSIGN_OR_RETURN(pieces, readPieces(word.substr(fc, lcb), true));
  } else {
    uint32_t fc_min = OleLe32(word, 0x18);
    pieces.push_back(Piece{0, uint64_t{0xFFFFFFFF}, fc_min, true});
  }
  TextBuilder text(nullptr);
  feedPieces(word, pieces, ranges, code_page, text);
  return text.Finish();
}

}  // namespace

base::Result<std::string> ExtractDoc(std::string_view bytes) {
  auto file = CompoundFile::Open(bytes);
  if (!file)
    return base::Fail(base::Errorf("doc 無法開啟（可能不是 Word 97–2003 文件或檔案損壞）：%w", file.error()));
  std::string word_storage, table_storage;
  auto word_stream = file->ViewStream(std::string_view("WordDocument"), word_storage);
  if (!word_stream) {
    if (!file->Find("WordDocument")) return base::Fail(docError("缺少 WordDocument 串流（不是 Word 文件）"));
    return base::Fail(base::Errorf("讀 WordDocument 失敗：%w", word_stream.error()));
  }
  std::string_view word = *word_stream;
  if (word.size() < 32) return base::Fail(docError("檔頭損壞"));
  uint16_t ident = OleLe16(word, 0), nfib = OleLe16(word, 2), flags = OleLe16(word, 0x0A);
  if (ident != 0xA5EC && ident != 0xA5DC) return base::Fail(docError("檔頭損壞（不是 Word 文件）"));
  if (flags & 0x0100) return base::Fail(base::Error::New("doc 有密碼保護，無法讀取"));
  // Word 6 and Word 95 (numbers 101 to 105; Word 97 starts at 193).
  if (ident == 0xA5DC || nfib <= 105) return readWord6(word, flags);

  // Word 97 and later: counts and offsets in three variable-length arrays.
  size_t csw = OleLe16(word, 32);
  size_t lw_at = 34 + 2 * csw;
  size_t cslw = OleLe16(word, lw_at);
  size_t fc_at = lw_at + 2 + 4 * cslw;
  size_t fc_pairs = OleLe16(word, fc_at);
  fc_at += 2;
  if (cslw < 11 || fc_pairs < 34 || fc_at + 8 * fc_pairs > word.size())
    return base::Fail(docError("檔頭損壞"));
  uint32_t ccp[8];
  for (int i = 0; i < 8; ++i) ccp[i] = OleLe32(word, lw_at + 2 + 4 * (3 + i));
  auto pair = [&](size_t k) {
    return std::pair{OleLe32(word, fc_at + 8 * k), OleLe32(word, fc_at + 8 * k + 4)};
  };

  std::string_view table_name = (flags & 0x0200) ? "1Table" : "0Table";
  auto table_stream = file->ViewStream(table_name, table_storage);
  if (!table_stream) return base::Fail(base::Errorf("讀 %s 失敗：%w", table_name, table_stream.error()));
  std::string_view table = *table_stream;
  auto slice = [&](std::pair<uint32_t, uint32_t> p) -> std::string_view {
    if (p.first > table.size() || p.second > table.size() - p.first) return {};
    return table.substr(p.first, p.second);
  };
  std::string_view clx = slice(pair(33));
  if (clx.empty()) return base::Fail(docError("缺少片段表"));
  ASSIGN_OR_RETURN(std::vector<Piece> pieces, readPieces(clx, false));
  Paragraphs paragraphs(word, slice(pair(13)));
  TextBuilder text(&paragraphs);
  feedPieces(word, pieces, storyRanges(ccp), 1252, text);
  return text.Finish();
}

}  // namespace collector
