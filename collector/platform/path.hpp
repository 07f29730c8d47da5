// The one conversion between text and filesystem paths. Every path the
// program meets as text (config.json, command lines, JSON, messages) is
// UTF-8. std::filesystem's narrow strings are UTF-8 on POSIX but the ANSI
// code page on Windows, where a folder such as C:\Users\陳小明\文件 would not
// survive the trip; so nothing outside platform/ calls path::string() or
// builds a path from a narrow string: it uses these two (scripts/check-paths
// enforces it).
#pragma once

#include <concepts>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

namespace platform {

// UTF-8 text -> path. Bytes that are not UTF-8 become U+FFFD on Windows
// (POSIX paths are bytes and pass unchanged).
std::filesystem::path PathFromUtf8(std::string_view utf8);
// Path -> UTF-8 text, in the platform's own separators. A Windows name that
// is not valid UTF-16 (a lone surrogate) gives U+FFFD; nothing throws.
std::string Utf8FromPath(const std::filesystem::path& path);
// Path -> UTF-8 text with "/" separators on every system: keys that must
// not differ between systems (relative paths in manifests and events).
std::string SlashedUtf8FromPath(const std::filesystem::path& path);
// File names differ only by case name the same file (Windows, macOS).
bool FileNamesIgnoreCase();

// Narrow text where a path is expected: the functions of platform/ delete
// their overloads for it, so such a call is a compile error, not a silent
// trip through the ANSI code page.
template <class T>
concept NarrowText = std::is_convertible_v<const T&, std::string_view> &&
    !std::same_as<std::remove_cvref_t<T>, std::filesystem::path>;

}  // namespace platform
