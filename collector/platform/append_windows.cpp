#include <windows.h>

#include <string>

#include "collector/base/strfmt.hpp"
#include "collector/platform/append.hpp"

namespace platform {

// Windows has no owner-only mode bits to give a new file; the user's profile
// folder is private already, so `mode` is not used here.
base::Status AppendFile(const std::filesystem::path& path, std::string_view data, unsigned /*mode*/) {
  HANDLE h = CreateFileW(path.wstring().c_str(), FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return base::Fail(
        base::Sprintf("open %s: error %d", Utf8FromPath(path), static_cast<int>(GetLastError())));
  }
  base::Status result;
  while (!data.empty()) {
    DWORD chunk = data.size() > 1u << 30 ? 1u << 30 : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!WriteFile(h, data.data(), chunk, &written, nullptr)) {
      result = base::Fail(
          base::Sprintf("write %s: error %d", Utf8FromPath(path), static_cast<int>(GetLastError())));
      break;
    }
    data.remove_prefix(written);
  }
  CloseHandle(h);
  return result;
}

}  // namespace platform
