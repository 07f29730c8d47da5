// Internet messages: header fields with encoded words, MIME parts with
// their transfer encodings and character sets.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <utility>
#include <vector>

#include "collector/base/strfmt.hpp"
#include "collector/base/strings.hpp"
#include "collector/base/utf8.hpp"
#include "collector/convert/encoding.hpp"
#include "collector/convert/mail.hpp"

namespace collector {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Base64 as mail programs write it: line breaks and stray characters are
// skipped, a missing tail is tolerated.
std::string decodeBase64(std::string_view in) {
  static constexpr auto kTable = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 26; ++i) {
      t['A' + i] = static_cast<int8_t>(i);
      t['a' + i] = static_cast<int8_t>(26 + i);
    }
    for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<int8_t>(52 + i);
    t['+'] = 62;
    t['/'] = 63;
    t['-'] = 62;  // the URL-safe alphabet, seen in the wild
    t['_'] = 63;
    return t;
  }();
  std::string out;
  out.reserve(in.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') {
      bits = 0;  // padding ends a group; what follows starts afresh
      acc = 0;
      continue;
    }
    int v = kTable[static_cast<unsigned char>(c)];
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// Quoted-printable; `header` also reads "_" as a space (encoded words).
std::string decodeQuotedPrintable(std::string_view in, bool header) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // Plain bytes up to the next escape go in one piece.
    size_t plain = header ? in.find_first_of("=_", i) : in.find('=', i);
    if (plain == std::string_view::npos) plain = in.size();
    if (plain > i) {
      out.append(in, i, plain - i);
      i = plain;
      if (i == in.size()) break;
    }
    char c = in[i];
    if (c == '=') {
      if (i + 2 < in.size() + 0 && hexDigit(in[i + 1]) >= 0 && hexDigit(in[i + 2]) >= 0) {
        out += static_cast<char>(hexDigit(in[i + 1]) * 16 + hexDigit(in[i + 2]));
        i += 2;
        continue;
      }
      // A soft line break: "=" with optional blanks before the line end.
      size_t j = i + 1;
      while (j < in.size() && (in[j] == ' ' || in[j] == '\t')) ++j;
      if (j < in.size() && in[j] == '\r') ++j;
      if (j < in.size() && in[j] == '\n') {
        i = j;
        continue;
      }
      if (j == in.size()) break;
      out += c;  // a lone "=" stays
      continue;
    }
    if (header && c == '_') {
      out += ' ';
      continue;
    }
    out += c;
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && base::IsSpaceASCII(s.front())) s.remove_prefix(1);
  while (!s.empty() && base::IsSpaceASCII(s.back())) s.remove_suffix(1);
  return s;
}

// One line of `text` from `pos` without its line end; pos moves past it.
std::string_view nextLine(std::string_view text, size_t& pos) {
  size_t lf = text.find('\n', pos);
  size_t end = lf == std::string_view::npos ? text.size() : lf;
  std::string_view line = text.substr(pos, end - pos);
  pos = lf == std::string_view::npos ? text.size() : lf + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool isFieldName(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  std::string_view name = line.substr(0, colon);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  if (name.empty()) return false;
  for (char c : name) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

struct Header {
  std::string Name;  // lower-cased
  std::string Value;
};

struct Entity {
  std::vector<Header> Headers;
  std::string_view Body;

  const std::string* Find(std::string_view name) const {
    for (const Header& h : Headers) {
      if (h.Name == name) return &h.Value;
    }
    return nullptr;
  }
};

// Splits a message or part into its header fields and its body.
Entity parseEntity(std::string_view data) {
  Entity e;
  size_t pos = 0;
  bool first = true;
  while (pos < data.size()) {
    size_t line_start = pos;
    std::string_view line = nextLine(data, pos);
    if (line.empty()) break;  // the blank line before the body
    if ((line[0] == ' ' || line[0] == '\t') && !e.Headers.empty()) {
      e.Headers.back().Value += line;  // folded: the line break goes, the blank stays
    } else if (isFieldName(line)) {
      size_t colon = line.find(':');
      std::string name = base::LowerASCII(trim(line.substr(0, colon)));
      e.Headers.push_back(Header{std::move(name), std::string(trim(line.substr(colon + 1)))});
    } else if (line.starts_with("=?") && !e.Headers.empty()) {
      // An encoded word at the start of a line continues the field before
      // it: some mail systems fold without the leading blank.
      e.Headers.back().Value += ' ';
      e.Headers.back().Value += line;
    } else if (first && line.starts_with("From ")) {
      // The envelope line of a message saved from a mailbox.
    } else {
      pos = line_start;  // no header: the body starts here
      break;
    }
    first = false;
    if (e.Headers.size() > 10000) break;
  }
  e.Body = data.substr(std::min(pos, data.size()));
  return e;
}

// A structured field's value and its parameters (RFC 2045, with the
// RFC 2231 continuations and character sets).
struct FieldValue {
  std::string Value;  // lower-cased: "text/plain", "attachment"
  std::vector<std::pair<std::string, std::string>> Params;

  std::string Param(std::string_view name) const {
    for (const auto& [k, v] : Params) {
      if (k == name) return v;
    }
    return "";
  }
};

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() + 0 && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

FieldValue parseFieldValue(std::string_view text) {
  FieldValue f;
  size_t semi = text.find(';');
  f.Value = base::LowerASCII(trim(text.substr(0, semi)));
  // Raw parameters, with RFC 2231 pieces ("name*0*", "name*1") gathered.
  struct Piece {
    std::string Name;
    int Index;
    bool Extended;
    std::string Value;
  };
  std::vector<Piece> pieces;
  size_t i = semi == std::string_view::npos ? text.size() : semi + 1;
  while (i < text.size() && pieces.size() < 256) {
    while (i < text.size() && (base::IsSpaceASCII(text[i]) || text[i] == ';')) ++i;
    size_t eq = text.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string name = base::LowerASCII(trim(text.substr(i, eq - i)));
    i = eq + 1;
    while (i < text.size() && base::IsSpaceASCII(text[i])) ++i;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value += text[i++];
      }
      ++i;
      while (i < text.size() && text[i] != ';') ++i;
    } else {
      size_t end = text.find(';', i);
      if (end == std::string_view::npos) end = text.size();
      value = std::string(trim(text.substr(i, end - i)));
      i = end;
    }
    Piece p{name, -1, false, std::move(value)};
    size_t star = p.Name.find('*');
    if (star != std::string::npos) {
      std::string rest = p.Name.substr(star + 1);
      p.Name.resize(star);
      if (!rest.empty() && rest.back() == '*') {
        p.Extended = true;
        rest.pop_back();
      } else if (rest.empty()) {
        p.Extended = true;
      }
      if (!rest.empty() && rest.size() <= 3 &&
          std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        p.Index = std::stoi(rest);
      }
    }
    pieces.push_back(std::move(p));
  }
  // Join the pieces of each name in index order; decode extended values
  // with the character set named in the first piece.
  std::vector<std::string> done;
  for (const Piece& first : pieces) {
    if (std::find(done.begin(), done.end(), first.Name) != done.end()) continue;
    done.push_back(first.Name);
    std::vector<const Piece*> parts;
    for (const Piece& p : pieces) {
      if (p.Name == first.Name) parts.push_back(&p);
    }
    std::stable_sort(parts.begin(), parts.end(),
                     [](const Piece* a, const Piece* b) { return a->Index < b->Index; });
    bool extended = false;
    std::string charset;
    std::string bytes;
    for (size_t k = 0; k < parts.size(); ++k) {
      const Piece& p = *parts[k];
      if (p.Extended) {
        std::string_view v = p.Value;
        if (k == 0) {
          size_t q1 = v.find('\'');
          size_t q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
          if (q2 != std::string_view::npos) {
            charset = std::string(v.substr(0, q1));
            v.remove_prefix(q2 + 1);
          }
        }
        extended = true;
        bytes += percentDecode(v);
      } else {
        bytes += p.Value;
      }
    }
    f.Params.emplace_back(first.Name, extended ? DecodeCharset(bytes, charset) : bytes);
  }
  return f;
}

// format=flowed (RFC 3676): lines ending in a blank continue on the next.
std::string unflow(std::string_view text, bool delsp) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    std::string_view line = nextLine(text, pos);
    if (line.starts_with(" ")) line.remove_prefix(1);  // space-stuffed
    bool soft = !line.empty() && line.back() == ' ' && line != "-- ";
    if (soft && delsp) line.remove_suffix(1);
    out += line;
    if (!soft) out += '\n';
  }
  return out;
}

// The character set an HTML body names in its <meta> tags, if any.
std::string metaCharset(std::string_view html) {
  std::string head = base::LowerASCII(html.substr(0, 4096));
  size_t at = head.find("charset=");
  if (at == std::string::npos) return "";
  size_t start = at + 8;
  while (start < head.size() && (head[start] == '"' || head[start] == '\'')) ++start;
  size_t end = start;
  while (end < head.size() &&
         (std::isalnum(static_cast<unsigned char>(head[end])) || head[end] == '-' || head[end] == '_'))
    ++end;
  return head.substr(start, end - start);
}

// A file name safe to print on one line.
std::string cleanName(std::string_view name) {
  std::string out;
  for (char c : trim(name)) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? ' ' : c;
  return out;
}

class MimeReader {
 public:
  explicit MimeReader(MailMessage& message) : message_(message) {}

  base::Status Walk(const Entity& e, int depth, bool in_digest) {
    if (depth > kMimeDepthLimit)
      return base::Fail(base::Sprintf("郵件的 MIME 結構太深（超過 %d 層）", kMimeDepthLimit));
    const std::string* ct_raw = e.Find("content-type");
    FieldValue ct = parseFieldValue(ct_raw != nullptr ? *ct_raw : "");
    if (ct.Value.empty() || ct.Value.find('/') == std::string::npos)
      ct.Value = in_digest ? "message/rfc822" : "text/plain";
    const std::string* cd_raw = e.Find("content-disposition");
    FieldValue cd = parseFieldValue(cd_raw != nullptr ? *cd_raw : "");

    if (ct.Value.starts_with("multipart/")) {
      std::string boundary = ct.Param("boundary");
      if (!boundary.empty()) return WalkMultipart(e.Body, boundary, ct.Value, depth);
      ct.Value = "text/plain";  // no boundary: read the body as it stands
    }

    std::string name = cd.Param("filename");
    if (name.empty()) name = ct.Param("name");
    name = cleanName(DecodeHeaderValue(name, ct.Param("charset")));
    bool attachment = cd.Value == "attachment";

    if (ct.Value == "message/rfc822" || ct.Value == "message/global") {
      std::string bytes = Decode(e);
      if (name.empty()) {
        Entity inner = parseEntity(bytes);
        const std::string* subject = inner.Find("subject");
        name = subject != nullptr ? cleanName(DecodeHeaderValue(*subject, "")) : "";
        if (name.empty()) name = "message";
        name += ".eml";
      }
      Attach(std::move(name), std::move(bytes));
      return base::Ok();
    }
    if ((ct.Value == "text/plain" || ct.Value == "text/html") && !attachment) {
      std::string bytes = Decode(e);
      std::string charset = ct.Param("charset");
      if (charset.empty() && ct.Value == "text/html") charset = metaCharset(bytes);
      std::string text = DecodeCharset(bytes, charset);
      if (ct.Value == "text/html") {
        Append(html_, text);
      } else {
        if (base::LowerASCII(ct.Param("format")) == "flowed")
          text = unflow(text, base::LowerASCII(ct.Param("delsp")) == "yes");
        Append(plain_, text);
      }
      return base::Ok();
    }
    if (attachment || !name.empty()) {
      if (name.empty()) name = "attachment";
      Attach(std::move(name), Decode(e));
    }
    return base::Ok();
  }

  std::string TakePlain() { return std::move(plain_); }
  std::string TakeHtml() { return std::move(html_); }

 private:
  base::Status WalkMultipart(std::string_view body, const std::string& boundary, const std::string& type,
                             int depth) {
    std::vector<std::string_view> parts = SplitParts(body, boundary);
    if (type == "multipart/alternative") {
      // One body in several forms: the first plain and the first HTML one.
      std::string plain, html;
      for (std::string_view part : parts) {
        MimeReader sub(message_);
        RETURN_IF_ERROR(sub.Walk(parseEntity(part), depth + 1, false));
        if (plain.empty()) plain = sub.TakePlain();
        if (html.empty()) html = sub.TakeHtml();
      }
      Append(plain_, plain);
      Append(html_, html);
      return base::Ok();
    }
    bool digest = type == "multipart/digest";
    bool related = type == "multipart/related";
    for (size_t i = 0; i < parts.size(); ++i) {
      Entity part = parseEntity(parts[i]);
      if (related && i > 0) {
        // Pictures and styles the first part shows inline: listed only
        // when sent as attachments.
        const std::string* cd_raw = part.Find("content-disposition");
        if (cd_raw == nullptr || parseFieldValue(*cd_raw).Value != "attachment") continue;
      }
      RETURN_IF_ERROR(Walk(part, depth + 1, digest));
    }
    return base::Ok();
  }

  // The parts between "--boundary" lines; preamble and epilogue dropped.
  static std::vector<std::string_view> SplitParts(std::string_view body, const std::string& boundary) {
    std::vector<std::string_view> parts;
    const std::string delimiter = "--" + boundary;
    size_t content_start = std::string_view::npos;  // after the last delimiter line
    size_t pos = 0;
    while (pos <= body.size()) {
      size_t at = body.find(delimiter, pos);
      if (at == std::string_view::npos) break;
      if (at != 0 && body[at - 1] != '\n') {
        pos = at + 1;
        continue;
      }
      size_t after = at + delimiter.size();
      bool close = body.compare(after, 2, "--") == 0;
      // The line break before a delimiter belongs to the delimiter.
      if (content_start != std::string_view::npos) {
        size_t end = at;
        if (end > content_start && body[end - 1] == '\n') --end;
        if (end > content_start && body[end - 1] == '\r') --end;
        parts.push_back(body.substr(content_start, end - content_start));
      }
      if (close) return parts;
      size_t lf = body.find('\n', after);
      if (lf == std::string_view::npos) return parts;
      content_start = lf + 1;
      pos = content_start;
    }
    // No closing delimiter: the last part runs to the end.
    if (content_start != std::string_view::npos && content_start <= body.size())
      parts.push_back(body.substr(content_start));
    return parts;
  }

  static std::string Decode(const Entity& e) {
    const std::string* cte = e.Find("content-transfer-encoding");
    std::string encoding = cte != nullptr ? base::LowerASCII(trim(*cte)) : "";
    if (encoding == "base64") return decodeBase64(e.Body);
    if (encoding == "quoted-printable") return decodeQuotedPrintable(e.Body, false);
    return std::string(e.Body);
  }

  static void Append(std::string& to, std::string_view text) {
    if (trim(text).empty()) return;
    if (!to.empty()) to += "\n\n";
    to += text;
  }

  void Attach(std::string name, std::string bytes) {
    if (message_.Attachments.size() >= kMailAttachmentLimit) return;
    message_.Attachments.push_back(MailAttachment{std::move(name), std::move(bytes)});
  }

  MailMessage& message_;
  std::string plain_;
  std::string html_;
};

// Decoded bytes of one encoded word, or false when `word` is none.
bool decodeWord(std::string_view word, std::string& charset, std::string& bytes) {
  // =?charset?B|Q?text?=
  if (!word.starts_with("=?") || !word.ends_with("?=") || word.size() < 8) return false;
  std::string_view inner = word.substr(2, word.size() - 4);
  size_t q1 = inner.find('?');
  if (q1 == std::string_view::npos || q1 + 2 >= inner.size() || inner[q1 + 2] != '?') return false;
  charset = std::string(inner.substr(0, q1));
  size_t star = charset.find('*');  // RFC 2231 language tag
  if (star != std::string::npos) charset.resize(star);
  char enc = inner[q1 + 1];
  std::string_view text = inner.substr(q1 + 3);
  if (enc == 'B' || enc == 'b') {
    bytes = decodeBase64(text);
  } else if (enc == 'Q' || enc == 'q') {
    bytes = decodeQuotedPrintable(text, true);
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::string DecodeHeaderValue(std::string_view value, std::string_view fallback_charset) {
  std::string out;
  std::string raw;         // bytes outside encoded words, not yet decoded
  std::string word_cs;     // character set of the pending encoded words
  std::string word_bytes;  // their decoded bytes
  std::string blanks;      // white space after an encoded word
  auto flushRaw = [&] {
    if (raw.empty()) return;
    out += base::IsValidUTF8(raw) ? raw : DecodeCharset(raw, fallback_charset);
    raw.clear();
  };
  auto flushWords = [&] {
    if (word_cs.empty() && word_bytes.empty()) return;
    out += DecodeCharset(word_bytes, word_cs);
    word_cs.clear();
    word_bytes.clear();
  };
  bool after_word = false;
  size_t i = 0;
  while (i < value.size()) {
    char c = value[i];
    if (c == '\r' || c == '\n') {
      ++i;  // folding
      continue;
    }
    if (c == '=' && i + 1 < value.size() && value[i + 1] == '?') {
      // Find the end "?=" after the charset and encoding fields, within
      // the length a word may have (so a run of "=?" costs no more than that).
      std::string_view window = value.substr(0, i + 1024);
      size_t q1 = window.find('?', i + 2);
      size_t q2 = q1 == std::string_view::npos ? q1 : window.find('?', q1 + 1);
      size_t end = q2 == std::string_view::npos ? q2 : window.find("?=", q2 + 1);
      std::string cs, bytes;
      if (end != std::string_view::npos && decodeWord(value.substr(i, end + 2 - i), cs, bytes)) {
        if (after_word && base::LowerASCII(cs) == base::LowerASCII(word_cs)) {
          word_bytes += bytes;  // the blanks between two encoded words go
        } else {
          flushWords();
          flushRaw();
          out += blanks;
          word_cs = cs;
          word_bytes = std::move(bytes);
        }
        blanks.clear();
        after_word = true;
        i = end + 2;
        continue;
      }
    }
    if (after_word && (c == ' ' || c == '\t')) {
      blanks += c;
      ++i;
      continue;
    }
    if (after_word) {
      flushWords();
      out += blanks;
      blanks.clear();
      after_word = false;
    }
    raw += c;
    ++i;
  }
  flushWords();
  flushRaw();
  return std::string(trim(out));
}

base::Result<std::string> ExtractEML(std::string_view bytes) {
  Entity top = parseEntity(bytes);
  const std::string* ct_raw = top.Find("content-type");
  std::string charset = ct_raw != nullptr ? parseFieldValue(*ct_raw).Param("charset") : "";
  MailMessage message;
  auto header = [&](std::string_view name) {
    const std::string* v = top.Find(name);
    return v == nullptr ? std::string() : DecodeHeaderValue(*v, charset);
  };
  message.From = header("from");
  message.To = header("to");
  message.Cc = header("cc");
  message.Date = header("date");
  message.Subject = header("subject");
  MimeReader reader(message);
  RETURN_IF_ERROR(reader.Walk(top, 0, false));
  message.Body = reader.TakePlain();
  message.HtmlBody = reader.TakeHtml();
  return RenderMail(message);
}

}  // namespace collector
