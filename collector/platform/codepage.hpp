// Text in the legacy Traditional Chinese code page, through the system's
// own converter (iconv on POSIX, the code page tables on Windows).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Big5 (code page 950) bytes as UTF-8; nullopt when the bytes are not Big5
// throughout (a sequence the code page does not map, or a cut-off pair).
std::optional<std::string> DecodeBig5(std::string_view bytes);

}  // namespace platform
