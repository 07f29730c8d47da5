// Decoding of text documents saved in something other than UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace collector {

// UTF-16 with a byte-order mark, or bytes that are not UTF-8 but are Big5
// (code page 950) throughout, come back as UTF-8. Anything else, UTF-8
// included, gives nullopt and is taken as it stands.
std::optional<std::string> DecodeLegacyText(std::string_view bytes);

// The Windows code page a character-set label names: MIME and HTML labels
// ("big5", "x-big5", "gb2312", "Shift_JIS", "iso-2022-jp", "utf-8", ...) and
// "cp950"/"windows-1252" forms, case-insensitive, surrounding blanks and
// quotes ignored. 0 when the label is unknown. Labels that mail programs
// use for a wider table than they name read as that table: gb2312 as GBK
// (936), iso-8859-1 and us-ascii as windows-1252, big5 as code page 950.
unsigned CodePageOfCharset(std::string_view label);

// Bytes in `code_page` as UTF-8; never fails. Unmapped sequences become
// U+FFFD. UTF-8 (65001) and UTF-16 (1200, 1201) are read here; other code
// pages through the system's converter. A code page the system cannot
// convert (or 0, unknown) is read as UTF-8 when the bytes are UTF-8, else
// as DecodeLegacyText guesses, else with U+FFFD for each invalid byte.
std::string DecodeCodePage(std::string_view bytes, unsigned code_page);

// The same with the code page named by a label (see CodePageOfCharset).
std::string DecodeCharset(std::string_view bytes, std::string_view label);

}  // namespace collector
