// E-books (.epub): META-INF/container.xml names the package document, whose
// spine orders the book's parts; each part is read by the web-page reader
// and the book's title comes first as a "# " line. A package that cannot
// be found or read falls back to the archive's HTML members in archive
// order. Members are read under the ZIP reader's caps; a book whose parts
// are encrypted (DRM) fails with a message saying so.
#pragma once

#include <string>
#include <string_view>

#include "collector/base/error.hpp"

namespace collector {

base::Result<std::string> ExtractEPUB(std::string_view bytes);

// A spine entry's member path: `href` (percent-escapes decoded, any
// "#fragment" dropped) taken relative to the folder of `package_path`,
// with "." and ".." resolved. Empty when it climbs out of the archive.
std::string EpubMemberPath(std::string_view package_path, std::string_view href);

}  // namespace collector
