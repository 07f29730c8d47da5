#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "collector/base/sha256.hpp"
#include "collector/base/strfmt.hpp"
#include "collector/platform/fs.hpp"

namespace platform {
namespace {

base::ErrorKind kindOf(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return base::ErrorKind::NotExist;
    case EEXIST:
      return base::ErrorKind::Exist;
    case EACCES:
    case EPERM:
      return base::ErrorKind::Permission;
    default:
      return base::ErrorKind::Other;
  }
}

FileInfo infoOf(const struct stat& st) {
  FileInfo info;
  info.size = st.st_size;
  info.mtime_sec = st.st_mtim.tv_sec;
  info.mtime_nsec = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  info.mode = st.st_mode & 07777;
  info.is_dir = S_ISDIR(st.st_mode);
  info.is_regular = S_ISREG(st.st_mode);
  info.is_symlink = S_ISLNK(st.st_mode);
  return info;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

base::Status writeAll(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

int syncFd(int fd) {
#ifdef __APPLE__
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(fd);
}

}  // namespace

base::Error PathError(std::string_view op, const fs::path& path, int err) {
  return base::Error::New(base::Sprintf("%s %s: %s", op, path.string(), std::strerror(err)), kindOf(err));
}

base::Result<std::string> ReadFile(const fs::path& path, size_t spare_capacity) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(PathError("open", path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(PathError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(PathError("read", path, EISDIR));
  std::string out;
  out.reserve(static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + spare_capacity);
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

base::Status WriteFile(const fs::path& path, std::string_view data, unsigned mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return std::unexpected(PathError("open", path, errno));
  RETURN_IF_ERROR(writeAll(fd.get(), data, path));
  if (::close(fd.release()) != 0) return std::unexpected(PathError("close", path, errno));
  return {};
}

base::Status WriteFileAtomic(const fs::path& path, std::string_view data, unsigned mode,
                             std::string_view temp_prefix) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  RETURN_IF_ERROR(MkdirAll(dir));
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  fs::path tmp;
  Fd fd;
  for (int attempt = 0; attempt < 100 && fd.get() < 0; ++attempt) {
    tmp = dir / (std::string(temp_prefix) + std::to_string(rng() % 10000000000ULL) + ".tmp");
    fd = Fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0 && errno != EEXIST) return std::unexpected(PathError("open", tmp, errno));
  }
  if (fd.get() < 0) return std::unexpected(PathError("open", tmp, EEXIST));
  auto discard = [&](base::Error e) {
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  if (auto w = writeAll(fd.get(), data, tmp); !w) return discard(w.error());
  if (::fchmod(fd.get(), mode) != 0) return discard(PathError("chmod", tmp, errno));
  if (syncFd(fd.get()) != 0) return discard(PathError("sync", tmp, errno));
  if (::close(fd.release()) != 0) return discard(PathError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return std::unexpected(base::Error::New(
        base::Sprintf("rename %s %s: %s", tmp.string(), path.string(), std::strerror(errno)), kindOf(errno)));
  }
  // Make the rename itself durable; a failure here loses nothing already visible.
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) std::ignore = ::fsync(dfd.get());
  return {};
}

base::Status MkdirAll(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(PathError("mkdir", path, ENOTDIR));
  }
  fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path) RETURN_IF_ERROR(MkdirAll(parent));
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    return std::unexpected(PathError("mkdir", path, errno));
  }
  return {};
}

base::Status RemoveFile(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(PathError("remove", path, errno));
  return {};
}

base::Status TouchFile(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) return std::unexpected(PathError("open", path, errno));
  return {};
}

base::Result<FileInfo> Lstat(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(PathError("lstat", path, errno));
  return infoOf(st);
}

base::Result<FileInfo> Stat(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(PathError("stat", path, errno));
  return infoOf(st);
}

bool Exists(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

base::Result<fs::path> Absolute(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return base::Fail(base::Sprintf("abs %s: %s", path.string(), ec.message()));
  fs::path clean = abs.lexically_normal();
  std::string s = clean.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

base::Result<fs::path> HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home);
  if (struct passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return fs::path(pw->pw_dir);
  }
  return base::Fail("$HOME is not defined");
}

namespace {

class PosixWalkEntry : public WalkEntry {
 public:
  const std::string& Name() const override { return name; }
  const std::string& RelPath() const override { return rel; }
  bool IsDir() const override { return is_dir; }
  base::Result<FileInfo> Info() const override {
    struct stat st;
    int rc =
        rel.empty() ? ::lstat(root.c_str(), &st) : ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    if (rc != 0) {
      return std::unexpected(PathError("lstat", full(), errno));
    }
    return infoOf(st);
  }
  fs::path full() const { return rel.empty() ? root : root / rel; }

  fs::path root;
  std::string name;
  std::string rel;
  int dirfd = AT_FDCWD;
  bool is_dir = false;
};

struct DirItem {
  std::string name;
  unsigned char type;
};

base::Status walkDir(int dfd, PosixWalkEntry& entry,
                     const std::function<base::Result<WalkAction>(const WalkEntry&)>& visit) {
  DIR* dir = ::fdopendir(dfd);
  if (dir == nullptr) {
    int err = errno;
    ::close(dfd);
    return std::unexpected(PathError("open", entry.full(), err));
  }
  std::vector<DirItem> items;
  errno = 0;
  while (struct dirent* de = ::readdir(dir)) {
    if (de->d_name[0] == '.' && (de->d_name[1] == '\0' || (de->d_name[1] == '.' && de->d_name[2] == '\0'))) {
      continue;
    }
    items.push_back({de->d_name, de->d_type});
  }
  if (errno != 0) {
    int err = errno;
    ::closedir(dir);
    return std::unexpected(PathError("readdir", entry.full(), err));
  }
  std::sort(items.begin(), items.end(), [](const DirItem& a, const DirItem& b) { return a.name < b.name; });
  int fd = ::dirfd(dir);
  std::string base_rel = entry.rel;
  base::Status status;
  for (DirItem& item : items) {
    bool is_dir = item.type == DT_DIR;
    if (item.type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        entry.rel = base_rel.empty() ? item.name : base_rel + "/" + item.name;
        status = std::unexpected(PathError("lstat", entry.full(), errno));
        break;
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    entry.name = std::move(item.name);
    entry.rel = base_rel.empty() ? entry.name : base_rel + "/" + entry.name;
    entry.dirfd = fd;
    entry.is_dir = is_dir;
    auto action = visit(entry);
    if (!action) {
      status = std::unexpected(action.error());
      break;
    }
    if (is_dir && *action != WalkAction::SkipDir) {
      int child = ::openat(fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        status = std::unexpected(PathError("open", entry.full(), errno));
        break;
      }
      status = walkDir(child, entry, visit);
      if (!status) break;
    }
  }
  ::closedir(dir);
  entry.rel = base_rel;
  return status;
}

}  // namespace

base::Status Walk(const fs::path& root,
                  const std::function<base::Result<WalkAction>(const WalkEntry&)>& visit) {
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) return std::unexpected(PathError("lstat", root, errno));
  PosixWalkEntry entry;
  entry.root = root;
  entry.name = root.filename().string();
  entry.is_dir = S_ISDIR(st.st_mode);
  ASSIGN_OR_RETURN(WalkAction action, visit(entry));
  if (!entry.is_dir || action == WalkAction::SkipDir) return {};
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(PathError("open", root, errno));
  return walkDir(fd, entry, visit);
}

}  // namespace platform
