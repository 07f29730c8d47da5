#include <windows.h>

#include <algorithm>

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

namespace platform {

std::optional<std::string> DecodeCodePage(std::string_view bytes, unsigned code_page) {
  // Windows has no HKSCS table of its own; Big5 is its base.
  if (code_page == kCodePageBig5HKSCS) code_page = 950;
  if (!IsValidCodePage(code_page)) return std::nullopt;
  if (bytes.empty()) return std::string();
  std::wstring wide;
  // Converted in pieces: the conversion takes an int length.
  constexpr size_t kPiece = size_t{1} << 28;
  for (size_t off = 0; off < bytes.size();) {
    size_t len = std::min(kPiece, bytes.size() - off);
    // Stateless code pages may not be cut inside a character: stop the
    // piece after a byte below 0x80, which is never a lead byte.
    if (off + len < bytes.size()) {
      while (len > 1 && static_cast<unsigned char>(bytes[off + len - 1]) >= 0x80) --len;
    }
    const int in_size = static_cast<int>(len);
    // Without MB_ERR_INVALID_CHARS a sequence the code page does not map
    // becomes its default character instead of failing the whole text.
    int n = MultiByteToWideChar(code_page, 0, bytes.data() + off, in_size, nullptr, 0);
    if (n <= 0) return std::nullopt;
    size_t at = wide.size();
    wide.resize(at + static_cast<size_t>(n));
    MultiByteToWideChar(code_page, 0, bytes.data() + off, in_size, wide.data() + at, n);
    off += len;
  }
  std::string out;
  for (size_t off = 0; off < wide.size();) {
    size_t len = std::min(kPiece, wide.size() - off);
    // Never split a surrogate pair between two pieces.
    if (off + len < wide.size() && wide[off + len - 1] >= 0xD800 && wide[off + len - 1] < 0xDC00) --len;
    const int n = static_cast<int>(len);
    int m = WideCharToMultiByte(CP_UTF8, 0, wide.data() + off, n, nullptr, 0, nullptr, nullptr);
    size_t at = out.size();
    out.resize(at + static_cast<size_t>(m));
    WideCharToMultiByte(CP_UTF8, 0, wide.data() + off, n, out.data() + at, m, nullptr, nullptr);
    off += len;
  }
  return out;
}

}  // namespace platform
