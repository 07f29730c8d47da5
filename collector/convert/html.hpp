// Web pages (.html, .htm, .xhtml), e-book parts and mail bodies: the text a
// reader sees, through libxml2's forgiving HTML parser. The title comes
// first, headings as Markdown "#" lines, list items as "- " or "1. "
// lines, tables as pipe tables; scripts, styles, templates, the head
// (except its title) and elements marked hidden (the `hidden` attribute,
// style="display:none") are left out. The parser never reaches the
// network and expands no entity beyond HTML's own.
#pragma once

#include <string>
#include <string_view>

#include "collector/base/error.hpp"

namespace collector {

// The format reader for web pages. A page without text gives the empty
// text (ConvertToText then reports ErrNoText).
base::Result<std::string> ExtractHTML(std::string_view bytes);

struct HtmlOptions {
  // The character set a container names for the bytes (a mail part's
  // charset=, an HTTP header). A byte-order mark still wins over it; it
  // wins over the page's own <meta> label.
  std::string_view CharsetHint;
  // Write the page's <title> as a first "# " line.
  bool Title = true;
};

// Text of HTML bytes (a whole page or a bare fragment). The character set
// is, in order: the byte-order mark, the hint, the page's <meta charset>
// or http-equiv label (or an XML declaration's encoding), then UTF-8 when
// the bytes are valid UTF-8, else Big5 when they read as Big5, else
// windows-1252. Bytes that are valid UTF-8 with non-ASCII text are read as
// UTF-8 whatever the label says (a page re-saved without fixing its
// label); invalid sequences become U+FFFD. Never fails.
std::string HtmlToText(std::string_view bytes, const HtmlOptions& options = {});

// The bytes as UTF-8, by the character set rules above.
std::string DecodeHtmlBytes(std::string_view bytes, std::string_view charset_hint = {});

}  // namespace collector
