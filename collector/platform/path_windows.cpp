#include <windows.h>

#include <algorithm>

#include "collector/platform/path.hpp"

namespace platform {

// The conversions are done here rather than by path::u8string(), which
// throws on a name that is not valid UTF-16; MultiByteToWideChar and
// WideCharToMultiByte put U+FFFD in place of what they cannot convert.
std::filesystem::path PathFromUtf8(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return std::filesystem::path(std::move(wide));
}

std::string Utf8FromPath(const std::filesystem::path& path) {
  const std::wstring& wide = path.native();
  if (wide.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::string SlashedUtf8FromPath(const std::filesystem::path& path) {
  std::string out = Utf8FromPath(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool FileNamesIgnoreCase() {
  return true;
}

}  // namespace platform
