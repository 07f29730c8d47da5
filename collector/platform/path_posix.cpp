#include "collector/platform/path.hpp"

namespace platform {

// POSIX paths are byte strings and the program's text is UTF-8: no conversion.
std::filesystem::path PathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(std::string(utf8));
}

std::string Utf8FromPath(const std::filesystem::path& path) {
  return path.native();
}

std::string SlashedUtf8FromPath(const std::filesystem::path& path) {
  return path.native();
}

bool FileNamesIgnoreCase() {
#if defined(__APPLE__)
  return true;  // APFS and HFS+ as formatted by default
#else
  return false;
#endif
}

}  // namespace platform
