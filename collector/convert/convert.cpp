#include "collector/convert/convert.hpp"

#include <simdjson.h>
#include <utf8proc.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "collector/base/out_of_memory.hpp"
#include "collector/base/strfmt.hpp"
#include "collector/base/utf8.hpp"
#include "collector/convert/docx.hpp"
#include "collector/convert/encoding.hpp"
#include "collector/convert/epub.hpp"
#include "collector/convert/html.hpp"
#include "collector/convert/mail.hpp"
#include "collector/convert/odf.hpp"
#include "collector/convert/ole.hpp"
#include "collector/convert/pdf.hpp"
#include "collector/convert/pptx.hpp"
#include "collector/convert/rtf.hpp"
#include "collector/convert/table.hpp"

namespace collector {
namespace {

const base::Error kErrNoText = base::Error::New("檔案裡沒有可抽取的文字");
const base::Error kErrUnsupportedFormat = base::Error::New("尚未支援的檔案格式");

// The one table of document formats. A row without a reader is plain text,
// decoded from a legacy encoding when it is not UTF-8.
struct Format {
  DocumentFormat Document;
  FormatReader Reader;
  bool KeepsFormatting;  // full-width structure kept (slide headings, notes marker): no NFKC
};
const Format kFormats[] = {
    {{".md", "text/markdown"}, nullptr, false},
    {{".markdown", "text/markdown"}, nullptr, false},
    {{".txt", "text/plain"}, nullptr, false},
    {{".csv", "text/csv"}, ExtractCSV, false},
    {{".doc", "application/msword"}, ExtractDoc, false},
    {{".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
     ExtractDocx,
     false},
    {{".eml", "message/rfc822"}, ExtractEML, false},
    {{".msg", "application/vnd.ms-outlook"}, ExtractMSG, false},
    {{".pdf", "application/pdf"}, ExtractPDF, false},
    {{".ppt", "application/vnd.ms-powerpoint"}, ExtractPPT, true},
    {{".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
     ExtractPPTX,
     true},
    {{".rtf", "application/rtf"}, ExtractRTF, false},
    {{".xls", "application/vnd.ms-excel"}, ExtractXLS, false},
    {{".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}, ExtractXLSX, false},
    {{".odt", "application/vnd.oasis.opendocument.text"}, ExtractODT, false},
    {{".ods", "application/vnd.oasis.opendocument.spreadsheet"}, ExtractODS, false},
    {{".odp", "application/vnd.oasis.opendocument.presentation"}, ExtractODP, true},
    {{".fodt", "application/vnd.oasis.opendocument.text-flat-xml"}, ExtractFlatODT, false},
    {{".fods", "application/vnd.oasis.opendocument.spreadsheet-flat-xml"}, ExtractFlatODS, false},
    {{".fodp", "application/vnd.oasis.opendocument.presentation-flat-xml"}, ExtractFlatODP, true},
    {{".html", "text/html"}, ExtractHTML, false},
    {{".htm", "text/html"}, ExtractHTML, false},
    {{".xhtml", "application/xhtml+xml"}, ExtractHTML, false},
    {{".epub", "application/epub+zip"}, ExtractEPUB, false},
    // Pictures, read by OCR.
    {{".png", "image/png"}, ExtractImage, false},
    {{".jpg", "image/jpeg"}, ExtractImage, false},
    {{".jpeg", "image/jpeg"}, ExtractImage, false},
    {{".tif", "image/tiff"}, ExtractImage, false},
    {{".tiff", "image/tiff"}, ExtractImage, false},
    {{".bmp", "image/bmp"}, ExtractImage, false},
    {{".gif", "image/gif"}, ExtractImage, false},
    {{".webp", "image/webp"}, ExtractImage, false},
    {{".heic", "image/heic"}, ExtractImage, false},
    {{".heif", "image/heif"}, ExtractImage, false},
};

const Format* findFormat(std::string_view name) {
  const std::string ext = ExtensionOf(name);
  for (const Format& f : kFormats) {
    if (f.Document.Extension == ext) return &f;
  }
  return nullptr;
}

bool isASCII(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// NFKC of one stretch of valid UTF-8.
void appendNFKC(std::string& out, std::string_view valid) {
  if (isASCII(valid)) {
    out += valid;
    return;
  }
  utf8proc_uint8_t* mapped = nullptr;
  utf8proc_ssize_t n = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(valid.data()), static_cast<utf8proc_ssize_t>(valid.size()),
      &mapped, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT));
  if (n < 0) {
    out += valid;
  } else {
    out.append(reinterpret_cast<const char*>(mapped), static_cast<size_t>(n));
  }
  std::free(mapped);
}

// DecodeRune with the three-byte sequences of CJK text (never overlong nor
// a surrogate when the lead byte is E1-EC or EE-EF) decoded in line: they
// are most of a Chinese document's bytes.
inline size_t decodeRune(std::string_view s, size_t i, char32_t* rune) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  if (s.size() - i >= 3 && p[0] >= 0xE1 && p[0] <= 0xEF && p[0] != 0xED && (p[1] & 0xC0) == 0x80 &&
      (p[2] & 0xC0) == 0x80) {
    *rune = ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    return 3;
  }
  return base::DecodeRune(s, i, rune);
}

bool allStable(std::string_view text);

std::string normalize(std::string_view input, bool compat) {
  std::string folded;
  if (compat && !allStable(input)) {
    folded = NFKC(input);  // NFKC leaves CR and LF alone, so line ends can wait
    input = folded;
  }
  std::string out;
  out.reserve(input.size());
  size_t newlines = 0;  // LFs at the end of `out`
  // Bytes that stay as they are (almost all of them) are copied a run at a
  // time, not one by one.
  size_t run = 0;
  auto flush = [&](size_t end) {
    if (end > run) {
      out.append(input, run, end - run);
      newlines = 0;
    }
  };
  for (size_t i = 0; i < input.size();) {
    // Eight printable ASCII bytes at a time (none below 0x20, none above 0x7E).
    while (input.size() - i >= 8) {
      uint64_t w;
      std::memcpy(&w, input.data() + i, 8);
      constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
      if ((((w - kOnes * 0x20) & ~w) | (w + kOnes) | w) & kHigh) break;
      i += 8;
    }
    if (i >= input.size()) break;
    auto c = static_cast<unsigned char>(input[i]);
    if (c < 0x80) {
      if (c == '\t' || (c >= 0x20 && c != 0x7F)) {
        ++i;
        continue;
      }
      flush(i);
      if (c == '\n' || c == '\r') {
        // CR LF and a lone CR both read as LF.
        i += (c == '\r' && i + 1 < input.size() && input[i + 1] == '\n') ? 2 : 1;
        if (newlines < 2) out += '\n';
        ++newlines;
      } else {
        ++i;  // other controls are dropped
      }
      run = i;
      continue;
    }
    char32_t rune;
    size_t len = decodeRune(input, i, &rune);
    if (len == 0) {
      flush(i);
      out += "\xEF\xBF\xBD";
      newlines = 0;
      run = ++i;
      continue;
    }
    if (rune <= 0x9F) {  // C1 controls
      flush(i);
      run = i += len;
      continue;
    }
    i += len;
  }
  flush(input.size());
  std::string_view trimmed = TrimUnicodeSpace(out);
  size_t start = static_cast<size_t>(trimmed.data() - out.data());
  out.resize(start + trimmed.size());
  out.erase(0, start);
  return out;
}

// Characters that NFKC leaves as they are and that never combine with what
// comes before them: text can be cut in front of them and normalised piece
// by piece. ASCII, the common CJK ideographs, CJK punctuation (、。「」《》
// and the like, not U+3000) and kana cover most documents.
inline bool isStableStarter(char32_t r) {
  return r < 0x80 || (r >= 0x4E00 && r <= 0x9FFF) || (r >= 0x3400 && r <= 0x4DBF) ||
         (r >= 0x3001 && r <= 0x3029) || (r >= 0x3041 && r <= 0x3096) || (r >= 0x30A0 && r <= 0x30FE);
}

// True when the text from `i` on starts with a stable starter (or ends).
inline bool stableStarterAt(std::string_view text, size_t i) {
  if (i >= text.size() || static_cast<unsigned char>(text[i]) < 0x80) return true;
  char32_t rune;
  return decodeRune(text, i, &rune) != 0 && isStableStarter(rune);
}

// True when NFKC would leave the text as it is, judged cheaply.
bool allStable(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    uint64_t w;
    if (text.size() - i >= 8 && (std::memcpy(&w, text.data() + i, 8), (w & 0x8080808080808080ULL) == 0)) {
      i += 8;
      continue;
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t rune;
    size_t len = decodeRune(text, i, &rune);
    if (len == 0 || !isStableStarter(rune)) return false;
    i += len;
  }
  return true;
}

// Sixteen bytes at a time: a mask of the lead bytes of runes that may not
// be stable starters. Left out: E5-E9 (U+5000 to U+9FFF), E4 but before B7
// (U+4000 to U+4DBF, U+4E00 to U+4FFF), E3 before 90 or above (U+3400 to
// U+3FFF) and E3 80 81 to E3 80 A9 (、。「」《》 and the like). Reads two
// bytes past the sixteen.
constexpr size_t kMaskReach = 18;

// The rune boundary at or after the end of the sixteen bytes from p[i]
// that unstableLeadMask found clear: the continuation bytes of a rune cut
// there are counted without a branch (the text's bytes decide them).
inline size_t pastWindow(const unsigned char* p, size_t i, size_t n) {
  i += 16;
  size_t cut = (p[i] & 0xC0) == 0x80;
  cut += cut & static_cast<size_t>((p[i + 1] & 0xC0) == 0x80);
  i += cut;
  while (i < n && (p[i] & 0xC0) == 0x80) ++i;  // a four-byte rune
  return i;
}

#if defined(__SSE2__)
inline unsigned unstableLeadMask(const unsigned char* p) {
  auto load = [](const unsigned char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
  auto byte = [](int b) { return _mm_set1_epi8(static_cast<char>(b)); };
  // a <= v <= b, unsigned
  auto within = [&](__m128i v, int a, int b) {
    return _mm_cmpeq_epi8(_mm_min_epu8(_mm_max_epu8(v, byte(a)), byte(b)), v);
  };
  __m128i v = load(p), next = load(p + 1), third = load(p + 2);
  __m128i lead = _mm_cmpeq_epi8(_mm_max_epu8(v, byte(0xC0)), v);
  __m128i stable = within(v, 0xE5, 0xE9);
  stable =
      _mm_or_si128(stable, _mm_andnot_si128(_mm_cmpeq_epi8(next, byte(0xB7)), _mm_cmpeq_epi8(v, byte(0xE4))));
  __m128i e3_stable =
      _mm_or_si128(_mm_cmpeq_epi8(_mm_max_epu8(next, byte(0x90)), next),
                   _mm_and_si128(_mm_cmpeq_epi8(next, byte(0x80)), within(third, 0x81, 0xA9)));
  stable = _mm_or_si128(stable, _mm_and_si128(_mm_cmpeq_epi8(v, byte(0xE3)), e3_stable));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(stable, lead)));
}
// A mask of the bytes the normaliser acts on in valid text: controls
// (tab included, let through by the scalar loop), DEL, and C2 (the lead
// byte of the C1 controls).
inline unsigned specialMask(const unsigned char* p) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
  __m128i del = _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F));
  __m128i c2 = _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xC2)));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(del, c2))));
}
#else
// In valid UTF-8, the lead byte of every rune that is not a stable starter
// is C2-E4 or EA-F4; E5-E9 lead U+5000 to U+9FFF, all stable.
inline unsigned unstableLeadMask(const unsigned char* p) {
  unsigned mask = 0;
  for (int k = 0; k < 16; ++k) mask |= unsigned{p[k] >= 0xC0 && !(p[k] >= 0xE5 && p[k] <= 0xE9)} << k;
  return mask;
}
inline unsigned specialMask(const unsigned char* p) {
  unsigned mask = 0;
  for (int k = 0; k < 16; ++k) mask |= unsigned{p[k] < 0x20 || p[k] == 0x7F || p[k] == 0xC2} << k;
  return mask;
}
#endif

// The bytes the normaliser of valid text stops at: specialMask's, and
// unstableLeadMask's where there are bytes above ASCII at all (most
// windows of English text have none, and need not pay for the lead test).
inline unsigned windowFlags(const unsigned char* p) {
  unsigned special = specialMask(p);
#if defined(__SSE2__)
  if (_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))) == 0) return special;
#endif
  return special | unstableLeadMask(p);
}

// allStable for valid UTF-8, sixteen bytes at a time by lead byte alone
// (a cheaper test than unstableLeadMask's, the rune looked at where it
// fails): most text of Latin letters and ideographs is stable throughout,
// and its normaliser then tests each window for line ends and controls only.
bool allStableValid(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
#if defined(__SSE2__)
    if (n - i >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      __m128i lead = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(static_cast<char>(0xC0))), v);
      __m128i cjk = _mm_cmpeq_epi8(_mm_min_epu8(_mm_max_epu8(v, _mm_set1_epi8(static_cast<char>(0xE5))),
                                                _mm_set1_epi8(static_cast<char>(0xE9))),
                                   v);
      auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(cjk, lead)));
      if (mask == 0) {
        i += 16;
        continue;
      }
      i += static_cast<size_t>(std::countr_zero(mask));
    }
#endif
    if (p[i] < 0x80 || (p[i] & 0xC0) == 0x80) {
      ++i;
      continue;
    }
    char32_t rune;
    size_t len = decodeRune(text, i, &rune);
    if (!isStableStarter(rune)) return false;
    i += len;
  }
  return true;
}

// NormalizeText of valid UTF-8, where it lies: NFKC and the rules for
// line ends and controls in one pass. The output stays behind the reading
// but where NFKC makes a stretch longer than the room made so far (rare:
// ½, ﷺ); the rest is then read from a copy and the output appended.
class ValidTextNormaliser {
 public:
  // `stable`: NFKC leaves the text as it is (allStableValid), so only the
  // line and control rules stop the bulk pass.
  ValidTextNormaliser(std::string& text, bool stable) : text_(text), src_(text), stable_(stable) {}

  void Run() {
    const auto* p = reinterpret_cast<const unsigned char*>(src_.data());
    size_t n = src_.size();
    size_t i = 0;
    size_t run = 0;             // start of the input not yet written out
    bool after_stable = false;  // the rune before i is a stable starter in [run, i)
    auto flush = [&](size_t end) {
      if (end > run) Put(src_.data() + run, end - run);
    };
    while (i < n) {
      // Printable ASCII, tabs aside, and the runes of unstableLeadMask's
      // stable starters pass sixteen bytes at a time.
      if (n - i >= kMaskReach) {
        unsigned mask = stable_ ? specialMask(p + i) : windowFlags(p + i);
        if (mask == 0) {
          i = pastWindow(p, i, n);
          after_stable = true;
          continue;
        }
        if (size_t plain = static_cast<size_t>(std::countr_zero(mask)); plain > 0) {
          i += plain;
          after_stable = true;
        }
      }
      const unsigned char c = p[i];
      if (c < 0x80) {
        if (c == '\t' || (c >= 0x20 && c != 0x7F)) {
          ++i;
          after_stable = true;
          continue;
        }
        flush(i);
        if (c == '\n' || c == '\r') {
          i += (c == '\r' && i + 1 < n && p[i + 1] == '\n') ? 2 : 1;
          if (newlines_ < 2) PutChar('\n');
        } else {
          ++i;  // other controls go
        }
        run = i;
        after_stable = false;
        continue;
      }
      if (c == 0xC2 && p[i + 1] <= 0x9F) {  // C1 controls go
        flush(i);
        run = i += 2;
        after_stable = false;
        continue;
      }
      // Full-width ASCII (，：（）！？ in Chinese text: EF BC 81 to EF BD 9E)
      // before a stable starter is NFKC's ASCII, which combines with
      // nothing; taken without decoding, being most of what stops a run.
      if (c == 0xEF && ((p[i + 1] == 0xBC && p[i + 2] >= 0x81) || (p[i + 1] == 0xBD && p[i + 2] <= 0x9E)) &&
          stableStarterAt(src_, i + 3)) {
        flush(i);
        PutChar(static_cast<char>(0x20 + ((p[i + 1] & 1) << 6) + (p[i + 2] & 0x3F)));
        run = i += 3;
        after_stable = false;
        continue;
      }
      char32_t rune;
      const size_t len = decodeRune(src_, i, &rune);
      if (isStableStarter(rune)) {
        i += len;
        after_stable = true;
        continue;
      }
      // The same for the rest of full-width ASCII and the ideographic space.
      if ((rune == 0x3000 || (rune >= 0xFF01 && rune <= 0xFF5E)) && stableStarterAt(src_, i + len)) {
        flush(i);
        PutChar(rune == 0x3000 ? ' ' : static_cast<char>(rune - 0xFEE0));
        run = i += len;
        after_stable = false;
        continue;
      }
      // A stretch NFKC may change: from the stable starter before it (which
      // it may combine with) to the next stable starter or control.
      size_t start = i;
      if (after_stable) {
        do --start;
        while (start > run && (p[start] & 0xC0) == 0x80);
      }
      flush(start);
      size_t end = i + len;
      while (end < n && p[end] >= 0x80 && !(p[end] == 0xC2 && p[end + 1] <= 0x9F)) {
        const size_t l = decodeRune(src_, end, &rune);
        if (isStableStarter(rune)) break;
        end += l;
      }
      std::string mapped;
      appendNFKC(mapped, src_.substr(start, end - start));
      if (!spilled_ && w_ + mapped.size() > end) {
        // No room: the rest is read from a copy.
        rest_.assign(src_.substr(end));
        text_.resize(w_);
        spilled_ = true;
        src_ = rest_;
        p = reinterpret_cast<const unsigned char*>(src_.data());
        n = src_.size();
        end = 0;
      }
      Put(mapped.data(), mapped.size());
      run = i = end;
      after_stable = false;
    }
    flush(n);
    if (!spilled_) text_.resize(w_);
    std::string_view trimmed = TrimUnicodeSpace(text_);
    const size_t from = static_cast<size_t>(trimmed.data() - text_.data());
    if (from > 0) std::memmove(text_.data(), text_.data() + from, trimmed.size());
    text_.resize(trimmed.size());
  }

 private:
  // Output at w_, over what was read (memmove: it may overlap), or after
  // a spill appended.
  void Put(const char* data, size_t size) {
    if (size == 0) return;
    if (spilled_) {
      text_.append(data, size);
    } else {
      if (text_.data() + w_ != data) std::memmove(text_.data() + w_, data, size);
      w_ += size;
    }
    newlines_ = 0;
  }
  void PutChar(char c) {
    if (spilled_) {
      text_ += c;
    } else {
      text_[w_++] = c;
    }
    newlines_ = c == '\n' ? newlines_ + 1 : 0;
  }

  std::string& text_;
  std::string_view src_;  // what is read: the text, or after a spill rest_
  std::string rest_;
  size_t w_ = 0;         // end of the output while in place
  size_t newlines_ = 0;  // LFs at the end of the output
  bool spilled_ = false;
  bool stable_;
};

// NormalizeText (compat) or NormalizeFormatting of text the caller gives up:
// valid UTF-8 is normalised where it lies instead of into a second copy.
std::string normalizeOwned(std::string text, bool compat) {
  if (!compat) return normalize(text, false);
  // Invalid bytes become U+FFFD, which may not fit where they were.
  if (!simdjson::validate_utf8(text.data(), text.size())) return normalize(text, true);
  ValidTextNormaliser(text, allStableValid(text)).Run();
  return text;
}

}  // namespace

const base::Error& ErrNoText() {
  return kErrNoText;
}
const base::Error& ErrUnsupportedFormat() {
  return kErrUnsupportedFormat;
}

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimUnicodeSpace(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    char32_t rune;
    size_t len = base::DecodeRune(text, start, &rune);
    if (len == 0 || !IsUnicodeSpace(rune)) break;
    start += len;
  }
  size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last rune.
    size_t begin = end - 1;
    while (begin > start && end - begin < 4 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80)
      --begin;
    char32_t rune;
    size_t len = base::DecodeRune(text, begin, &rune);
    if (len != end - begin || !IsUnicodeSpace(rune)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

std::string NFKC(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  size_t kept = 0;            // text[kept, i) is stable starters, copied as a run when it ends
  bool after_stable = false;  // the rune before i is one of them
  while (i < text.size()) {
    // Bytes that lead nothing but ASCII and the common ideographs are
    // stable starters, sixteen at a time; a rune cut at their end had its
    // lead inside. Otherwise those before the first other lead are.
    if (text.size() - i >= kMaskReach) {
      unsigned mask = unstableLeadMask(p + i);
      if (mask == 0) {
        i = pastWindow(p, i, text.size());
        after_stable = true;
        continue;
      }
      if (size_t stable = static_cast<size_t>(std::countr_zero(mask)); stable > 0) {
        i += stable;
        after_stable = true;
      }
    }
    char32_t rune;
    size_t len = p[i] < 0x80 ? (rune = p[i], 1) : decodeRune(text, i, &rune);
    if (len != 0 && isStableStarter(rune)) {
      after_stable = true;
      i += len;
      continue;
    }
    // Full-width ASCII (，：（） in Chinese text) and the ideographic space
    // are NFKC's ASCII, which combines with nothing before it; with a
    // stable starter after it, nothing after it combines either.
    if (len != 0 && (rune == 0x3000 || (rune >= 0xFF01 && rune <= 0xFF5E)) &&
        stableStarterAt(text, i + len)) {
      out.append(text, kept, i - kept);
      out += rune == 0x3000 ? ' ' : static_cast<char>(rune - 0xFEE0);
      after_stable = false;
      kept = i += len;
      continue;
    }
    // A stretch that may change: from the rune before it (which it may
    // combine with) up to the next stable starter; invalid bytes pass
    // through for the caller's U+FFFD rule.
    size_t start = i;
    if (after_stable) {
      do --start;
      while (start > kept && i - start < 4 && (p[start] & 0xC0) == 0x80);
    }
    out.append(text, kept, start - kept);
    size_t end = i;
    while (end < text.size()) {
      size_t l = static_cast<unsigned char>(text[end]) < 0x80
                     ? (rune = static_cast<unsigned char>(text[end]), 1)
                     : base::DecodeRune(text, end, &rune);
      if (l != 0 && isStableStarter(rune)) break;
      end += l == 0 ? 1 : l;
    }
    std::string_view piece = text.substr(start, end - start);
    size_t run = 0;
    for (size_t j = 0; j < piece.size();) {
      size_t l = base::DecodeRune(piece, j, &rune);
      if (l == 0) {
        appendNFKC(out, piece.substr(run, j - run));
        out += piece[j];
        run = ++j;
      } else {
        j += l;
      }
    }
    appendNFKC(out, piece.substr(run));
    after_stable = false;
    kept = i = end;
  }
  out.append(text, kept, text.size() - kept);
  return out;
}

std::string NormalizeText(std::string_view text) {
  return normalize(text, true);
}
std::string NormalizeFormatting(std::string_view text) {
  return normalize(text, false);
}

std::string ExtensionOf(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/') return "";
    if (c == '.') {
      std::string_view ext = name.substr(i - 1);
      std::string lower;
      lower.reserve(ext.size());
      for (size_t j = 0; j < ext.size();) {
        char32_t rune;
        size_t len = base::DecodeRune(ext, j, &rune);
        if (len == 0) {
          lower += ext[j++];
          continue;
        }
        base::AppendRune(lower, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(rune))));
        j += len;
      }
      return lower;
    }
  }
  return "";
}

const DocumentFormat* FindDocumentFormat(std::string_view name) {
  const Format* f = findFormat(name);
  return f == nullptr ? nullptr : &f->Document;
}

std::string SupportedExtensions() {
  std::string out;
  for (const Format& f : kFormats) {
    if (!out.empty()) out += ' ';
    out += f.Document.Extension;
  }
  return out;
}

bool IsSupportedDocument(std::string_view name) {
  return findFormat(name) != nullptr;
}

bool IsPlainText(std::string_view name) {
  const Format* f = findFormat(name);
  return f != nullptr && f->Reader == nullptr;
}

namespace {

// `owned`, when given, holds `bytes` and may be released once read.
base::Result<std::string> convert(std::string_view name, std::string_view bytes, std::string* owned) {
  const Format* format = findFormat(name);
  if (format == nullptr) return base::Fail(base::Errorf("%w：%s", kErrUnsupportedFormat, ExtensionOf(name)));
  if (format->Reader == nullptr) {
    if (auto decoded = DecodeLegacyText(bytes)) return normalizeOwned(std::move(*decoded), true);
    return normalizeOwned(owned != nullptr ? std::move(*owned) : std::string(bytes), true);
  }
  ASSIGN_OR_RETURN(std::string raw, format->Reader(bytes));
  if (owned != nullptr) std::string().swap(*owned);
  std::string text = normalizeOwned(std::move(raw), !format->KeepsFormatting);
  if (TrimUnicodeSpace(text).empty()) return base::Fail(kErrNoText);
  return text;
}

}  // namespace

base::Result<std::string> ConvertToText(std::string_view name, std::string_view bytes) {
  // A document's structure sets the memory its conversion needs; running
  // out fails this document alone.
  return base::FailOnOutOfMemory([&] { return convert(name, bytes, nullptr); });
}

base::Result<std::string> ConvertOwnedToText(std::string_view name, std::string&& bytes) {
  return base::FailOnOutOfMemory([&] { return convert(name, bytes, &bytes); });
}

}  // namespace collector
