// Small helpers shared by the Windows tests.
#pragma once

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <vector>

#include <filesystem>
#include <string>

#include "collector/platform/path.hpp"

namespace wintest {

namespace fs = std::filesystem;

// A fresh directory under the temporary folder, with a Chinese name so that
// every test goes through the wide API; removed afterwards.
class TempDir {
 public:
  TempDir() {
    static int counter = 0;
    path_ =
        fs::temp_directory_path() / platform::PathFromUtf8("測試-" + std::to_string(GetCurrentProcessId()) +
                                                           "-" + std::to_string(++counter));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& utf8) const { return path_ / platform::PathFromUtf8(utf8); }

 private:
  fs::path path_;
};

// A junction (mount point) at `link` pointing at the directory `target`, as
// mklink /J makes it.
inline bool MakeJunction(const fs::path& link, const fs::path& target) {
  if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
  HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    RemoveDirectoryW(link.c_str());
    return false;
  }
  std::wstring substitute = L"\\??\\" + target.native();
  std::wstring print = target.native();
  std::vector<char> buf(8 + 8 + (substitute.size() + print.size() + 2) * sizeof(wchar_t));
  auto put16 = [&](size_t at, size_t v) { *reinterpret_cast<WORD*>(buf.data() + at) = static_cast<WORD>(v); };
  *reinterpret_cast<DWORD*>(buf.data()) = IO_REPARSE_TAG_MOUNT_POINT;
  put16(4, buf.size() - 8);                              // ReparseDataLength
  put16(8, 0);                                           // SubstituteNameOffset
  put16(10, substitute.size() * sizeof(wchar_t));        // SubstituteNameLength
  put16(12, (substitute.size() + 1) * sizeof(wchar_t));  // PrintNameOffset
  put16(14, print.size() * sizeof(wchar_t));             // PrintNameLength
  auto* names = reinterpret_cast<wchar_t*>(buf.data() + 16);
  std::copy(substitute.begin(), substitute.end(), names);
  std::copy(print.begin(), print.end(), names + substitute.size() + 1);
  DWORD returned = 0;
  BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr,
                            0, &returned, nullptr);
  CloseHandle(h);
  if (!ok) RemoveDirectoryW(link.c_str());
  return ok;
}

// A symbolic link at `link` to `target`; false unless one really stands
// there afterwards (Wine's CreateSymbolicLinkW reports success and makes
// nothing).
inline bool MakeSymlink(const fs::path& link, const fs::path& target, bool directory) {
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE | (directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) return false;
  DWORD attrs = GetFileAttributesW(link.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

inline std::string u8(const fs::path& p) {
  return platform::Utf8FromPath(p);
}

}  // namespace wintest
