// Text that came from outside (a model's answer, a service's version) made
// safe to store and show: no NUL, no terminal control sequences.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Drops C0 control characters (tab and line feed kept when `keep_lines`),
// DEL, C1 control characters (U+0080–U+009F) and whole ANSI escape
// sequences (ESC [ … final byte, ESC ] … BEL or ESC \, ESC with
// intermediates and a final byte, ESC with one following character).
// Other bytes, invalid UTF-8 included, are kept.
std::string StripControlChars(std::string_view text, bool keep_lines);

}  // namespace base
