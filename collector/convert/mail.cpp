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
  // The byte-order mark tells the HTML reader the text is UTF-8 whatever
  // its <meta> tags say: the body was decoded already.
  std::string marked = "\xEF\xBB\xBF";
  marked += html;
  auto text = ConvertToText("body.html", marked);
  return text ? std::move(*text) : std::string();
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
      while (cut > 0 && (static_cast<unsigned char>(html[cut]) & 0xC0) == 0x80)
        --cut;  // never inside a character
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
