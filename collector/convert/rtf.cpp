#include "collector/convert/rtf.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "collector/base/utf8.hpp"
#include "collector/convert/encoding.hpp"
#include "collector/convert/table.hpp"

namespace collector {
namespace {

// What a group's text is.
enum class Dest : uint8_t {
  Text,       // shown
  Skipped,    // a destination nobody reads: tables, pictures, {\*...}
  FontTable,  // \fonttbl: fonts and their character sets
  HtmlTag,    // \*\htmltag of encapsulated HTML: the tag, read for its breaks
  Upr,        // \upr: the ANSI twin of a \*\ud group, which is shown instead
};

struct State {
  Dest Kind = Dest::Text;
  bool HtmlRtf = false;      // \htmlrtf: RTF that only stands in for HTML
  bool InTable = false;      // \intbl: the paragraph lies in a table cell
  bool Star = false;         // \* seen: the group is skipped unless it is known
  bool HiddenText = false;   // \v: hidden character formatting
  bool DeletedText = false;  // \deleted: removed under tracked changes
  int Uc = 1;                // \ucN: fallback characters after each \uN
  int Font = -1;             // \fN; -1 before any
};

// Destinations whose text is not part of what a reader sees.
constexpr std::string_view kSkippedDestinations[] = {
    "colortbl",
    "stylesheet",
    "info",
    "pict",
    "object",
    "objdata",
    "header",
    "headerl",
    "headerr",
    "headerf",
    "footer",
    "footerl",
    "footerr",
    "footerf",
    "fldinst",
    "listtable",
    "listoverridetable",
    "revtbl",
    "rsidtbl",
    "latentstyles",
    "datastore",
    "themedata",
    "colorschememapping",
    "xmlnstbl",
    "filetbl",
    "generator",
    "ftnsep",
    "ftnsepc",
    "ftncn",
    "aftnsep",
    "aftnsepc",
    "aftncn",
    "atnid",
    "atnauthor",
    "annotation",
    "comment",
    "keywords",
    "author",
    "title",
    "subject",
    "operator",
    "doccomm",
    "nonshppict",
    "shp",
    "bkmkstart",
    "bkmkend",
    "pgdsctbl",
    "template",
    "userprops",
    "xe",
    "tc",
    "txe",
    "rxe",
    "pn",
    "mmathPr",
    "listpicture",
    "protusertbl",
    "docvar",
    "fchars",
    "lchars",
    "company",
    "manager",
    "category",
    "hlinkbase",
    "blipuid",
    "wgrffmtfilter",
    "passwordhash",
};

// The code page of an RTF font character set; 0 for the document's own.
unsigned codePageOfFontCharset(int charset) {
  switch (charset) {
    case 77:
      return 10000;
    case 128:
      return 932;
    case 129:
      return 949;
    case 134:
      return 936;
    case 136:
      return 950;
    case 161:
      return 1253;
    case 162:
      return 1254;
    case 163:
      return 1258;
    case 177:
      return 1255;
    case 178:
      return 1256;
    case 186:
      return 1257;
    case 204:
      return 1251;
    case 222:
      return 874;
    case 238:
      return 1250;
    default:
      return 0;  // ANSI, default, symbol, OEM
  }
}

bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class RtfReader {
 public:
  explicit RtfReader(std::string_view in) : in_(in) { out_.reserve(in.size() / 4); }

  std::string Run() {
    states_.push_back(State{});
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      switch (c) {
        case '{':
          ++pos_;
          OpenGroup();
          break;
        case '}':
          ++pos_;
          CloseGroup();
          break;
        case '\\':
          ++pos_;
          ControlSymbolOrWord();
          break;
        case '\r':
        case '\n':
          ++pos_;
          break;
        default:
          LiteralRun();
          break;
      }
    }
    Flush();
    EndTable();
    return std::move(out_);
  }

 private:
  State& Top() { return states_.back(); }

  void OpenGroup() {
    skip_chars_ = 0;
    if (overflow_ > 0 || states_.size() >= static_cast<size_t>(kRtfGroupDepthLimit)) {
      ++overflow_;  // too deep: read on to the matching brace, keep nothing
      return;
    }
    State next = Top();
    next.Star = false;
    states_.push_back(next);
  }

  void CloseGroup() {
    skip_chars_ = 0;
    if (overflow_ > 0) {
      --overflow_;
      return;
    }
    if (states_.size() <= 1) return;  // an unbalanced brace: ignore it
    State closed = states_.back();
    states_.pop_back();
    if (closed.Kind == Dest::HtmlTag && Top().Kind != Dest::HtmlTag) HtmlTagDone();
    if (closed.Kind == Dest::FontTable && Top().Kind != Dest::FontTable) font_cur_ = -1;
  }

  // A run of plain bytes up to the next markup.
  void LiteralRun() {
    size_t end = pos_;
    while (end < in_.size()) {
      char c = in_[end];
      if (c == '\\' || c == '{' || c == '}' || c == '\r' || c == '\n') break;
      ++end;
    }
    std::string_view run = in_.substr(pos_, end - pos_);
    pos_ = end;
    if (Hidden()) {
      if (overflow_ == 0 && Top().Kind == Dest::HtmlTag) CollectTag(run);
      return;
    }
    // Fallback characters of a \uN come first out of the run.
    size_t skip = std::min(run.size(), static_cast<size_t>(skip_chars_));
    skip_chars_ -= static_cast<int>(skip);
    run.remove_prefix(skip);
    if (run.empty()) return;
    // Blanks between the rows of a table are layout, not text after it.
    if (in_rows_ && !Top().InTable && run.find_first_not_of(" \t") == std::string_view::npos) return;
    RouteText();
    pending_ += run;
  }

  void ControlSymbolOrWord() {
    if (pos_ >= in_.size()) return;
    char c = in_[pos_];
    if (!isLetter(c)) {
      ++pos_;
      ControlSymbol(c);
      return;
    }
    size_t start = pos_;
    while (pos_ < in_.size() && isLetter(in_[pos_]) && pos_ - start < 32) ++pos_;
    std::string_view word = in_.substr(start, pos_ - start);
    bool has_param = false;
    int64_t param = 0;
    bool negative = false;
    if (pos_ < in_.size() && in_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    size_t digits = 0;
    while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') {
      if (digits < 10) param = param * 10 + (in_[pos_] - '0');
      ++digits;
      ++pos_;
    }
    if (digits > 0) {
      has_param = true;
      param = std::clamp<int64_t>(negative ? -param : param, INT32_MIN, INT32_MAX);
    }
    if (pos_ < in_.size() && in_[pos_] == ' ') ++pos_;  // the delimiter belongs to the word
    ControlWord(word, has_param, static_cast<int>(param));
  }

  void ControlSymbol(char c) {
    switch (c) {
      case '\'': {
        int hi = pos_ < in_.size() ? hexValue(in_[pos_]) : -1;
        int lo = pos_ + 1 < in_.size() ? hexValue(in_[pos_ + 1]) : -1;
        if (hi < 0 || lo < 0) return;
        pos_ += 2;
        Byte(static_cast<char>(hi * 16 + lo));
        return;
      }
      case '*':
        if (overflow_ == 0) Top().Star = true;
        return;
      case '\\':
      case '{':
      case '}':
        Byte(c);
        return;
      case '~':
        Rune(0xA0);
        return;
      case '_':
        Byte('-');  // non-breaking hyphen
        return;
      case '\r':
      case '\n':
        Paragraph();
        return;
      case '\t':
        Byte('\t');
        return;
      default:
        return;  // \- optional hyphen, \: index, \| formula
    }
  }

  void ControlWord(std::string_view word, bool has_param, int param) {
    if (word == "bin") {
      // Raw bytes follow; whatever they hold is no markup.
      size_t n = has_param && param > 0 ? static_cast<size_t>(param) : 0;
      pos_ += std::min(n, in_.size() - pos_);
      return;
    }
    if (overflow_ > 0) return;
    State& s = Top();
    // Destinations first: they decide what the rest of the group is.
    if (word == "ud" && s.Kind == Dest::Upr) {
      s.Kind = Dest::Text;  // the Unicode twin of an \upr group is the one shown
      s.Star = false;
      return;
    }
    if (word == "htmltag" && s.Star) {
      s.Star = false;
      if (s.Kind == Dest::Text) {
        s.Kind = Dest::HtmlTag;
        tag_.clear();
      }
      return;
    }
    if (s.Star) {
      s.Star = false;
      s.Kind = Dest::Skipped;
      return;
    }
    if (word == "fonttbl") {
      if (s.Kind == Dest::Text) s.Kind = Dest::FontTable;
      return;
    }
    if (word == "upr") {
      if (s.Kind == Dest::Text) s.Kind = Dest::Upr;
      return;
    }
    if (std::find(std::begin(kSkippedDestinations), std::end(kSkippedDestinations), word) !=
        std::end(kSkippedDestinations)) {
      s.Kind = Dest::Skipped;
      return;
    }
    if (s.Kind == Dest::FontTable) {
      if (word == "f" && has_param) {
        font_cur_ = param;
      } else if (word == "fcharset" && has_param && font_cur_ >= 0 && fonts_.size() < 4096) {
        fonts_[font_cur_] = codePageOfFontCharset(param);
      } else if (word == "cpg" && has_param && font_cur_ >= 0 && fonts_.size() < 4096 && param > 0) {
        fonts_[font_cur_] = static_cast<unsigned>(param);
      }
      return;
    }
    // Character and paragraph state, kept in hidden groups too.
    if (word == "uc") {
      s.Uc = has_param ? std::clamp(param, 0, 16) : 1;
    } else if (word == "f") {
      if (has_param) s.Font = param;
    } else if (word == "deff") {
      if (has_param) default_font_ = param;
    } else if (word == "ansicpg") {
      if (has_param && param > 0) ansi_code_page_ = static_cast<unsigned>(param);
    } else if (word == "mac") {
      ansi_code_page_ = 10000;
    } else if (word == "htmlrtf") {
      s.HtmlRtf = !has_param || param != 0;
    } else if (word == "v") {
      s.HiddenText = !has_param || param != 0;
    } else if (word == "deleted") {
      s.DeletedText = !has_param || param != 0;
    } else if (word == "plain") {
      s.HiddenText = s.DeletedText = false;
    } else if (word == "intbl") {
      s.InTable = true;
    } else if (word == "pard") {
      s.InTable = false;
    } else if (word == "u") {
      if (has_param) Unicode(param);
    } else if (word == "par" || word == "line" || word == "sect" || word == "page" || word == "softline") {
      Paragraph();
    } else if (word == "tab") {
      Byte('\t');
    } else if (word == "cell") {
      Cell();
    } else if (word == "row") {
      Row();
    } else if (word == "nestcell" || word == "nestrow") {
      Byte(' ');  // a table inside a cell stays in that cell
    } else if (word == "emdash") {
      Rune(0x2014);
    } else if (word == "endash") {
      Rune(0x2013);
    } else if (word == "bullet") {
      Rune(0x2022);
    } else if (word == "lquote") {
      Rune(0x2018);
    } else if (word == "rquote") {
      Rune(0x2019);
    } else if (word == "ldblquote") {
      Rune(0x201C);
    } else if (word == "rdblquote") {
      Rune(0x201D);
    } else if (word == "emspace" || word == "enspace" || word == "qmspace") {
      Byte(' ');
    } else {
      // Any other word is formatting. It still counts as one character of
      // a \uN fallback.
      if (skip_chars_ > 0) --skip_chars_;
    }
  }

  bool Hidden() {
    if (overflow_ > 0) return true;
    const State& s = Top();
    return s.Kind != Dest::Text || s.HtmlRtf || s.HiddenText || s.DeletedText;
  }

  // One byte of text in the current code page.
  void Byte(char b) {
    if (Hidden()) {
      if (overflow_ == 0 && Top().Kind == Dest::HtmlTag) CollectTag(std::string_view(&b, 1));
      return;
    }
    if (skip_chars_ > 0) {
      --skip_chars_;
      return;
    }
    RouteText();
    pending_ += b;
  }

  void Rune(char32_t r) {
    if (Hidden()) return;
    if (skip_chars_ > 0) {
      --skip_chars_;
      return;
    }
    RouteText();
    Flush();
    base::AppendRune(Sink(), r);
  }

  void Unicode(int n) {
    skip_chars_ = 0;
    if (Hidden()) {
      skip_chars_ = Top().Uc;
      return;
    }
    // Negative values stand for the upper half of the 16-bit range.
    char32_t unit = static_cast<char32_t>(n < 0 ? n + 65536 : n) & 0xFFFF;
    RouteText();
    Flush();
    if (unit >= 0xD800 && unit < 0xDC00) {
      high_surrogate_ = unit;
    } else if (unit >= 0xDC00 && unit < 0xE000) {
      if (high_surrogate_ != 0) {
        base::AppendRune(Sink(), 0x10000 + ((high_surrogate_ - 0xD800) << 10) + (unit - 0xDC00));
      } else {
        base::AppendRune(Sink(), 0xFFFD);
      }
      high_surrogate_ = 0;
    } else {
      base::AppendRune(Sink(), unit);
    }
    skip_chars_ = Top().Uc;
  }

  void Paragraph() {
    if (Hidden()) return;
    RouteText();
    pending_ += '\n';
  }

  // --- tables: \cell ends a cell, \row a row; a paragraph outside any
  // cell ends the table.
  void Cell() {
    if (Hidden()) return;
    Flush();
    in_rows_ = true;
    Keep(row_, std::move(cell_));
    cell_.clear();
  }

  void Row() {
    if (Hidden()) return;
    Flush();
    in_rows_ = true;
    if (!cell_.empty()) {
      Keep(row_, std::move(cell_));
      cell_.clear();
    }
    if (row_.empty()) return;
    if (table_.Rows.size() < kTableRowLimit) {
      table_.Rows.push_back(std::move(row_));
    } else {
      table_.Truncated = true;
    }
    row_.clear();
  }

  void Keep(std::vector<std::string>& row, std::string&& cell) {
    if (row.size() < kTableColumnLimit) {
      row.push_back(std::move(cell));
    } else {
      table_.TooWide = true;
    }
  }

  void EndTable() {
    if (!in_rows_) return;
    if (!cell_.empty() || !row_.empty()) Row();
    in_rows_ = false;
    std::string md = TableToMarkdown(table_, table_budget_);
    table_ = Table{};
    // A blank line on either side, as Markdown wants around a table.
    if (!out_.empty() && out_.back() != '\n') out_ += '\n';
    if (!out_.empty()) out_ += '\n';
    out_ += md;
    out_ += '\n';
  }

  // Points pending text at the cell or the body. Text outside a table
  // paragraph (\intbl) ends the table, with a row left open as its last:
  // a writer that never closes its row loses no text to the cell cap.
  void RouteText() {
    bool to_cell = Top().InTable;
    if (!to_cell && in_rows_) {
      Flush();
      EndTable();
    }
    unsigned cp = CodePage();
    if (to_cell != pending_to_cell_ || cp != pending_code_page_) {
      Flush();
      pending_to_cell_ = to_cell;
      pending_code_page_ = cp;
    }
  }

  std::string& Sink() { return pending_to_cell_ ? cell_ : out_; }

  unsigned CodePage() {
    int font = Top().Font >= 0 ? Top().Font : default_font_;
    if (font >= 0) {
      auto it = fonts_.find(font);
      if (it != fonts_.end() && it->second != 0) return it->second;
    }
    return ansi_code_page_;
  }

  // Decodes the bytes gathered so far: consecutive \'hh bytes of one
  // double-byte character arrive here together.
  void Flush() {
    if (pending_.empty()) return;
    Sink() += DecodeCodePage(pending_, pending_code_page_);
    pending_.clear();
  }

  void CollectTag(std::string_view text) {
    if (tag_.size() < 64) tag_ += text.substr(0, 64 - tag_.size());
  }

  // An encapsulated HTML tag: block tags break the line, table cells are
  // set apart, entities are the text they name.
  void HtmlTagDone() {
    std::string_view tag = tag_;
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
    if (tag.starts_with("&")) {
      HtmlEntity(tag);
      return;
    }
    if (!tag.starts_with("<")) return;
    tag.remove_prefix(1);
    if (tag.starts_with("/")) tag.remove_prefix(1);
    std::string name;
    while (!tag.empty() && name.size() < 12 &&
           (isLetter(tag.front()) || (tag.front() >= '0' && tag.front() <= '9'))) {
      name += static_cast<char>(tag.front() | 0x20);
      tag.remove_prefix(1);
    }
    static constexpr std::string_view kBreaks[] = {"p",  "div",   "br",  "li",         "tr", "h1",
                                                   "h2", "h3",    "h4",  "h5",         "h6", "ul",
                                                   "ol", "table", "pre", "blockquote", "hr"};
    if (std::find(std::begin(kBreaks), std::end(kBreaks), name) != std::end(kBreaks)) {
      ForceParagraph();
    } else if (name == "td" || name == "th") {
      ForceText(" ");
    }
  }

  void HtmlEntity(std::string_view tag) {
    size_t semi = tag.find(';');
    if (semi == std::string_view::npos) return;
    std::string_view name = tag.substr(1, semi - 1);
    char32_t r = 0;
    if (name == "nbsp")
      r = 0xA0;
    else if (name == "amp")
      r = '&';
    else if (name == "lt")
      r = '<';
    else if (name == "gt")
      r = '>';
    else if (name == "quot")
      r = '"';
    else if (name == "apos")
      r = '\'';
    else if (name.starts_with("#")) {
      bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
      uint32_t v = 0;
      for (char c : name.substr(hex ? 2 : 1)) {
        int d = hex ? hexValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (d < 0 || v > 0x10FFFF) return;
        v = v * (hex ? 16 : 10) + static_cast<uint32_t>(d);
      }
      if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) return;
      r = v;
    }
    if (r == 0) return;
    std::string text;
    base::AppendRune(text, r);
    ForceText(text);
  }

  // Text from an encapsulated tag, shown whatever \htmlrtf says around it
  // (the RTF that stands in for the tag is what \htmlrtf hides).
  void ForceText(std::string_view text) {
    if (overflow_ > 0 || Top().Kind != Dest::Text) return;
    RouteText();
    Flush();
    Sink() += text;
  }
  void ForceParagraph() { ForceText("\n"); }

  std::string_view in_;
  size_t pos_ = 0;
  std::vector<State> states_;
  int overflow_ = 0;    // groups opened past the depth limit
  int skip_chars_ = 0;  // \uN fallback characters still to skip
  char32_t high_surrogate_ = 0;

  unsigned ansi_code_page_ = 1252;
  int default_font_ = -1;
  int font_cur_ = -1;  // the font being defined in the font table
  std::map<int, unsigned> fonts_;

  std::string out_;
  std::string pending_;  // undecoded bytes
  unsigned pending_code_page_ = 1252;
  bool pending_to_cell_ = false;
  std::string tag_;

  bool in_rows_ = false;  // a table has started and not ended
  Table table_;
  std::vector<std::string> row_;
  std::string cell_;
  size_t table_budget_ = kTableTextLimit;
};

}  // namespace

base::Result<std::string> ExtractRTF(std::string_view bytes) {
  std::string_view head = bytes;
  if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
  while (!head.empty() &&
         (head.front() == ' ' || head.front() == '\r' || head.front() == '\n' || head.front() == '\t'))
    head.remove_prefix(1);
  if (!head.starts_with("{\\rtf")) return base::Fail("RTF 格式不符：開頭不是 {\\rtf");
  return RtfReader(head).Run();
}

}  // namespace collector
