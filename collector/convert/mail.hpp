// E-mail: Internet messages (.eml) and Outlook messages (.msg) become one
// text of the same shape:
//
//   From: …
//   To: …
//   Cc: …            (only when the message has one)
//   Date: …
//   Subject: …
//
//   the plain-text body (or the HTML body's text when there is no plain one)
//
//   附件：a.pdf、b.docx
//
//   ## 附件：a.pdf
//   the attachment's own text, for each attachment of a kind this program
//   reads, converted as a document of its own
//
// Attachments of attachments are converted down to kMailAttachmentDepthLimit
// messages deep; deeper ones are only listed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/base/error.hpp"

namespace collector {

// MIME parts nested deeper than this fail the message.
inline constexpr int kMimeDepthLimit = 32;
// Messages inside messages whose attachments are still converted.
inline constexpr int kMailAttachmentDepthLimit = 3;
// Attachments listed per message; the rest are left out.
inline constexpr size_t kMailAttachmentLimit = 1000;

base::Result<std::string> ExtractEML(std::string_view bytes);
// Fails when the bytes are no compound file.
base::Result<std::string> ExtractMSG(std::string_view bytes);

// One message as both readers see it; every text is UTF-8.
struct MailAttachment {
  std::string Name;
  std::string Bytes;
  // Text read already (a message embedded in a message); when set, Bytes
  // are not converted.
  std::optional<std::string> Text;
};
struct MailMessage {
  std::string From, To, Cc, Date, Subject;
  std::string Body;      // plain text
  std::string HtmlBody;  // HTML, UTF-8
  std::vector<MailAttachment> Attachments;
};

// The message in the shape above. The HTML body is read when there is no
// plain body, and also when its words are mostly not in the plain one
// (alternatives that say different things).
std::string RenderMail(const MailMessage& message);

// How many messages deep the message being rendered on this thread lies
// (0 for a document of its own): attachments are converted only below
// kMailAttachmentDepthLimit.
int MailDepth();
// Marks the thread one message deeper for its lifetime.
class MailDepthGuard {
 public:
  MailDepthGuard();
  ~MailDepthGuard();
  MailDepthGuard(const MailDepthGuard&) = delete;
  MailDepthGuard& operator=(const MailDepthGuard&) = delete;
};

// The visible text of an HTML body (UTF-8).
std::string MailHtmlText(std::string_view html);

// A header value with its RFC 2047 encoded words decoded (adjacent words of
// one character set joined before decoding, so a character split between
// two words survives) and folding removed. Bytes outside encoded words that
// are not UTF-8 are read in `fallback_charset` (a label; "" to guess).
std::string DecodeHeaderValue(std::string_view value, std::string_view fallback_charset);

}  // namespace collector
