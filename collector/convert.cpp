/*
 * Turns a document's bytes into normalised text, choosing the route by the file name's extension.
 * ConvertToText sends plain text through decodeLegacyText and other known formats through an
 * extractor from one of two tables. Both routes end in normalize, which settles line ends, control
 * characters and invalid bytes. The table an extractor sits in decides whether nfkc runs too, as
 * that folds full-width characters to their ordinary forms.
 */
#include "collector/convert.hpp"

#include <utf8proc.h>

#include <cstdlib>
#include <map>

#include "collector/base/strfmt.hpp"
#include "collector/base/utf8.hpp"
#include "collector/convert_docx.hpp"
#include "collector/convert_encoding.hpp"
#include "collector/convert_pdf.hpp"
#include "collector/convert_pptx.hpp"
#include "collector/convert_table.hpp"

namespace collector {
namespace {

const base::Error kErrNoText = base::Error::New("檔案裡沒有可抽取的文字");
const base::Error kErrUnsupportedFormat = base::Error::New("尚未支援的檔案格式");

// Output normalised with NFKC.
const std::map<std::string, Extractor, std::less<>> kExtractors = {
    {".docx", extractDocx},
    {".csv", extractCSV},
    {".xlsx", extractXLSX},
    {".pdf", extractPDF},
};
// Output that keeps its full-width structure (slide headings, notes marker).
const std::map<std::string, Extractor, std::less<>> kFormattingExtractors = {
    {".pptx", extractPPTX},
};

bool isASCII(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// NFKC of one stretch of valid UTF-8.
void appendNFKC(std::string& out, std::string_view valid) {
  // NFKC leaves ASCII unchanged, so such text skips the allocation inside utf8proc_map.
  if (isASCII(valid)) {
    out += valid;
    return;
  }
  utf8proc_uint8_t* mapped = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                                    static_cast<utf8proc_ssize_t>(valid.size()), &mapped,
                                    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE |
                                                                   UTF8PROC_COMPAT));
  // A negative length is an error code; the stretch then goes out unnormalised rather than being
  // lost.
  if (n < 0) {
    out += valid;
  } else {
    out.append(reinterpret_cast<const char*>(mapped), static_cast<size_t>(n));
  }
  std::free(mapped);
}

std::string normalize(std::string_view input, bool compat) {
  // Line ends first: CR LF and lone CR both become LF.
  std::string text;
  text.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\r') {
      text += '\n';
      if (i + 1 < input.size() && input[i + 1] == '\n') ++i;
    } else {
      text += input[i];
    }
  }
  // nfkc copies invalid bytes through, so the walk below still meets each one and writes U+FFFD
  // for it.
  if (compat) text = nfkc(text);

  std::string out;
  out.reserve(text.size());
  size_t newlines = 0;  // LFs at the end of `out`
  for (size_t i = 0; i < text.size();) {
    char32_t rune;
    size_t len = base::DecodeRune(text, i, &rune);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      newlines = 0;
      ++i;
      continue;
    }
    i += len;
    if (rune == '\n') {
      // Five line ends in a row become two, that is, one empty line. Dropped control characters do
      // not reset the count, but a space does, so a line holding only spaces stays.
      if (newlines < 2) out += '\n';
      ++newlines;
      continue;
    }
    if (rune != '\t' && (rune < 0x20 || (rune >= 0x7F && rune <= 0x9F))) continue;
    out.append(text, i - len, len);
    newlines = 0;
  }
  return std::string(trimSpace(out));
}

}  // namespace

const base::Error& ErrNoText() { return kErrNoText; }
const base::Error& ErrUnsupportedFormat() { return kErrUnsupportedFormat; }

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // U+200B, the zero width space, lies just past this range and counts as text.
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    char32_t rune;
    size_t len = base::DecodeRune(text, start, &rune);
    if (len == 0 || !isUnicodeSpace(rune)) break;
    start += len;
  }
  size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last rune.
    size_t begin = end - 1;
    while (begin > start && end - begin < 4 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    char32_t rune;
    size_t len = base::DecodeRune(text, begin, &rune);
    // The rune must fill the step exactly. U+3000 (E3 80 80) is reached by stepping back over two
    // continuation bytes; a stray continuation byte at the end makes the lengths differ and stops
    // the trim.
    if (len != end - begin || !isUnicodeSpace(rune)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

std::string nfkc(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // LF never composes with its neighbours, so lines normalise on their own;
  // invalid bytes pass through for the caller's U+FFFD rule.
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    size_t end = eol == std::string_view::npos ? text.size() : eol + 1;
    std::string_view line = text.substr(pos, end - pos);
    if (isASCII(line)) {
      out += line;
    } else {
      // `run` is where the current valid stretch starts. For a, FF, b the loop normalises a,
      // copies FF as it is and starts the next stretch at b.
      size_t run = 0, i = 0;
      while (i < line.size()) {
        char32_t rune;
        size_t len = base::DecodeRune(line, i, &rune);
        if (len == 0) {
          appendNFKC(out, line.substr(run, i - run));
          out += line[i];
          run = ++i;
        } else {
          i += len;
        }
      }
      appendNFKC(out, line.substr(run));
    }
    pos = end;
  }
  return out;
}

std::string normalizeText(std::string_view text) { return normalize(text, true); }
std::string normalizeFormatting(std::string_view text) { return normalize(text, false); }

// Searches backwards for a dot and gives up at a slash: a/b.TXT gives .txt, x.tar.gz gives .gz,
// a.d/b gives nothing. The table keys must be lowercase and start with the dot to match.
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

bool IsPlainText(std::string_view name) {
  std::string ext = ExtensionOf(name);
  return ext == ".md" || ext == ".txt" || ext == ".markdown";
}

base::Result<std::string> ConvertToText(std::string_view name, std::string_view bytes) {
  std::string ext = ExtensionOf(name);
  if (IsPlainText(name)) {
    // Bytes that decodeLegacyText does not convert are used as they are. This route has no check
    // for empty text, so a blank file succeeds with an empty string.
    if (auto decoded = decodeLegacyText(bytes)) return normalizeText(*decoded);
    return normalizeText(bytes);
  }
  auto run = [&](Extractor extract, bool compat) -> base::Result<std::string> {
    ASSIGN_OR_RETURN(std::string raw, extract(bytes));
    std::string text = compat ? normalizeText(raw) : normalizeFormatting(raw);
    // An extractor can succeed and still yield only white space; that counts as a failure here.
    if (trimSpace(text).empty()) return base::Fail(kErrNoText);
    return text;
  };
  if (auto it = kFormattingExtractors.find(ext); it != kFormattingExtractors.end()) {
    return run(it->second, false);
  }
  if (auto it = kExtractors.find(ext); it != kExtractors.end()) return run(it->second, true);
  return base::Fail(base::Errorf("%w：%s", kErrUnsupportedFormat, ext));
}

}  // namespace collector
