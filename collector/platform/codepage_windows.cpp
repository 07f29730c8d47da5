#include <windows.h>

#include "collector/platform/codepage.hpp"

namespace platform {

std::optional<std::string> DecodeBig5(std::string_view bytes) {
  if (bytes.empty()) return std::string();
  const int in_size = static_cast<int>(bytes.size());
  // MB_ERR_INVALID_CHARS: an unmapped or cut-off sequence fails the whole
  // text instead of becoming a default character.
  int n = MultiByteToWideChar(950, MB_ERR_INVALID_CHARS, bytes.data(), in_size, nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(950, MB_ERR_INVALID_CHARS, bytes.data(), in_size, wide.data(), n);
  int m = WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(m), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, out.data(), m, nullptr, nullptr);
  return out;
}

}  // namespace platform
