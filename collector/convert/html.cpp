/*
 * Turns the bytes of a web page into plain text in two stages. First the character set is settled,
 * in the order byte-order mark, caller's hint, the page's own label, UTF-8 validity, Big5 guess
 * and windows-1252, and the bytes become UTF-8. Then libxml2's push parser reads them in slices
 * and reports tags and text to a PageWalker, which drops hidden parts and passes the rest to a
 * BlockWriter as blocks, lists and tables. DecodeHtmlBytes offers the first stage alone.
 * initLibxml has to run on the current thread before the parser or a converter is used.
 */
#include "collector/convert/html.hpp"

#include <libxml/HTMLparser.h>
#include <libxml/encoding.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "collector/base/utf8.hpp"
#include "collector/convert/blocks.hpp"
#include "collector/convert/encoding.hpp"
#include "collector/convert/table.hpp"
#include "collector/platform/codepage.hpp"

namespace collector {
namespace {

// ---- character sets ----------------------------------------------------

char lowerASCII(char c) {
  // Works without the locale and leaves bytes from 0x80 up alone, so it can be run over a page
  // whose character set is not known yet.
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Blanks and quotes are dropped wherever they stand, not just at the ends. The label comparisons
// below are exact, so they expect a label that has been through here.
std::string lowerLabel(std::string_view label) {
  std::string out;
  for (char c : label) {
    if (c == ' ' || c == '\t' || c == '"' || c == '\'') continue;
    out += lowerASCII(c);
  }
  return out;
}

// The label after "charset" (or "encoding") in a tag: `key`, optional
// blanks, "=", optional blanks and quotes, then the label's characters.
std::string labelAfter(std::string_view tag, std::string_view key) {
  // Expects lower-case input, since the label's character test knows no capitals. In
  // content="text/html; charset=big5" the key is found inside the attribute value, "=" is stepped
  // over and the label ends at the closing quote. A hit with no "=" or no label after it moves the
  // search on to the next one.
  for (size_t at = tag.find(key); at != std::string_view::npos; at = tag.find(key, at + 1)) {
    size_t i = at + key.size();
    while (i < tag.size() && (tag[i] == ' ' || tag[i] == '\t' || tag[i] == '\n' || tag[i] == '\r')) ++i;
    if (i >= tag.size() || tag[i] != '=') continue;
    ++i;
    while (i < tag.size() && (tag[i] == ' ' || tag[i] == '"' || tag[i] == '\'' || tag[i] == '\t')) ++i;
    size_t end = i;
    while (end < tag.size() &&
           ((tag[end] >= 'a' && tag[end] <= 'z') || (tag[end] >= '0' && tag[end] <= '9') || tag[end] == '-' ||
            tag[end] == '_' || tag[end] == '.' || tag[end] == ':')) {
      ++end;
    }
    if (end > i) return std::string(tag.substr(i, end - i));
  }
  return "";
}

// The label a page gives itself: an XML declaration's encoding, or the
// first <meta> naming a charset before the body (looked for in the first
// 64 KiB: pages often carry long scripts in their head).
std::string declaredLabel(std::string_view bytes) {
  std::string head(bytes.substr(0, 64 * 1024));
  for (char& c : head) c = lowerASCII(c);
  size_t start = head.find_first_not_of(" \t\r\n");
  if (start != std::string::npos && head.compare(start, 5, "<?xml") == 0) {
    // If "?>" is missing, end - start is a huge count, which substr cuts down to the end of the
    // head.
    size_t end = head.find("?>", start);
    std::string label = labelAfter(std::string_view(head).substr(start, end - start), "encoding");
    if (!label.empty()) return label;
  }
  size_t body = head.find("<body");
  // Without a <body> tag the position is npos and the whole head is searched. Stopping at the body
  // keeps a sample <meta> in the page's text from counting as its label.
  std::string_view scan = std::string_view(head).substr(0, body);
  for (size_t at = scan.find("<meta"); at != std::string_view::npos; at = scan.find("<meta", at + 5)) {
    size_t end = scan.find('>', at);
    std::string label =
        labelAfter(scan.substr(at, end == std::string_view::npos ? end : end - at), "charset");
    if (!label.empty()) return label;
  }
  return "";
}

bool isOneOf(std::string_view label, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), label) != names.end();
}

bool hasNonASCII(std::string_view bytes) {
  return std::any_of(bytes.begin(), bytes.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// Big5 that tolerates a stray byte: a line that does not decode whole is
// decoded a character at a time, and what still fails becomes U+FFFD.
std::string decodeBig5Tolerant(std::string_view bytes) {
  // A page with no bad byte is done in one call; the slower path below is for damaged pages.
  if (auto whole = platform::DecodeBig5(bytes)) return *whole;
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  size_t pos = 0;
  while (pos < bytes.size()) {
    // A Big5 trail byte is never 0x0A, so cutting at line feeds cannot split a character, and a
    // bad byte costs the slow path for its own line only.
    size_t lf = bytes.find('\n', pos);
    size_t end = lf == std::string_view::npos ? bytes.size() : lf + 1;
    std::string_view line = bytes.substr(pos, end - pos);
    pos = end;
    if (auto decoded = platform::DecodeBig5(line)) {
      out += *decoded;
      continue;
    }
    // For the bytes A4 A4 FF 41, the first two decode as one ideograph. If FF 41 does not decode
    // as a pair, FF alone becomes U+FFFD and 41 is read again as the letter A, so a stray byte
    // does not swallow its neighbour.
    for (size_t i = 0; i < line.size();) {
      auto b = static_cast<unsigned char>(line[i]);
      if (b < 0x80) {
        out += line[i++];
        continue;
      }
      if (i + 1 < line.size()) {
        if (auto pair = platform::DecodeBig5(line.substr(i, 2))) {
          out += *pair;
          i += 2;
          continue;
        }
      }
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

void silentError(void*, const char*, ...) {}

void initLibxml() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
  // libxml2 keeps its error channels per thread; nothing may reach stderr.
  xmlSetGenericErrorFunc(nullptr, silentError);
  // A structured handler would be called in place of the generic one, so it is cleared to let
  // errors reach silentError.
  xmlSetStructuredErrorFunc(nullptr, nullptr);
}

// Through one of libxml2's converters (iconv behind most of them); an
// input error costs one byte and one U+FFFD. nullopt when the set is
// unknown.
std::optional<std::string> decodeWithLibxml(std::string_view bytes, const char* name) {
  xmlCharEncodingHandlerPtr handler = xmlFindCharEncodingHandler(name);
  if (handler == nullptr) return std::nullopt;
  std::string result;
  xmlBufferPtr in = xmlBufferCreate();
  xmlBufferPtr out = xmlBufferCreate();
  // Small slices: each call and each bad byte move what is left of the
  // slice, so a large slice would make a page full of bad bytes quadratic.
  constexpr size_t kSlice = 16 * 1024;
  size_t pos = 0;
  bool ok = in != nullptr && out != nullptr;
  while (ok && (pos < bytes.size() || xmlBufferLength(in) > 0)) {
    // Topped up whenever less than one slice is left, so the buffer stays below two slices and the
    // casts to int cannot overflow.
    if (pos < bytes.size() && xmlBufferLength(in) < static_cast<int>(kSlice)) {
      size_t n = std::min(kSlice, bytes.size() - pos);
      if (xmlBufferAdd(in, reinterpret_cast<const xmlChar*>(bytes.data() + pos), static_cast<int>(n)) != 0) {
        ok = false;
        break;
      }
      pos += n;
    }
    // Progress is judged by how much the input buffer shrinks, not by the converter's return
    // value: xmlCharEncInFunc removes what it has consumed and leaves the rest in place.
    int before = xmlBufferLength(in);
    xmlBufferEmpty(out);
    xmlCharEncInFunc(handler, out, in);
    result.append(reinterpret_cast<const char*>(xmlBufferContent(out)),
                  static_cast<size_t>(xmlBufferLength(out)));
    // With fewer than 8 bytes left and more input to come, the slice may have ended inside a
    // character. Going round again then adds the next slice first, so the loop does not spin on
    // the same bytes.
    if (xmlBufferLength(in) == before) {
      // Stuck on a byte: either it is invalid, or the input ends inside a
      // sequence. Past the end of input both are one bad byte.
      if (pos < bytes.size() && before < 8) continue;
      // Dropping a single byte lets the converter pick up again at the next one, and it guarantees
      // that the loop ends even when no byte converts.
      result += "\xEF\xBF\xBD";
      xmlBufferShrink(in, 1);
    }
  }
  if (in != nullptr) xmlBufferFree(in);
  if (out != nullptr) xmlBufferFree(out);
  xmlCharEncCloseFunc(handler);
  // Reached only after both buffers and the handler are released, so a failed allocation leaks
  // nothing and looks to the caller like an unknown set.
  if (!ok) return std::nullopt;
  return base::IsValidUTF8(result) ? result : base::ToValidUTF8(result);
}

std::string asUTF8(std::string_view bytes) {
  return base::IsValidUTF8(bytes) ? std::string(bytes) : base::ToValidUTF8(bytes);
}

// The bytes read in the set a label names; nullopt for an unknown label.
std::optional<std::string> decodeAs(std::string_view raw_label, std::string_view bytes) {
  const std::string label = lowerLabel(raw_label);
  if (isOneOf(label, {"utf-8", "utf8", "unicode-1-1-utf-8", "x-unicode20utf8", "unicode20utf8"})) {
    return asUTF8(bytes);
  }
  // A page that names UTF-16 in ASCII markup is not UTF-16.
  if (label.starts_with("utf-16") || label == "unicode" || label == "ucs-2") {
    // Markup in real UTF-16 has a zero byte in each ASCII character, so a page without any zero
    // byte is taken as UTF-8. Further down, a label that does not say big-endian is read as
    // little-endian.
    if (bytes.find('\0') == std::string_view::npos) return asUTF8(bytes);
    return decodeWithLibxml(bytes, label == "utf-16be" ? "UTF-16BE" : "UTF-16LE");
  }
  // Valid UTF-8 with non-ASCII bytes outweighs the remaining labels. Pure ASCII must go on,
  // because ISO-2022-JP and HZ write their characters with ASCII bytes and would otherwise come
  // out as raw escape codes.
  if (hasNonASCII(bytes) && base::IsValidUTF8(bytes)) return std::string(bytes);
  if (isOneOf(label, {"big5", "x-big5", "big5-hkscs", "cn-big5", "csbig5", "cp950", "windows-950", "ms950",
                      "x-x-big5"})) {
    return decodeBig5Tolerant(bytes);
  }
  const char* name = nullptr;
  if (isOneOf(label, {"gb2312", "gbk", "gb18030", "x-gbk", "cp936", "windows-936", "ms936", "csgb2312",
                      "chinese", "iso-ir-58", "gb_2312-80", "euc-cn", "x-euc-cn", "hz-gb-2312"})) {
    // GB18030 contains GBK and GB2312, so one converter serves all these labels. HZ is a separate
    // 7-bit form and needs its own.
    name = label == "hz-gb-2312" ? "HZ-GB-2312" : "GB18030";
  } else if (isOneOf(label, {"shift_jis", "shift-jis", "sjis", "x-sjis", "ms_kanji", "csshiftjis",
                             "windows-31j", "cp932", "ms932"})) {
    name = "CP932";
  } else if (isOneOf(label, {"euc-jp", "x-euc-jp", "cseucpkdfmtjapanese"})) {
    name = "EUC-JP";
  } else if (isOneOf(label, {"iso-2022-jp", "csiso2022jp"})) {
    name = "ISO-2022-JP";
  } else if (isOneOf(label, {"euc-kr", "ks_c_5601-1987", "windows-949", "cp949", "ksc5601", "korean"})) {
    name = "CP949";
  } else if (isOneOf(label, {"iso-8859-1", "iso8859-1", "latin1", "l1", "us-ascii", "ascii", "windows-1252",
                             "cp1252", "x-cp1252", "iso_8859-1", "cp819", "ibm819"})) {
    // Web pages that say Latin-1 or ASCII are windows-1252.
    name = "CP1252";
  }
  if (name != nullptr) {
    if (auto text = decodeWithLibxml(bytes, name)) return text;
    // Latin-1 is built into libxml2, so it stands in when no CP1252 converter is installed. For
    // the other sets nullopt sends the caller on to its guesses.
    if (std::string_view(name) == "CP1252") return decodeWithLibxml(bytes, "ISO-8859-1");
    return std::nullopt;
  }
  // A label from none of the lists is offered to libxml2 under its own name; an empty or overlong
  // one is not worth a lookup.
  if (label.empty() || label.size() > 40) return std::nullopt;
  return decodeWithLibxml(bytes, label.c_str());
}

// ---- the page walk ------------------------------------------------------

enum class Kind : uint8_t {
  // Also the answer for tags the table does not know: their text simply runs on in the current
  // block.
  Inline,
  Skip,  // never shown
  Head,
  Title,
  Block,    // a block apart by an empty line
  Line,     // a block on its own line
  Heading,  // h1-h6
  UList,
  OList,
  Item,
  Pre,
  Break,
  Rule,
  Table,
  Row,
  Cell,
};

const std::unordered_map<std::string_view, Kind>& kinds() {
  // Built on first use and kept for the life of the program. The keys are views of string
  // literals, so nothing has to own them.
  static const std::unordered_map<std::string_view, Kind> table = {
      {"script", Kind::Skip},
      {"style", Kind::Skip},
      {"noscript", Kind::Skip},
      {"template", Kind::Skip},
      {"select", Kind::Skip},
      {"datalist", Kind::Skip},
      {"iframe", Kind::Skip},
      {"frameset", Kind::Skip},
      {"head", Kind::Head},
      {"title", Kind::Title},
      {"p", Kind::Block},
      {"blockquote", Kind::Block},
      {"ul", Kind::UList},
      {"ol", Kind::OList},
      {"menu", Kind::UList},
      {"dir", Kind::UList},
      {"li", Kind::Item},
      {"dl", Kind::Block},
      {"dt", Kind::Line},
      {"dd", Kind::Line},
      {"pre", Kind::Pre},
      {"listing", Kind::Pre},
      {"xmp", Kind::Pre},
      {"plaintext", Kind::Pre},
      {"textarea", Kind::Pre},
      {"br", Kind::Break},
      {"hr", Kind::Rule},
      {"table", Kind::Table},
      {"tr", Kind::Row},
      {"td", Kind::Cell},
      {"th", Kind::Cell},
      {"div", Kind::Line},
      {"section", Kind::Block},
      {"article", Kind::Block},
      {"header", Kind::Block},
      {"footer", Kind::Block},
      {"main", Kind::Block},
      {"nav", Kind::Block},
      {"aside", Kind::Block},
      {"address", Kind::Block},
      {"figure", Kind::Block},
      {"figcaption", Kind::Line},
      {"form", Kind::Block},
      {"fieldset", Kind::Block},
      {"legend", Kind::Line},
      {"details", Kind::Block},
      {"summary", Kind::Line},
      {"center", Kind::Block},
      {"caption", Kind::Line},
      {"body", Kind::Block},
      {"h1", Kind::Heading},
      {"h2", Kind::Heading},
      {"h3", Kind::Heading},
      {"h4", Kind::Heading},
      {"h5", Kind::Heading},
      {"h6", Kind::Heading},
      {"option", Kind::Line},
      {"tbody", Kind::Inline},
      {"hgroup", Kind::Block},
      {"search", Kind::Block},
      // Ruby readings sit beside their base text, not inside it.
      {"rt", Kind::Skip},
      {"rp", Kind::Skip},
  };
  return table;
}

Kind kindOf(std::string_view name) {
  const auto& table = kinds();
  auto it = table.find(name);
  return it == table.end() ? Kind::Inline : it->second;
}

bool hiddenByAttributes(const xmlChar** attrs) {
  if (attrs == nullptr) return false;
  for (size_t i = 0; attrs[i] != nullptr; i += 2) {
    std::string_view name = reinterpret_cast<const char*>(attrs[i]);
    if (name == "hidden") return true;
    // The parser gives a null value for an attribute written without "=", so the value is tested
    // before it is read.
    if (name == "style" && attrs[i + 1] != nullptr) {
      // Blanks are removed and letters lowered first, so "Display : None" is found as
      // "display:none". Style sheets are not consulted, just the element's own attribute.
      std::string style;
      for (const char* p = reinterpret_cast<const char*>(attrs[i + 1]); *p != '\0'; ++p) {
        if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') style += lowerASCII(*p);
      }
      if (style.find("display:none") != std::string::npos) return true;
    }
  }
  return false;
}

// Lists deeper than this are indented as this deep.
constexpr size_t kMaxListIndent = 4;
// List levels remembered (for numbering); deeper ones count only.
constexpr size_t kMaxListStack = 64;

// Keeps its place by counting open elements. A region such as a skipped part, the head or the
// title is marked by the depth of the element that opened it, with 0 for none, and End closes the
// region when it meets that same depth again. Start and End must therefore change depth_ for
// skipped elements as well.
class PageWalker {
 public:
  explicit PageWalker(size_t* budget) : out_(budget) {}

  void Start(std::string_view name, const xmlChar** attrs) {
    // Counted before the skip test: in <div><script> the script sits at depth 2 and skip_depth_
    // becomes 2, so tags nested at depth 3 and beyond cannot end the skip early.
    ++depth_;
    if (skip_depth_ > 0) return;
    Kind kind = kindOf(name);
    if (kind == Kind::Skip || hiddenByAttributes(attrs)) {
      skip_depth_ = depth_;
      return;
    }
    switch (kind) {
      case Kind::Head:
        if (head_depth_ == 0) head_depth_ = depth_;
        break;
      case Kind::Title:
        // The page's title; a title elsewhere (an SVG tooltip) is not text.
        if (title_done_ || body_seen_) {
          skip_depth_ = depth_;
        } else {
          title_depth_ = depth_;
        }
        break;
      case Kind::Block:
        if (name == "body") body_seen_ = true;
        out_.EndBlock(true);
        break;
      case Kind::Line:
        out_.EndBlock(false);
        break;
      case Kind::Heading:
        out_.EndBlock(true);
        // The digit in the tag name sets the number of marks, so "h3" gives "### ". Only h1 to h6
        // map to Heading, which keeps the count between 1 and 6.
        out_.SetPrefix(std::string(static_cast<size_t>(name[1] - '0'), '#') + " ");
        break;
      case Kind::UList:
      case Kind::OList:
        // An outermost list is set apart by an empty line; a nested one just starts a new line, so
        // it stays attached to its parent item. End makes the same distinction after lowering the
        // depth.
        out_.EndBlock(lists_depth_ == 0);
        // lists_ holds min(lists_depth_, kMaxListStack) entries. Beyond the cap the depth alone
        // grows, and End pops only at depths that pushed.
        if (lists_.size() < kMaxListStack) lists_.push_back(kind == Kind::OList ? 0 : -1);
        ++lists_depth_;
        break;
      case Kind::Item: {
        out_.EndBlock(false);
        // An item at list depth 3 gets 2 * 2 = 4 spaces, and at depth 7 the cap gives 2 * 4 = 8.
        // An item outside any list counts as depth 0 and gets no indent.
        std::string prefix(2 * std::min(lists_depth_ > 0 ? lists_depth_ - 1 : 0, kMaxListIndent), ' ');
        // Past the remembered levels lists_.back() belongs to an outer list, so such items get a
        // plain bullet rather than advancing the wrong counter. The counter starts at 0 and is
        // raised first, so numbering begins at 1.
        if (!lists_.empty() && lists_depth_ <= kMaxListStack && lists_.back() >= 0) {
          prefix += std::to_string(++lists_.back()) + ". ";
        } else {
          prefix += "- ";
        }
        out_.SetPrefix(std::move(prefix));
        break;
      }
      case Kind::Pre:
        out_.EndBlock(true);
        ++pre_;
        break;
      case Kind::Break:
        out_.LineBreak();
        break;
      case Kind::Rule:
        out_.EndBlock(true);
        break;
      case Kind::Table:
        out_.BeginTable();
        break;
      case Kind::Row:
        // Rows and cells can turn up outside a table. They then fall back to a new line and a
        // space, which keeps neighbouring cells from running together.
        if (out_.InTable()) {
          out_.BeginRow();
        } else {
          out_.EndBlock(false);
        }
        break;
      case Kind::Cell:
        if (out_.InTable()) {
          out_.BeginCell();
        } else {
          out_.Text(" ");
        }
        break;
      case Kind::Inline:
      case Kind::Skip:
        break;
    }
  }

  void End(std::string_view name) {
    if (depth_ == 0) return;  // an end the parser did not pair
    if (skip_depth_ > 0) {
      // The element that began the skip is the one at this depth; its end clears the mark, and
      // since its start wrote nothing, the end writes nothing either.
      if (depth_ == skip_depth_) skip_depth_ = 0;
      --depth_;
      return;
    }
    // Compared before depth_ is lowered, because Start recorded the depth after raising it. depth_
    // is at least 1 here, so an unset mark of 0 never matches.
    if (depth_ == title_depth_) {
      title_depth_ = 0;
      title_done_ = true;
    }
    if (depth_ == head_depth_) head_depth_ = 0;
    --depth_;
    switch (kindOf(name)) {
      case Kind::Block:
      case Kind::Rule:
        out_.EndBlock(true);
        break;
      case Kind::Line:
        out_.EndBlock(false);
        break;
      case Kind::Heading:
        out_.EndBlock(true);
        // Clears the marks so that text after the heading cannot pick them up; list items do the
        // same with their bullet.
        out_.SetPrefix("");
        break;
      case Kind::UList:
      case Kind::OList:
        if (lists_depth_ > 0) {
          if (lists_depth_ <= kMaxListStack) lists_.pop_back();
          --lists_depth_;
        }
        out_.EndBlock(lists_depth_ == 0);
        break;
      case Kind::Item:
        out_.EndBlock(false);
        out_.SetPrefix("");
        break;
      case Kind::Pre:
        if (pre_ > 0) --pre_;
        out_.EndBlock(true);
        break;
      case Kind::Table:
        out_.EndTable();
        break;
      case Kind::Row:
        if (out_.InTable()) {
          out_.EndRow();
        } else {
          out_.EndBlock(false);
        }
        break;
      case Kind::Cell:
        if (out_.InTable()) out_.EndCell();
        break;
      default:
        break;
    }
  }

  void Characters(std::string_view text) {
    if (skip_depth_ > 0) return;
    // Has to come before the head test: the title normally sits inside the head, whose other text
    // is thrown away. As the size is tested before the append, the title can pass 64 KiB by one
    // piece.
    if (title_depth_ > 0) {
      if (title_.size() < 64 * 1024) title_ += text;
      return;
    }
    if (head_depth_ > 0) return;
    if (pre_ > 0) {
      out_.Verbatim(text);
    } else {
      out_.Text(text);
    }
  }

  // To be called once the parser has been told the input is over. A page with an empty title gives
  // the body alone, without a bare "# " line.
  std::string Finish(bool with_title) {
    std::string body = out_.Take();
    if (!with_title) return body;
    size_t budget = 0;
    BlockWriter title(&budget);
    title.SetPrefix("# ");
    title.Text(title_);
    std::string heading = title.Take();
    if (heading.empty()) return body;
    return heading + "\n\n" + body;
  }

 private:
  BlockWriter out_;
  size_t depth_ = 0;
  size_t skip_depth_ = 0;
  size_t head_depth_ = 0;
  size_t title_depth_ = 0;
  bool title_done_ = false;
  bool body_seen_ = false;
  int pre_ = 0;
  std::vector<int64_t> lists_;  // per open list: the last number given, or -1 for bullets
  size_t lists_depth_ = 0;
  std::string title_;
};

void onStart(void* ctx, const xmlChar* name, const xmlChar** attrs) {
  static_cast<PageWalker*>(ctx)->Start(reinterpret_cast<const char*>(name), attrs);
}
void onEnd(void* ctx, const xmlChar* name) {
  static_cast<PageWalker*>(ctx)->End(reinterpret_cast<const char*>(name));
}
// The parser passes a length with the text, and that length is used instead of looking for a
// terminating zero as the tag names allow.
void onText(void* ctx, const xmlChar* text, int len) {
  static_cast<PageWalker*>(ctx)->Characters(
      std::string_view(reinterpret_cast<const char*>(text), static_cast<size_t>(len)));
}

}  // namespace

namespace {

// Must accept the same labels as the UTF-16 test in decodeAs, or pages with such a label would
// skip the check for zero bytes there.
bool isUTF16Label(std::string_view label) {
  return label.starts_with("utf-16") || label == "unicode" || label == "ucs-2";
}

// The bytes as UTF-8, or nullopt when `bytes` (a UTF-8 byte-order mark
// taken off) already are: a large page is then parsed without a copy.
std::optional<std::string> decodeUnlessUTF8(std::string_view& bytes, std::string_view charset_hint) {
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    // Shortens the caller's own view, so on nullopt the caller goes on with bytes that no longer
    // hold the mark. The mark also outranks any label, the hint included.
    bytes.remove_prefix(3);
    if (base::IsValidUTF8(bytes)) return std::nullopt;
    return base::ToValidUTF8(bytes);
  }
  if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
    if (auto text = DecodeLegacyText(bytes)) return text;
  }
  initLibxml();
  std::string label(charset_hint);
  // The hint goes before the page's own label, but one made up of nothing but blanks and quotes
  // counts as absent.
  if (lowerLabel(label).empty()) label = declaredLabel(bytes);
  if (!label.empty()) {
    const std::string l = lowerLabel(label);
    // What decodeAs would give back unchanged.
    if (!isUTF16Label(l) && base::IsValidUTF8(bytes) &&
        (hasNonASCII(bytes) ||
         isOneOf(l, {"utf-8", "utf8", "unicode-1-1-utf-8", "x-unicode20utf8", "unicode20utf8"}))) {
      return std::nullopt;
    }
    if (auto text = decodeAs(label, bytes)) return text;
  }
  // Reached without a label or with one that no converter knows. UTF-8 is tried first because
  // other text rarely passes its check by chance; windows-1252 comes after the Big5 guess since it
  // would accept nearly any bytes.
  if (base::IsValidUTF8(bytes)) return std::nullopt;
  if (auto big5 = DecodeLegacyText(bytes)) return big5;
  if (auto text = decodeAs("windows-1252", bytes)) return text;
  return base::ToValidUTF8(bytes);
}

}  // namespace

std::string DecodeHtmlBytes(std::string_view bytes, std::string_view charset_hint) {
  auto decoded = decodeUnlessUTF8(bytes, charset_hint);
  return decoded ? std::move(*decoded) : std::string(bytes);
}

std::string HtmlToText(std::string_view bytes, const HtmlOptions& options) {
  std::optional<std::string> decoded = decodeUnlessUTF8(bytes, options.CharsetHint);
  // Has to follow the decoding call, which may have moved the start of bytes. The view points into
  // decoded when that is set, so decoded must live until parsing is over.
  const std::string_view utf8 = decoded ? std::string_view(*decoded) : bytes;
  // Not redundant: decodeUnlessUTF8 returns before its own call when the page opens with a
  // byte-order mark.
  initLibxml();

  size_t budget = kTableTextLimit;
  PageWalker walker(&budget);
  // Zeroed, so events without a handler here, such as comments, are ignored and no document tree
  // is built for the page.
  htmlSAXHandler sax{};
  sax.startElement = onStart;
  sax.endElement = onEnd;
  sax.characters = onText;
  // Blanks between tags matter: in "<b>a</b> <b>b</b>" the space is all that separates the two
  // words.
  sax.ignorableWhitespace = onText;
  sax.warning = silentError;
  sax.error = silentError;
  sax.fatalError = silentError;

  htmlParserCtxtPtr ctxt =
      htmlCreatePushParserCtxt(&sax, &walker, nullptr, 0, nullptr, XML_CHAR_ENCODING_UTF8);
  if (ctxt == nullptr) return "";
  // No network, the bytes' character set as decided above (the parser
  // would otherwise switch on a <meta> label it meets).
  htmlCtxtUseOptions(ctxt,
                     HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_IGNORE_ENC | HTML_PARSE_NODEFDTD);
  // Fed in slices: the parser keeps a window of the input, never all of it.
  constexpr size_t kSlice = 256 * 1024;
  std::string_view rest = utf8;
  while (!rest.empty()) {
    size_t n = std::min(kSlice, rest.size());
    // The result is ignored because broken markup is normal on the web; in recover mode the parser
    // carries on and later slices still yield text.
    htmlParseChunk(ctxt, rest.data(), static_cast<int>(n), 0);
    rest.remove_prefix(n);
  }
  // The closing call makes the parser handle what it still holds and end the elements left open,
  // so it must come before Finish.
  htmlParseChunk(ctxt, nullptr, 0, 1);
  // htmlFreeParserCtxt does not free myDoc, so a document the parser may have made is released
  // first.
  if (ctxt->myDoc != nullptr) xmlFreeDoc(ctxt->myDoc);
  htmlFreeParserCtxt(ctxt);
  return walker.Finish(options.Title);
}

// HtmlToText reports no errors, so this succeeds for any input, if need be with empty text.
base::Result<std::string> ExtractHTML(std::string_view bytes) {
  return HtmlToText(bytes);
}

}  // namespace collector
