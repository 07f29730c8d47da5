// The shape both mail readers give, and the text of HTML bodies.
#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "collector/base/utf8.hpp"
#include "collector/convert/convert.hpp"
#include "collector/convert/mail.hpp"

namespace collector {
namespace {

// Depth of messages being rendered on this thread: attachments of
// attachments convert through ConvertToText, which comes back here.
thread_local int mailDepth = 0;

bool isAlnumASCII(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Words of a text for comparing two bodies: runs of ASCII letters and
// digits, and every other letter (CJK text has no spaces) on its own. At
// most `limit` of them, from the start.
std::vector<std::string_view> words(std::string_view text, size_t limit) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < text.size() && out.size() < limit;) {
    auto c = static_cast<unsigned char>(text[i]);
    if (isAlnumASCII(c)) {
      size_t start = i;
      while (i < text.size() && isAlnumASCII(static_cast<unsigned char>(text[i]))) ++i;
      out.push_back(text.substr(start, i - start));
      continue;
    }
    if (c < 0x80) {
      ++i;
      continue;
    }
    char32_t rune;
    size_t len = base::DecodeRune(text, i, &rune);
    if (len == 0) {
      ++i;
      continue;
    }
    if (!IsUnicodeSpace(rune) && !(rune >= 0x3000 && rune <= 0x303F) && !(rune >= 0xFF00 && rune <= 0xFF0F))
      out.push_back(text.substr(i, len));
    i += len;
  }
  return out;
}

// True when most words of `extra` are already in `base`: the HTML
// alternative of a body says what the plain one says.
// The two are compared on their beginnings: alternatives that agree there
// are the same body.
bool mostlyWithin(std::string_view extra, std::string_view base) {
  std::vector<std::string_view> extra_words = words(extra, 2000);
  if (extra_words.empty()) return true;
  std::vector<std::string_view> base_words = words(base, 20000);
  std::unordered_set<std::string_view> known(base_words.begin(), base_words.end());
  size_t found = 0;
  for (std::string_view w : extra_words) found += known.count(w);
  return found * 5 >= extra_words.size() * 4;
}

struct Entity {
  std::string_view Name;
  char32_t Rune;
};
const Entity kEntities[] = {
    {"nbsp", 0xA0},    {"amp", '&'},       {"lt", '<'},        {"gt", '>'},        {"quot", '"'},
    {"apos", '\''},    {"copy", 0xA9},     {"reg", 0xAE},      {"trade", 0x2122},  {"euro", 0x20AC},
    {"hellip", 0x2026}, {"mdash", 0x2014}, {"ndash", 0x2013},  {"lsquo", 0x2018},  {"rsquo", 0x2019},
    {"ldquo", 0x201C}, {"rdquo", 0x201D},  {"middot", 0xB7},   {"bull", 0x2022},   {"laquo", 0xAB},
    {"raquo", 0xBB},   {"yen", 0xA5},      {"pound", 0xA3},    {"cent", 0xA2},     {"times", 0xD7},
    {"divide", 0xF7},  {"deg", 0xB0},      {"sect", 0xA7},     {"para", 0xB6},     {"shy", 0xAD},
    {"ensp", 0x2002},  {"emsp", 0x2003},   {"thinsp", 0x2009}, {"zwnj", 0x200C},   {"zwj", 0x200D},
};

// The entity at text[i] ('&'); its length, 0 when it is none.
size_t decodeEntity(std::string_view text, size_t i, std::string& out) {
  size_t semi = text.substr(0, i + 14).find(';', i);  // names are short: look no further
  if (semi == std::string_view::npos) return 0;
  std::string_view name = text.substr(i + 1, semi - i - 1);
  char32_t rune = 0;
  if (name.starts_with("#")) {
    bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
    std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty()) return 0;
    uint32_t v = 0;
    for (char c : digits) {
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) return 0;
      v = v * (hex ? 16 : 10) + static_cast<uint32_t>(d);
      if (v > 0x10FFFF) return 0;
    }
    rune = (v == 0 || (v >= 0xD800 && v < 0xE000)) ? 0xFFFD : v;
  } else {
    for (const Entity& e : kEntities) {
      if (e.Name == name) rune = e.Rune;
    }
    if (rune == 0) return 0;
  }
  base::AppendRune(out, rune);
  return semi - i + 1;
}

bool tagIs(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A plain reading of HTML for when no HTML reader is built in: tags out,
// script, style and head out, block tags as line breaks, entities decoded.
std::string stripHtml(std::string_view html) {
  if (html.starts_with("\xEF\xBB\xBF")) html.remove_prefix(3);
  std::string out;
  out.reserve(html.size() / 2);
  bool space = false;  // white space seen since the last character written
  // A block tag starts a new line; only <br> makes an empty one.
  auto breakLine = [&](bool always) {
    while (!out.empty() && out.back() == ' ') out.pop_back();
    if (always || (!out.empty() && out.back() != '\n')) out += '\n';
    space = false;
  };
  size_t i = 0;
  while (i < html.size()) {
    char c = html[i];
    if (c == '<') {
      if (html.compare(i, 4, "<!--") == 0) {
        size_t end = html.find("-->", i + 4);
        i = end == std::string_view::npos ? html.size() : end + 3;
        continue;
      }
      size_t end = html.find('>', i);
      if (end == std::string_view::npos) break;
      std::string_view tag = html.substr(i + 1, end - i - 1);
      i = end + 1;
      bool closing = tag.starts_with("/");
      if (closing) tag.remove_prefix(1);
      std::string name;
      for (char t : tag) {
        if (!isAlnumASCII(static_cast<unsigned char>(t))) break;
        name += static_cast<char>(t >= 'A' && t <= 'Z' ? t + 32 : t);
      }
      if (!closing && tagIs(name, {"script", "style", "head", "title", "template", "noscript"})) {
        // Skip to the matching end tag, compared without case.
        std::string close = "</" + name;
        size_t j = i;
        for (;;) {
          j = html.find("</", j);
          if (j == std::string_view::npos) break;
          bool match = true;
          for (size_t k = 0; k < close.size() && match; ++k) {
            char h = j + k < html.size() ? html[j + k] : '\0';
            if (h >= 'A' && h <= 'Z') h = static_cast<char>(h + 32);
            match = h == close[k];
          }
          if (match) break;
          j += 2;
        }
        if (j == std::string_view::npos) {
          i = html.size();
        } else {
          size_t gt = html.find('>', j);
          i = gt == std::string_view::npos ? html.size() : gt + 1;
        }
        continue;
      }
      if (name == "br") {
        breakLine(true);
      } else if (tagIs(name, {"p", "div", "li", "tr", "h1", "h2", "h3", "h4", "h5", "h6", "ul", "ol", "table",
                       "blockquote", "pre", "hr", "dt", "dd", "section", "article", "header", "footer"})) {
        breakLine(false);
      } else if (tagIs(name, {"td", "th"})) {
        space = true;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
      space = true;
      ++i;
      continue;
    }
    if (space && !out.empty() && out.back() != '\n') out += ' ';
    space = false;
    if (c == '&') {
      size_t len = decodeEntity(html, i, out);
      if (len > 0) {
        i += len;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace

int MailDepth() {
  return mailDepth;
}
MailDepthGuard::MailDepthGuard() {
  ++mailDepth;
}
MailDepthGuard::~MailDepthGuard() {
  --mailDepth;
}

std::string MailHtmlText(std::string_view html) {
  // The HTML reader, when this program has one; else the plain reading.
  // The byte-order mark tells the reader the text is UTF-8 whatever its
  // <meta> tags say: the body was decoded already.
  std::string marked = "\xEF\xBB\xBF";
  marked += html;
  auto text = ConvertToText("body.html", marked);
  if (text) return std::move(*text);
  if (text.error().Is(ErrUnsupportedFormat())) return stripHtml(html);
  return "";
}

std::string RenderMail(const MailMessage& m) {
  std::string out;
  auto line = [&](std::string_view name, std::string_view value) {
    out += name;
    out += ':';
    if (!value.empty()) {
      out += ' ';
      // A header is one line whatever its value held.
      for (char c : value) out += (c == '\r' || c == '\n') ? ' ' : c;
    }
    out += '\n';
  };
  line("From", m.From);
  line("To", m.To);
  if (!m.Cc.empty()) line("Cc", m.Cc);
  line("Date", m.Date);
  line("Subject", m.Subject);
  out += '\n';

  bool has_plain = !TrimUnicodeSpace(m.Body).empty();
  if (has_plain) {
    out += m.Body;
  }
  if (!has_plain && !m.HtmlBody.empty()) {
    out += MailHtmlText(m.HtmlBody);
  } else if (!m.HtmlBody.empty()) {
    // Whether the HTML says something else is judged on its beginning, so
    // a large HTML twin of the plain body is not read whole for nothing.
    constexpr size_t kPreview = 64 * 1024;
    std::string_view html = m.HtmlBody;
    std::string_view head = html;
    if (html.size() > kPreview) {
      size_t cut = kPreview;
      while (cut > 0 && (static_cast<unsigned char>(html[cut]) & 0xC0) == 0x80) --cut;  // never inside a character
      head = html.substr(0, cut);
    }
    std::string preview = MailHtmlText(head);
    if (!mostlyWithin(preview, m.Body)) {
      out += "\n\n";
      out += head.size() < html.size() ? MailHtmlText(html) : preview;
    }
  }

  if (m.Attachments.empty()) return out;
  out += "\n\n附件：";
  for (size_t i = 0; i < m.Attachments.size(); ++i) {
    if (i > 0) out += "、";
    out += m.Attachments[i].Name;
  }
  out += '\n';
  if (MailDepth() >= kMailAttachmentDepthLimit) return out;
  MailDepthGuard guard;
  for (const MailAttachment& a : m.Attachments) {
    std::string text;
    if (a.Text) {
      text = *a.Text;
    } else {
      if (!IsSupportedDocument(a.Name)) continue;
      auto converted = ConvertToText(a.Name, a.Bytes);
      if (!converted) continue;
      text = std::move(*converted);
    }
    if (TrimUnicodeSpace(text).empty()) continue;
    out += "\n## 附件：";
    out += a.Name;
    out += "\n\n";
    out += text;
    out += '\n';
  }
  return out;
}

}  // namespace collector
