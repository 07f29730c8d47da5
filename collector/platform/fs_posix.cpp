/*
 * Reads, writes, replaces and walks files through POSIX calls, turning their failures into errors
 * with a path and a kind. The whole-file reads check the type on the opened descriptor, not on the
 * name, and then share one read loop. Atomic replacement finishes and flushes a file beside the
 * target before the rename shows it to readers. The walk recurses over a stack of directory levels
 * and hands one reused entry object to the callback, visiting a directory before opening it.
 */
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "collector/base/sha256.hpp"
#include "collector/base/strfmt.hpp"
#include "collector/platform/fs.hpp"
#include "collector/platform/memory.hpp"
#include "collector/platform/stat_posix.hpp"

namespace platform {
namespace {

// ENOTDIR counts as NotExist because a path such as "file/x", going through something that is no
// directory, names nothing. Codes without a case, such as EISDIR or ENOSPC, become Other.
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

// Owns a descriptor and closes it at the end of the scope, so early returns leak nothing; -1 means
// none. It cannot be copied, as two owners would close the same number twice.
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
    fd_ = other.Release();
    return *this;
  }
  int Get() const { return fd_; }
  // Gives up ownership: the destructor then closes nothing, and the caller must.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Loops because write may take less than it was given. An interrupted call that returns -1 wrote
// nothing, so it is repeated with the same data. Empty data succeeds without a call.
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
  // On macOS fsync may leave data in the drive's own cache; F_FULLFSYNC asks the drive to write it
  // out. File systems that refuse it fall back to fsync.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(fd);
}

}  // namespace

// The code is a parameter, not read from errno here, so callers can save it before a close, or
// pass one that no call set, as ReadFile does with EISDIR.
base::Error PathError(std::string_view op, const fs::path& path, int err) {
  return base::Error::New(base::Sprintf("%s %s: %s", op, path.string(), std::strerror(err)), kindOf(err));
}

namespace {

// Reads an open file to its end; more than `max_size` bytes (the file grew
// since its size was looked at) is the caller's `too_large` error.
template <typename TooLarge>
base::Result<std::string> readToEnd(int fd, const fs::path& path, off_t size_hint, size_t spare_capacity,
                                    int64_t max_size, const TooLarge& too_large) {
  std::string out;
  // The size is a hint, and a negative one counts as 0. Reserving the spare bytes now means a
  // parser's padding needs no second allocation when the file has the expected size.
  out.reserve(static_cast<size_t>(std::max<off_t>(size_hint, 0)) + spare_capacity);
  PreferHugePages(out.data(), out.capacity());
  // Read straight into the string, one copy from the kernel; once it is
  // full, a small probe finds the end (or that the file grew).
  int error = 0;
  for (;;) {
    const size_t at = out.size();
    ssize_t n = 0;
    if (at < out.capacity()) {
      // Offers the whole capacity to read without filling it with zeros first. The value returned
      // becomes the string's length, so a failed or interrupted read keeps the `at` bytes already
      // there. The error leaves through `n` and `error`, because the callback must return a
      // length.
      out.resize_and_overwrite(out.capacity(), [&](char* data, size_t room) {
        n = ::read(fd, data + at, room - at);
        if (n < 0) error = errno;
        return at + static_cast<size_t>(std::max<ssize_t>(n, 0));
      });
    } else {
      // Keeps the string from being enlarged just to learn that the file has ended. With a
      // capacity of 100 and a file of 100 bytes, the first read fills the string and the second,
      // into the probe, returns 0. If the file grew, the probe's bytes are appended and the string
      // grows.
      char probe[1 << 12];
      n = ::read(fd, probe, sizeof probe);
      if (n < 0) error = errno;
      if (n > 0) out.append(probe, static_cast<size_t>(n));
    }
    if (n < 0) {
      if (error == EINTR) continue;
      return std::unexpected(PathError("read", path, error));
    }
    if (n == 0) break;
    // Checked after each read, so a growing file is stopped soon after it passes the limit;
    // exactly `max_size` bytes are still accepted.
    if (static_cast<int64_t>(out.size()) > max_size) return too_large();
  }
  return out;
}

}  // namespace

base::Result<std::string> ReadFile(const fs::path& path, size_t spare_capacity) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return std::unexpected(PathError("open", path, errno));
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return std::unexpected(PathError("stat", path, errno));
  // Opening a directory for reading succeeds on POSIX, so it is turned away here, before the read.
  if (S_ISDIR(st.st_mode)) return std::unexpected(PathError("read", path, EISDIR));
  // No string can be longer than this limit, so the callback is there just to fill the parameter.
  return readToEnd(fd.Get(), path, st.st_size, spare_capacity, std::numeric_limits<int64_t>::max(),
                   [] { return base::Result<std::string>(); });
}

base::Result<FileView> ViewFile(const fs::path& path, size_t padding) {
  FileView view;
  ASSIGN_OR_RETURN(view.owned_, ReadFile(path, padding));
  return view;
}

base::Result<std::string> ReadRegularFile(const fs::path& path, int64_t max_size, size_t spare_capacity) {
  // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer; the
  // type is then checked on what was opened, and the flag dropped.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.Get() < 0) return std::unexpected(PathError("open", path, errno));
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return std::unexpected(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(base::Sprintf("%s：不是一般檔案（FIFO、socket、裝置或資料夾），不讀", path.string()),
                      base::ErrorKind::Permission);
  }
  // Used for the size seen before reading and again by readToEnd for a file that grows during the
  // read.
  auto tooLarge = [&] {
    return base::Fail(base::Sprintf("%s：檔案超過上限 %d 位元組，不讀", path.string(), max_size));
  };
  if (st.st_size > max_size) return tooLarge();
  // The current flags are fetched first so that O_NONBLOCK alone is cleared.
  const int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags >= 0) std::ignore = ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);
  return readToEnd(fd.Get(), path, st.st_size, spare_capacity, max_size, tooLarge);
}

base::Status WriteFile(const fs::path& path, std::string_view data, unsigned mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.Get() < 0) return std::unexpected(PathError("open", path, errno));
  RETURN_IF_ERROR(writeAll(fd.Get(), data, path));
  // Closed by hand because some file systems report a delayed write error only at close, and the
  // destructor would drop it. Release comes first, so the descriptor is not closed twice even when
  // close fails.
  if (::close(fd.Release()) != 0) return std::unexpected(PathError("close", path, errno));
  return {};
}

// The order carries the guarantee: contents, mode, sync and close come before the rename. Renaming
// before the sync could leave the new name on an incomplete file after a power loss. A missing
// parent directory is created first.
base::Status WriteFileAtomic(const fs::path& path, std::string_view data, unsigned mode,
                             std::string_view temp_prefix) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  RETURN_IF_ERROR(MkdirAll(dir));
  // One generator per thread, so concurrent writers need no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  fs::path tmp;
  Fd fd;
  for (int attempt = 0; attempt < 100 && fd.Get() < 0; ++attempt) {
    tmp = dir / (std::string(temp_prefix) + std::to_string(rng() % 10000000000ULL) + ".tmp");
    // O_EXCL refuses a name that exists, even a link, so no other file is overwritten. Mode 0600
    // keeps the contents from other users until the final mode is set.
    fd = Fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    // Just a taken name is worth another number; other failures would repeat, so they end the
    // attempts.
    if (fd.Get() < 0 && errno != EEXIST) return std::unexpected(PathError("open", tmp, errno));
  }
  if (fd.Get() < 0) return std::unexpected(PathError("open", tmp, EEXIST));
  // The caller builds the error before this runs, so unlink cannot disturb the errno it reports.
  auto discard = [&](base::Error e) {
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  if (auto w = writeAll(fd.Get(), data, tmp); !w) return discard(w.error());
  // Unlike the mode given to open, fchmod's is not cut down by the umask.
  if (::fchmod(fd.Get(), mode) != 0) return discard(PathError("chmod", tmp, errno));
  if (syncFd(fd.Get()) != 0) return discard(PathError("sync", tmp, errno));
  if (::close(fd.Release()) != 0) return discard(PathError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return std::unexpected(base::Error::New(
        base::Sprintf("rename %s %s: %s", tmp.string(), path.string(), std::strerror(errno)), kindOf(errno)));
  }
  // Make the rename itself durable; a failure here loses nothing already visible.
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.Get() >= 0) std::ignore = ::fsync(dfd.Get());
  return {};
}

// Works from the deepest path upwards: for "/a/b/c" with just "/a" present, the calls for c and b
// recurse, the one for "/a" returns at once, then b and c are made. A link to a directory counts
// as one, since stat follows it.
base::Status MkdirAll(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(PathError("mkdir", path, ENOTDIR));
  }
  fs::path parent = path.parent_path();
  // The recursion ends at a relative path's first element, whose parent is empty, and at "/",
  // which is its own parent.
  if (!parent.empty() && parent != path) RETURN_IF_ERROR(MkdirAll(parent));
  // EEXIST is accepted because another process may create the directory between the stat and this
  // call.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    return std::unexpected(PathError("mkdir", path, errno));
  }
  return {};
}

// Removes a link itself, not its target; a missing file is an error of kind NotExist.
base::Status RemoveFile(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(PathError("remove", path, errno));
  return {};
}

base::Status TouchFile(const fs::path& path) {
  // Without O_TRUNC an existing file keeps its contents, and opening it does not change its
  // modification time.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (fd.Get() < 0) return std::unexpected(PathError("open", path, errno));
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

// False for a dangling link, and also when the lookup fails for another reason, such as a parent
// directory that may not be searched.
bool Exists(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Works on the text after adding the working directory: "/a/b/../c/" becomes "/a/c". Links are not
// resolved, so ".." removes the name before it even when that name is a link. The lone "/" keeps
// its slash.
base::Result<fs::path> Absolute(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return base::Fail(base::Sprintf("abs %s: %s", path.string(), ec.message()));
  fs::path clean = abs.lexically_normal();
  std::string s = clean.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

base::Result<fs::path> ResolveDir(const fs::path& path) {
  // Given a null buffer, realpath allocates the result, which is copied and then freed. Errors
  // name the path as the caller wrote it.
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::unexpected(PathError("realpath", path, errno));
  fs::path resolved(real);
  ::free(real);
  struct stat st;
  if (::stat(resolved.c_str(), &st) != 0) return std::unexpected(PathError("stat", path, errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(PathError("open", path, ENOTDIR));
  return resolved;
}

base::Result<fs::path> HomeDir() {
  // An empty HOME counts as unset and falls through to the user database.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home);
  if (struct passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return fs::path(pw->pw_dir);
  }
  return base::Fail("$HOME is not defined");
}

namespace {

// One object serves the whole walk and is overwritten for each entry, so a callback must copy what
// it wants to keep. Dirfd is borrowed from the level being walked and fits BaseName only during
// the visit.
class PosixWalkEntry : public WalkEntry {
 public:
  const std::string& Name() const override { return BaseName; }
  const std::string& RelPath() const override { return Rel; }
  bool IsDir() const override { return Directory; }
  base::Result<FileInfo> Info() const override {
    if (Failed) return std::unexpected(*Failed);
    struct stat st;
    // Looking the name up in its open directory avoids resolving the whole path again, so long
    // paths and renamed parents do no harm. The root has no such directory and goes by its path.
    int rc = Rel.empty() ? ::lstat(Root.c_str(), &st)
                         : ::fstatat(Dirfd, BaseName.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    if (rc != 0) {
      return std::unexpected(PathError("lstat", Full(), errno));
    }
    return FileInfoOfStat(st);
  }
  const base::Error* Failure() const override { return Failed ? &*Failed : nullptr; }
  fs::path Full() const { return Rel.empty() ? Root : Root / Rel; }

  fs::path Root;
  std::string BaseName;
  std::string Rel;
  int Dirfd = AT_FDCWD;
  bool Directory = false;
  std::optional<base::Error> Failed;
};

struct DirItem {
  std::string Name;
  unsigned char Type;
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

// Holds the state of one walk: the callback by reference, the shared entry, and the levels from
// the root down to the current directory. The destructor closes what is still open when an error
// ends the walk early.
class Walker {
 public:
  using Visit = std::function<base::Result<WalkAction>(const WalkEntry&)>;
  Walker(const fs::path& root, const Visit& visit) : visit_(visit) { entry_.Root = root; }
  ~Walker() {
    for (Level& l : levels_)
      if (l.Fd >= 0) ::close(l.Fd);
  }

  base::Status Run() {
    const fs::path& root = entry_.Root;
    struct stat st;
    // lstat, so a root that is a link is not taken for a directory: it is visited and the walk
    // ends.
    if (::lstat(root.c_str(), &st) != 0) return std::unexpected(PathError("lstat", root, errno));
    entry_.BaseName = root.filename().string();
    entry_.Directory = S_ISDIR(st.st_mode);
    ASSIGN_OR_RETURN(WalkAction action, visit_(entry_));
    if (!entry_.Directory || action == WalkAction::SkipDir) return {};
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(PathError("open", root, errno));
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(PathError("stat", root, err));
    }
    // The root's name stays empty because level 0 is never closed during the walk and so never
    // reopened by name.
    levels_.push_back({fd, st.st_dev, st.st_ino, ""});
    return WalkLevel(0);
  }

 private:
  // One directory on the current path. Fd is -1 while it is closed; Name, relative to the level
  // above, is how to open it again, and Dev and Ino tell whether it is still the same one.
  struct Level {
    int Fd;
    dev_t Dev;
    ino_t Ino;
    std::string Name;
  };

  // Reports `rel` (a directory when `is_dir`) as an entry that could not be
  // read; the walk goes on unless the callback fails.
  base::Status ReportFailure(const std::string& name, const std::string& rel, bool is_dir,
                             base::Error error) {
    entry_.BaseName = name;
    entry_.Rel = rel;
    entry_.Directory = is_dir;
    entry_.Failed = std::move(error);
    auto action = visit_(entry_);
    // The entry is reused, so a failure left here would mark the next entries too.
    entry_.Failed.reset();
    if (!action) return std::unexpected(action.error());
    return {};
  }

  // Opens level `i` again from the deepest level still held, refusing links
  // and checking that it is still the same directory.
  base::Status Reopen(size_t i, const fs::path& path) {
    // Level 0 stays open, so the search ends. For level 40, with 33 to 40 closed, it stops at 32
    // and the loop below opens eight directories.
    size_t anchor = i;
    while (levels_[anchor].Fd < 0) --anchor;
    int fd = levels_[anchor].Fd;
    for (size_t k = anchor + 1; k <= i; ++k) {
      int next = ::openat(fd, levels_[k].Name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      int err = errno;
      // Closes the steps in between but not the anchor, which still belongs to its level. errno
      // was saved first, as close may change it.
      if (fd != levels_[anchor].Fd) ::close(fd);
      if (next < 0) return std::unexpected(PathError("open", path, err));
      fd = next;
    }
    struct stat st;
    // A directory moved away and replaced under the same name would pass the open; another device
    // or inode number shows it, and it is reported as gone.
    if (::fstat(fd, &st) != 0 || st.st_dev != levels_[i].Dev || st.st_ino != levels_[i].Ino) {
      ::close(fd);
      return std::unexpected(PathError("open", path, ENOENT));
    }
    levels_[i].Fd = fd;
    return {};
  }

  // Expects level `i` to be open and the shared entry to describe it. It lists and sorts the whole
  // directory first, then visits the entries and recurses, so no directory stream stays open
  // during callbacks.
  base::Status WalkLevel(size_t i) {
    // Copied because visits below overwrite the shared entry.
    const std::string base_rel = entry_.Rel;
    const std::string dir_name = entry_.BaseName;
    std::vector<DirItem> items;
    {
      // closedir closes the descriptor it was given, so the stream gets a duplicate and the level
      // keeps its own.
      int copy = ::dup(levels_[i].Fd);
      DIR* dir = copy < 0 ? nullptr : ::fdopendir(copy);
      int err = errno;
      if (dir == nullptr && copy >= 0) ::close(copy);
      if (dir != nullptr) {
        // readdir returns null both at the end and on an error; clearing errno first tells them
        // apart.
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
        base::Error e = PathError(dir == nullptr ? "open" : "readdir", entry_.Full(), err);
        if (i == 0) return std::unexpected(e);
        return ReportFailure(dir_name, base_rel, true, std::move(e));
      }
    }
    // Compares bytes as unsigned, whatever the locale: "B" comes before "a", and UTF-8 names
    // outside ASCII after both.
    std::sort(items.begin(), items.end(), [](const DirItem& a, const DirItem& b) { return a.Name < b.Name; });
    for (DirItem& item : items) {
      std::string rel = base_rel.empty() ? item.Name : base_rel + "/" + item.Name;
      if (levels_[i].Fd < 0) {
        // Resuming after a subdirectory at a level beyond the held ones.
        if (auto back = Reopen(i, entry_.Root / base_rel); !back) {
          return ReportFailure(dir_name, base_rel, true, back.error());
        }
      }
      const int fd = levels_[i].Fd;
      bool is_dir = item.Type == DT_DIR;
      // Some file systems do not give the type with the name; only then is a stat paid for. A link
      // is not followed, so it never counts as a directory.
      if (item.Type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(fd, item.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          RETURN_IF_ERROR(ReportFailure(item.Name, rel, false, PathError("lstat", entry_.Root / rel, errno)));
          continue;
        }
        is_dir = S_ISDIR(st.st_mode);
      }
      // The name and path are moved out here; from now on the shared entry holds them.
      entry_.BaseName = std::move(item.Name);
      entry_.Rel = std::move(rel);
      entry_.Dirfd = fd;
      entry_.Directory = is_dir;
      ASSIGN_OR_RETURN(WalkAction action, visit_(entry_));
      if (!is_dir || action == WalkAction::SkipDir) continue;
      // At level 1023 a subdirectory is still visited, then reported as failed instead of entered.
      if (i + 1 >= kMaxDepth) {
        RETURN_IF_ERROR(ReportFailure(entry_.BaseName, entry_.Rel, true,
                                      base::Error::New(base::Sprintf("%s：資料夾超過 %d 層，不再深入",
                                                                     entry_.Full().string(), kMaxDepth))));
        continue;
      }
      // O_NOFOLLOW covers a directory swapped for a link since it was listed: the open fails and
      // is reported.
      int child = ::openat(fd, entry_.BaseName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      struct stat st;
      if (child < 0 || ::fstat(child, &st) != 0) {
        int err = errno;
        if (child >= 0) ::close(child);
        RETURN_IF_ERROR(
            ReportFailure(entry_.BaseName, entry_.Rel, true, PathError("open", entry_.Full(), err)));
        continue;
      }
      // This may move the levels in memory, so they are reached by index and no reference is kept
      // across it.
      levels_.push_back({child, st.st_dev, st.st_ino, entry_.BaseName});
      // Levels 0 to 32 stay open, 33 to 63 are closed, 64 stays open, and so on. The loop reopens
      // a closed one before its next entry.
      if (i >= kHeldLevels && i % kHeldLevels != 0) {
        ::close(levels_[i].Fd);
        levels_[i].Fd = -1;
      }
      base::Status status = WalkLevel(i + 1);
      // The child may already be closed, if it could not be reopened. It is removed before the
      // status is checked, so the stack matches this level again.
      if (levels_.back().Fd >= 0) ::close(levels_.back().Fd);
      levels_.pop_back();
      if (!status) return status;
    }
    entry_.Rel = base_rel;
    entry_.BaseName = dir_name;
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
