/*
 * Appends records durably and takes exclusive locks through Win32 handles, each owned and closed
 * by its object. An append writes in pieces and then flushes the file's buffers. A lock attempt
 * opens the file with full sharing and lets LockFileEx decide, so that a lock held elsewhere comes
 * back as an empty optional and other failures as errors.
 */
#include <windows.h>

#include "collector/base/strfmt.hpp"
#include "collector/platform/durable.hpp"
#include "collector/platform/path.hpp"

namespace platform {
namespace {

base::Error winError(const char* op, const std::filesystem::path& path) {
  return base::Error::New(
      base::Sprintf("%s %s: error %d", op, Utf8FromPath(path), static_cast<int>(GetLastError())));
}

class WinAppender final : public SyncedAppender {
 public:
  WinAppender(HANDLE h, std::filesystem::path path) : h_(h), path_(std::move(path)) {}
  ~WinAppender() override { CloseHandle(h_); }
  base::Status Append(std::string_view data) override {
    while (!data.empty()) {
      // WriteFile takes a 32-bit length, so 2.5 GiB goes as 1, 1 and 0.5 GiB.
      DWORD chunk = data.size() > 1u << 30 ? 1u << 30 : static_cast<DWORD>(data.size());
      DWORD written = 0;
      if (!WriteFile(h_, data.data(), chunk, &written, nullptr))
        return std::unexpected(winError("write", path_));
      data.remove_prefix(written);
    }
    if (!FlushFileBuffers(h_)) return std::unexpected(winError("sync", path_));
    return {};
  }

 private:
  HANDLE h_;
  std::filesystem::path path_;
};

class WinLock final : public FileLock {
 public:
  explicit WinLock(HANDLE h) : h_(h) {}
  ~WinLock() override { CloseHandle(h_); }

 private:
  HANDLE h_;
};

}  // namespace

// Windows has no owner-only mode bits; the profile folder is private already.
base::Result<std::unique_ptr<SyncedAppender>> SyncedAppender::Open(const std::filesystem::path& path,
                                                                   unsigned /*mode*/) {
  // Append access without general write access makes the system put each write at the end of the
  // file.
  HANDLE h = CreateFileW(path.wstring().c_str(), FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(winError("open", path));
  return std::make_unique<WinAppender>(h, path);
}

base::Result<std::optional<std::unique_ptr<FileLock>>> FileLock::TryAcquire(
    const std::filesystem::path& path) {
  // Sharing is left open so that a second process gets as far as LockFileEx instead of failing
  // here with a sharing violation.
  HANDLE h = CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(winError("open", path));
  // Zeroed, it names offset 0; the lock covers one byte there, which may lie past the end of an
  // empty file.
  OVERLAPPED at{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    DWORD err = GetLastError();
    CloseHandle(h);
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING)
      return std::optional<std::unique_ptr<FileLock>>();
    // CloseHandle may have changed the last error, and winError reads it from there.
    SetLastError(err);
    return std::unexpected(winError("lock", path));
  }
  return std::optional<std::unique_ptr<FileLock>>(std::make_unique<WinLock>(h));
}

}  // namespace platform
