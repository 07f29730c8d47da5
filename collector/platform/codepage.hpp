// Text in legacy code pages, through the system's own converter (iconv on
// POSIX, the code page tables on Windows).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Big5 (code page 950) bytes as UTF-8; nullopt when the bytes are not Big5
// throughout (a sequence the code page does not map, or a cut-off pair).
std::optional<std::string> DecodeBig5(std::string_view bytes);

// Code pages by their Windows numbers. 951 names Big5 with the Hong Kong
// supplement (HKSCS); where the system has no such table it reads as 950.
inline constexpr unsigned kCodePageBig5HKSCS = 951;

// Bytes in `code_page` as UTF-8, never failing on the bytes: a sequence the
// code page does not map becomes U+FFFD (on Windows, the code page's own
// default character) and decoding goes on after it. nullopt only when the
// system has no converter for the code page. Stateful code pages start
// each call in their initial state.
std::optional<std::string> DecodeCodePage(std::string_view bytes, unsigned code_page);

}  // namespace platform
