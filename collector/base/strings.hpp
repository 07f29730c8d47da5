// Small text helpers shared by the units (ASCII rules only: the texts they
// apply to are paths, keys, extensions and header values).
#pragma once

#include <string>
#include <string_view>

namespace base {

inline bool IsSpaceASCII(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The text without surrounding white space.
inline std::string TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpaceASCII(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpaceASCII(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Empty after trimming white space.
inline bool IsBlank(std::string_view s) {
  for (char c : s)
    if (!IsSpaceASCII(c)) return false;
  return true;
}

inline std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The extension of a "/"-separated path's last element, from its last "."
// on, lower-cased; empty when that element has no ".".
inline std::string LowerExtensionOf(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? "" : LowerASCII(name.substr(dot));
}

}  // namespace base
