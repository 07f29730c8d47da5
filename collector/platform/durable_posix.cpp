/*
 * Appends records durably and takes exclusive locks, each through one descriptor that its object
 * owns and closes. Opening decides whether the file is new before creating it, since just then its
 * directory needs a flush. An append returns success after both the write loop and the sync have
 * finished.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "collector/platform/durable.hpp"
#include "collector/platform/fs.hpp"

namespace platform {
namespace {

class PosixAppender final : public SyncedAppender {
 public:
  PosixAppender(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~PosixAppender() override { ::close(fd_); }
  base::Status Append(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(PathError("write", path_, errno));
      }
      // A write may take part of the data: of 10 bytes with 4 written, the next round sends the
      // other 6.
      data.remove_prefix(static_cast<size_t>(n));
    }
    // fdatasync flushes the data and the new file size but may leave out the times, which reading
    // back does not need.
    if (::fdatasync(fd_) != 0) return std::unexpected(PathError("sync", path_, errno));
    return {};
  }

 private:
  int fd_;
  std::filesystem::path path_;
};

class PosixLock final : public FileLock {
 public:
  explicit PosixLock(int fd) : fd_(fd) {}
  ~PosixLock() override { ::close(fd_); }  // closing drops the lock

 private:
  int fd_;
};

}  // namespace

base::Result<std::unique_ptr<SyncedAppender>> SyncedAppender::Open(const std::filesystem::path& path,
                                                                   unsigned mode) {
  // Asked before the open, because O_CREAT would make the answer always true.
  bool existed = Exists(path);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected(PathError("open", path, errno));
  if (!existed) {
    auto dir = path.parent_path();
    // A bare file name has an empty parent, which means the working directory.
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      std::ignore = ::fsync(dfd);
      ::close(dfd);
    }
  }
  return std::make_unique<PosixAppender>(fd, path);
}

base::Result<std::optional<std::unique_ptr<FileLock>>> FileLock::TryAcquire(
    const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(PathError("open", path, errno));
  // flock: tied to the open file, so a child that inherits no descriptor
  // (O_CLOEXEC) never keeps it, and the kernel releases it at death.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Saved because close may overwrite errno.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::optional<std::unique_ptr<FileLock>>();
    return std::unexpected(PathError("lock", path, err));
  }
  return std::optional<std::unique_ptr<FileLock>>(std::make_unique<PosixLock>(fd));
}

}  // namespace platform
