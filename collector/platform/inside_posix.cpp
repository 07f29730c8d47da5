/*
 * Reads, writes and removes regular files below a root by working relative to open directory
 * descriptors instead of full path names. openParent splits the relative path and walks down to
 * the directory of the last element; the public functions then examine, open, rename or unlink
 * that element through the descriptor, so a parent renamed in the meantime does not redirect them.
 * The joined path travels along for messages only. For reading, OpenRegularBelow hands its
 * descriptor to a RegularFile, which ReadRegularBelow drains under the size limit.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <utility>
#include <vector>

#include "collector/base/strfmt.hpp"
#include "collector/platform/inside.hpp"
#include "collector/platform/stat_posix.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Sole owner of a descriptor, with -1 meaning none, so that every early error return below closes
// what was opened. Declaring the moves rules out copies, which would close twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.Release();
    return *this;
  }
  int Get() const { return fd_; }
  // Gives the descriptor up without closing it: used to hand it to a RegularFile, and before an
  // explicit close whose result matters.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

base::Error linkRefused(const fs::path& path) {
  return base::Error::New(base::Sprintf("%s：是符號連結，不跟隨", path.string()),
                          base::ErrorKind::Permission);
}

base::Error notRegular(const fs::path& path) {
  return base::Error::New(
      base::Sprintf("%s：不是一般檔案（FIFO、socket、裝置或資料夾），不讀也不寫", path.string()),
      base::ErrorKind::Permission);
}

// The error for a failed open of `name` in `dir`: a link met where
// O_NOFOLLOW was asked gives ELOOP (EMLINK on some systems, ENOTDIR with
// O_DIRECTORY), which is told apart from other failures with one more look.
base::Error openError(int dir, const std::string& name, const fs::path& path, int err) {
  // ENOTDIR also comes from a plain file standing where a directory is needed, so the code alone
  // does not prove a link. If the second look fails, the original err is still the one reported.
  if (err == ELOOP || err == ENOTDIR || err == EMLINK) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return linkRefused(path);
    }
  }
  return PathError("open", path, err);
}

// Name is only meaningful relative to Dir, so the two are kept together until the last call on the
// file is done.
struct Parent {
  Fd Dir;
  std::string Name;  // the last element
  fs::path Path;     // root joined with rel, for messages
};

// Opens the directory holding the last element of `rel`, element by
// element, never following a link; with `create`, missing directories are
// made on the way.
base::Result<Parent> openParent(const fs::path& root, std::string_view rel, bool create) {
  std::vector<std::string> elements;
  // Empty elements are dropped: "a//b/" gives a and b, and a leading slash still means below the
  // root. The <= allows one more pass at the very end, where slash becomes rel.size() and start
  // then steps past it.
  for (size_t start = 0; start <= rel.size();) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    std::string_view el = rel.substr(start, slash - start);
    // Refused before anything is opened: ".." is a real directory entry, so O_NOFOLLOW would not
    // stop it from climbing out of the root.
    if (el == "." || el == "..") {
      return base::Fail(base::Sprintf("%s：路徑不可含 . 或 ..", std::string(rel)));
    }
    if (!el.empty()) elements.emplace_back(el);
    start = slash + 1;
  }
  if (elements.empty()) return base::Fail(base::Sprintf("%s：不是檔案路徑", std::string(rel)));

  Parent out;
  out.Path = root;
  // No O_NOFOLLOW here, unlike the elements below: the root may itself be a link.
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() < 0) return std::unexpected(PathError("open", root, errno));
  // Stops before the last element, which is left to the caller: "a/b/c.txt" opens a, then b. With
  // a single element the root itself becomes Dir.
  for (size_t i = 0; i + 1 < elements.size(); ++i) {
    const std::string& el = elements[i];
    out.Path /= el;
    int fd = ::openat(dir.Get(), el.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      // EEXIST is no failure: another process may have made the directory since the open. The
      // second openat decides whether what stands there is a real directory.
      if (::mkdirat(dir.Get(), el.c_str(), 0755) != 0 && errno != EEXIST) {
        return std::unexpected(PathError("mkdir", out.Path, errno));
      }
      fd = ::openat(dir.Get(), el.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return std::unexpected(openError(dir.Get(), el, out.Path, errno));
    // Closes the level above, which had to stay open until openat and openError were done with it.
    dir = Fd(fd);
  }
  out.Name = elements.back();
  out.Path /= out.Name;
  out.Dir = std::move(dir);
  return out;
}

// What stands at `name` in `dir`: nothing (ENOENT), or a refusal when it
// is not a regular file.
base::Status checkRegularOrMissing(const Parent& p) {
  struct stat st;
  if (::fstatat(p.Dir.Get(), p.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(PathError("lstat", p.Path, errno));
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(linkRefused(p.Path));
  if (!S_ISREG(st.st_mode)) return std::unexpected(notRegular(p.Path));
  return {};
}

base::Status writeAll(int fd, std::string_view data, const fs::path& path) {
  // write may take only part of the data: of 10 bytes it may accept 6, and the next round offers
  // the other 4. Empty data makes no call at all.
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

}  // namespace

RegularFile::RegularFile(RegularFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), info_(other.info_), path_(std::move(other.path_)) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  // Without this test a self-assignment would close the descriptor and then keep its number.
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
    info_ = other.info_;
    path_ = std::move(other.path_);
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

base::Result<size_t> RegularFile::Read(char* buffer, size_t n) {
  // Only an interrupted read is repeated; a short count goes to the caller as it is, who must read
  // on until 0.
  for (;;) {
    ssize_t got = ::read(static_cast<int>(handle_), buffer, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return std::unexpected(PathError("read", path_, errno));
  }
}

base::Result<RegularFile> OpenRegularBelow(const fs::path& root, std::string_view rel) {
  ASSIGN_OR_RETURN(Parent p, openParent(root, rel, false));
  // Look before opening: opening a device can have effects of its own
  // (a tape rewinds, a serial line raises its signals).
  struct stat st;
  if (::fstatat(p.Dir.Get(), p.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(PathError("lstat", p.Path, errno));
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(linkRefused(p.Path));
  if (!S_ISREG(st.st_mode)) return std::unexpected(notRegular(p.Path));
  // O_NONBLOCK: should a FIFO be swapped in after the look, opening it
  // returns at once instead of waiting for a writer; the type is then
  // checked again on what was actually opened.
  Fd fd(::openat(p.Dir.Get(), p.Name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // A link swapped in after the look fails with ELOOP here, and openError turns it into the link
  // refusal.
  if (fd.Get() < 0) return std::unexpected(openError(p.Dir.Get(), p.Name, p.Path, errno));
  // Overwrites the first look's st, so the type check and the FileInfo both describe the file
  // actually opened.
  if (::fstat(fd.Get(), &st) != 0) return std::unexpected(PathError("stat", p.Path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(notRegular(p.Path));
  // O_NONBLOCK was needed for the open alone, so it is taken off again before the caller reads.
  int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags >= 0) std::ignore = ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);
  RegularFile file;
  file.handle_ = fd.Release();
  file.info_ = FileInfoOfStat(st);
  file.path_ = std::move(p.Path);
  return file;
}

base::Result<std::string> ReadRegularBelow(const fs::path& root, std::string_view rel, int64_t max_size) {
  ASSIGN_OR_RETURN(RegularFile file, OpenRegularBelow(root, rel));
  const int64_t size = file.Info().Size;
  // The limit itself is allowed: with max_size 100, a file of 100 bytes passes and one of 101
  // fails.
  if (max_size >= 0 && size > max_size) {
    return base::Fail(base::Sprintf("%s：檔案 %d 位元組，超過上限 %d 位元組",
                                    (root / std::string(rel)).string(), size, max_size));
  }
  std::string out;
  out.reserve(static_cast<size_t>(size));
  char buf[1 << 16];
  for (;;) {
    ASSIGN_OR_RETURN(size_t n, file.Read(buf, sizeof buf));
    if (n == 0) break;
    out.append(buf, n);
    // A file that grows while it is read is still held to the limit.
    if (max_size >= 0 && static_cast<int64_t>(out.size()) > max_size) {
      return base::Fail(
          base::Sprintf("%s：檔案超過上限 %d 位元組", (root / std::string(rel)).string(), max_size));
    }
  }
  return out;
}

base::Status WriteBelow(const fs::path& root, std::string_view rel, std::string_view data, unsigned mode,
                        WriteBelowMode how) {
  // Directories made on the way stay in place even when a later step fails.
  ASSIGN_OR_RETURN(Parent p, openParent(root, rel, true));
  if (how == WriteBelowMode::CreateOnly) {
    // O_EXCL fails on any existing name, a dangling link included, so no separate look is needed
    // first.
    Fd fd(::openat(p.Dir.Get(), p.Name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.Get() < 0) return std::unexpected(PathError("open", p.Path, errno));
    RETURN_IF_ERROR(writeAll(fd.Get(), data, p.Path));
    // Closed by hand because some file systems report a failed write only at close. Release comes
    // first so that the destructor does not close the number again.
    if (::close(fd.Release()) != 0) return std::unexpected(PathError("close", p.Path, errno));
    return {};
  }
  RETURN_IF_ERROR(checkRegularOrMissing(p));
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp;
  Fd fd;
  // Only a name already taken leads to another try, up to 100. For "a.txt" the name looks like
  // ".a.txt.123.tmp"; being in the target's own directory keeps the rename within one file system.
  for (int attempt = 0; attempt < 100 && fd.Get() < 0; ++attempt) {
    tmp = "." + p.Name + "." + std::to_string(rng() % 1000000000ULL) + ".tmp";
    fd = Fd(::openat(p.Dir.Get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.Get() < 0 && errno != EEXIST)
      return std::unexpected(PathError("open", p.Path.parent_path() / tmp, errno));
  }
  if (fd.Get() < 0) return std::unexpected(PathError("open", p.Path.parent_path() / tmp, EEXIST));
  // Receives an error that is already built, so unlinkat cannot disturb the errno it came from.
  auto discard = [&](base::Error e) {
    ::unlinkat(p.Dir.Get(), tmp.c_str(), 0);
    return std::unexpected(std::move(e));
  };
  // Until the rename the target is untouched, so a failed write or close leaves its old content
  // whole.
  if (auto w = writeAll(fd.Get(), data, p.Path); !w) return discard(w.error());
  if (::close(fd.Release()) != 0) return discard(PathError("close", p.Path, errno));
  // The rename replaces whatever name stands there, a link included, and
  // never writes through it.
  if (::renameat(p.Dir.Get(), tmp.c_str(), p.Dir.Get(), p.Name.c_str()) != 0) {
    return discard(PathError("rename", p.Path, errno));
  }
  return {};
}

base::Status RemoveRegularBelow(const fs::path& root, std::string_view rel) {
  ASSIGN_OR_RETURN(Parent p, openParent(root, rel, false));
  struct stat st;
  if (::fstatat(p.Dir.Get(), p.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(PathError("remove", p.Path, errno));
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(linkRefused(p.Path));
  if (!S_ISREG(st.st_mode)) return std::unexpected(notRegular(p.Path));
  // Flag 0 means unlinkat removes no directory, and it acts on the name itself, never on a link's
  // target.
  if (::unlinkat(p.Dir.Get(), p.Name.c_str(), 0) != 0)
    return std::unexpected(PathError("remove", p.Path, errno));
  return {};
}

bool SameFile(const fs::path& a, const fs::path& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  // Inode numbers are unique only within one device, hence both are compared. Two hard links to
  // one file count as the same.
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace platform
