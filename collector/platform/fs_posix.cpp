#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "collector/base/sha256.hpp"
#include "collector/base/strfmt.hpp"
#include "collector/platform/fs.hpp"
#include "collector/platform/stat_posix.hpp"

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

FileView::FileView(FileView&& other) noexcept
    : owned_(std::move(other.owned_)),
      map_(std::exchange(other.map_, nullptr)),
      size_(other.size_),
      map_size_(other.map_size_) {}

FileView& FileView::operator=(FileView&& other) noexcept {
  if (this != &other) {
    if (map_) ::munmap(map_, map_size_);
    owned_ = std::move(other.owned_);
    map_ = std::exchange(other.map_, nullptr);
    size_ = other.size_;
    map_size_ = other.map_size_;
  }
  return *this;
}

FileView::~FileView() {
  if (map_) ::munmap(map_, map_size_);
}

base::Result<FileView> ViewFile(const fs::path& path, size_t padding) {
  FileView view;
  {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() >= 0) {
      struct stat st;
      const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
      if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        // The padding must lie in the last page, which the system fills
        // with zeros past the end; a page beyond the file could not be read.
        const auto n = static_cast<size_t>(st.st_size);
        const size_t tail = n % page;
        if (tail != 0 && page - tail >= padding) {
          void* p = ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
          if (p != MAP_FAILED) {
            view.map_ = p;
            view.size_ = n;
            view.map_size_ = n;
            return view;
          }
        }
      }
    }
  }
  ASSIGN_OR_RETURN(view.owned_, ReadFile(path, padding));
  return view;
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
  return FileInfoOfStat(st);
}

base::Result<FileInfo> Stat(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(PathError("stat", path, errno));
  return FileInfoOfStat(st);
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
    if (failure) return std::unexpected(*failure);
    struct stat st;
    int rc =
        rel.empty() ? ::lstat(root.c_str(), &st) : ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    if (rc != 0) {
      return std::unexpected(PathError("lstat", full(), errno));
    }
    return FileInfoOfStat(st);
  }
  const base::Error* Failure() const override { return failure ? &*failure : nullptr; }
  fs::path full() const { return rel.empty() ? root : root / rel; }

  fs::path root;
  std::string name;
  std::string rel;
  int dirfd = AT_FDCWD;
  bool is_dir = false;
  std::optional<base::Error> failure;
};

struct DirItem {
  std::string name;
  unsigned char type;
};

// The first kHeldLevels levels, and every kHeldLevels-th one below them,
// keep their directory open while a subdirectory is walked; the others close
// it and open it again, element by element from the deepest held level,
// when they resume. So a walk holds at most kHeldLevels + kMaxDepth /
// kHeldLevels + 2 descriptors (66), whatever the tree (the default limit
// on macOS is 256 per process), and a resume opens at most kHeldLevels.
constexpr size_t kHeldLevels = 32;
// Levels walked at most. The walk recurses once per level; a tree nested
// deeper (anyone can make one, a level at a time) would otherwise exhaust
// the stack. Deeper directories are reported as failed entries.
constexpr size_t kMaxDepth = 1024;

class Walker {
 public:
  using Visit = std::function<base::Result<WalkAction>(const WalkEntry&)>;
  Walker(const fs::path& root, const Visit& visit) : visit_(visit) { entry_.root = root; }
  ~Walker() {
    for (Level& l : levels_)
      if (l.fd >= 0) ::close(l.fd);
  }

  base::Status Run() {
    const fs::path& root = entry_.root;
    struct stat st;
    if (::lstat(root.c_str(), &st) != 0) return std::unexpected(PathError("lstat", root, errno));
    entry_.name = root.filename().string();
    entry_.is_dir = S_ISDIR(st.st_mode);
    ASSIGN_OR_RETURN(WalkAction action, visit_(entry_));
    if (!entry_.is_dir || action == WalkAction::SkipDir) return {};
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(PathError("open", root, errno));
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(PathError("stat", root, err));
    }
    levels_.push_back({fd, st.st_dev, st.st_ino, ""});
    return walkLevel(0);
  }

 private:
  struct Level {
    int fd;
    dev_t dev;
    ino_t ino;
    std::string name;
  };

  // Reports `rel` (a directory when `is_dir`) as an entry that could not be
  // read; the walk goes on unless the callback fails.
  base::Status reportFailure(const std::string& name, const std::string& rel, bool is_dir,
                             base::Error error) {
    entry_.name = name;
    entry_.rel = rel;
    entry_.is_dir = is_dir;
    entry_.failure = std::move(error);
    auto action = visit_(entry_);
    entry_.failure.reset();
    if (!action) return std::unexpected(action.error());
    return {};
  }

  // Opens level `i` again from the deepest level still held, refusing links
  // and checking that it is still the same directory.
  base::Status reopen(size_t i, const fs::path& path) {
    size_t anchor = i;
    while (levels_[anchor].fd < 0) --anchor;
    int fd = levels_[anchor].fd;
    for (size_t k = anchor + 1; k <= i; ++k) {
      int next = ::openat(fd, levels_[k].name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      int err = errno;
      if (fd != levels_[anchor].fd) ::close(fd);
      if (next < 0) return std::unexpected(PathError("open", path, err));
      fd = next;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_dev != levels_[i].dev || st.st_ino != levels_[i].ino) {
      ::close(fd);
      return std::unexpected(PathError("open", path, ENOENT));
    }
    levels_[i].fd = fd;
    return {};
  }

  base::Status walkLevel(size_t i) {
    const std::string base_rel = entry_.rel;
    const std::string dir_name = entry_.name;
    std::vector<DirItem> items;
    {
      int copy = ::dup(levels_[i].fd);
      DIR* dir = copy < 0 ? nullptr : ::fdopendir(copy);
      int err = errno;
      if (dir == nullptr && copy >= 0) ::close(copy);
      if (dir != nullptr) {
        errno = 0;
        while (struct dirent* de = ::readdir(dir)) {
          if (de->d_name[0] == '.' &&
              (de->d_name[1] == '\0' || (de->d_name[1] == '.' && de->d_name[2] == '\0'))) {
            continue;
          }
          items.push_back({de->d_name, de->d_type});
        }
        err = errno;
        ::closedir(dir);
      }
      if (dir == nullptr || err != 0) {
        // A directory that cannot be listed (wholly) is one failed entry;
        // only the root's failure stops the walk.
        base::Error e = PathError(dir == nullptr ? "open" : "readdir", entry_.full(), err);
        if (i == 0) return std::unexpected(e);
        return reportFailure(dir_name, base_rel, true, std::move(e));
      }
    }
    std::sort(items.begin(), items.end(), [](const DirItem& a, const DirItem& b) { return a.name < b.name; });
    for (DirItem& item : items) {
      std::string rel = base_rel.empty() ? item.name : base_rel + "/" + item.name;
      if (levels_[i].fd < 0) {
        // Resuming after a subdirectory at a level beyond the held ones.
        if (auto back = reopen(i, entry_.root / base_rel); !back) {
          return reportFailure(dir_name, base_rel, true, back.error());
        }
      }
      const int fd = levels_[i].fd;
      bool is_dir = item.type == DT_DIR;
      if (item.type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(fd, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          RETURN_IF_ERROR(reportFailure(item.name, rel, false, PathError("lstat", entry_.root / rel, errno)));
          continue;
        }
        is_dir = S_ISDIR(st.st_mode);
      }
      entry_.name = std::move(item.name);
      entry_.rel = std::move(rel);
      entry_.dirfd = fd;
      entry_.is_dir = is_dir;
      ASSIGN_OR_RETURN(WalkAction action, visit_(entry_));
      if (!is_dir || action == WalkAction::SkipDir) continue;
      if (i + 1 >= kMaxDepth) {
        RETURN_IF_ERROR(reportFailure(entry_.name, entry_.rel, true,
                                      base::Error::New(base::Sprintf("%s：資料夾超過 %d 層，不再深入",
                                                                     entry_.full().string(), kMaxDepth))));
        continue;
      }
      int child = ::openat(fd, entry_.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      struct stat st;
      if (child < 0 || ::fstat(child, &st) != 0) {
        int err = errno;
        if (child >= 0) ::close(child);
        RETURN_IF_ERROR(reportFailure(entry_.name, entry_.rel, true, PathError("open", entry_.full(), err)));
        continue;
      }
      levels_.push_back({child, st.st_dev, st.st_ino, entry_.name});
      if (i >= kHeldLevels && i % kHeldLevels != 0) {
        ::close(levels_[i].fd);
        levels_[i].fd = -1;
      }
      base::Status status = walkLevel(i + 1);
      if (levels_.back().fd >= 0) ::close(levels_.back().fd);
      levels_.pop_back();
      if (!status) return status;
    }
    entry_.rel = base_rel;
    entry_.name = dir_name;
    return {};
  }

  const Visit& visit_;
  PosixWalkEntry entry_;
  std::vector<Level> levels_;
};

}  // namespace

base::Status Walk(const fs::path& root,
                  const std::function<base::Result<WalkAction>(const WalkEntry&)>& visit) {
  return Walker(root, visit).Run();
}

}  // namespace platform
