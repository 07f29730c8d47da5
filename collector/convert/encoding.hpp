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

}  // namespace collector
