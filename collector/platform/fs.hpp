// Files and directories. Errors carry the platform's text with the path
// first ("open /x/y: no such file or directory") and a kind (NotExist,
// Permission, …) so callers never parse messages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "collector/base/error.hpp"
#include "collector/platform/path.hpp"

namespace platform {

namespace fs = std::filesystem;

// Whole-file read. `spare_capacity` more bytes are reserved past the end
// (for parsers that read beyond the text).
base::Result<std::string> ReadFile(const fs::path& path, size_t spare_capacity = 0);
// A state file (manifest, journal, status, configuration) or a file named
// on the command line, read whole by the rules documents are read by: links
// are followed, but only a regular file is read (a FIFO, device, socket or
// directory fails at once; opening never blocks), and a file above
// `max_size` bytes fails before it is read (also one that grows meanwhile).
base::Result<std::string> ReadRegularFile(const fs::path& path, int64_t max_size, size_t spare_capacity = 0);
// A whole file's bytes with at least `padding` zero bytes after them. Read,
// never mapped: a mapped file that another program truncates kills the
// reader with SIGBUS. Errors are those of ReadFile.
class FileView {
 public:
  std::string_view Text() const { return owned_; }

 private:
  friend base::Result<FileView> ViewFile(const fs::path& path, size_t padding);
  std::string owned_;
};
base::Result<FileView> ViewFile(const fs::path& path, size_t padding);
// Creates or truncates `path` and writes `data` in place; new files get `mode`.
base::Status WriteFile(const fs::path& path, std::string_view data, unsigned mode = 0644);
// Replaces `path` in one step: a temporary file named temp_prefix + random
// digits + ".tmp" in the same directory is written, flushed to disk, given
// `mode`, then renamed over `path`. On a failed write the temporary file is
// removed; readers see the old content or the new, never a part.
base::Status WriteFileAtomic(const fs::path& path, std::string_view data, unsigned mode,
                             std::string_view temp_prefix = ".tmp-");
// Creates a directory and its parents (mode 0755 before the umask).
base::Status MkdirAll(const fs::path& path);
base::Status RemoveFile(const fs::path& path);
// Creates an empty file when it does not exist (mode 0644).
base::Status TouchFile(const fs::path& path);

struct FileInfo {
  int64_t Size = 0;
  int64_t MtimeSec = 0;   // whole seconds since 1970, fractions dropped
  int64_t MtimeNsec = 0;  // nanoseconds since 1970
  unsigned Mode = 0;      // permission bits
  bool IsDir = false;
  bool IsRegular = false;
  bool IsSymlink = false;
  // Which file this is, and when its inode last changed (zero where the
  // platform does not tell): a file written in place gets a later change
  // time, one replaced by a rename another number.
  uint64_t Device = 0;
  uint64_t Inode = 0;
  int64_t CtimeNsec = 0;
};
// Information on `path` itself (a symbolic link is not followed).
base::Result<FileInfo> Lstat(const fs::path& path);
// Information on what `path` names (links followed).
base::Result<FileInfo> Stat(const fs::path& path);
bool Exists(const fs::path& path);

// Absolute (taken from the working directory) and lexically clean.
base::Result<fs::path> Absolute(const fs::path& path);

// The directory that `path` names, as the user chose it: links at the
// path and above it are followed; the result is absolute and holds no link.
// An error when nothing is there (kind NotExist), when it cannot be looked
// up, or when it is not a directory.
base::Result<fs::path> ResolveDir(const fs::path& path);

// The user's home directory.
base::Result<fs::path> HomeDir();

// One entry met by Walk.
class WalkEntry {
 public:
  virtual ~WalkEntry() = default;
  virtual const std::string& Name() const = 0;
  // Path relative to the walk's root, "/"-separated; empty for the root.
  virtual const std::string& RelPath() const = 0;
  virtual bool IsDir() const = 0;
  // Size and times of the entry itself (links not followed).
  virtual base::Result<FileInfo> Info() const = 0;
  // Set when the entry could not be looked at, or (for a directory) could
  // not be opened or listed; Info() then returns the same error.
  virtual const base::Error* Failure() const { return nullptr; }
};
enum class WalkAction { Continue, SkipDir };

// Depth-first walk below `root`, entries of a directory in byte order of
// their names, symbolic links reported but never followed. The root is
// visited first (a root that is a link is reported, not entered). The
// callback may skip a directory's subtree; its error stops the walk. An
// entry that cannot be looked at, or a directory below the root that cannot
// be opened or listed, is reported to the callback with Failure() set (a
// directory then a second time, after its own visit) and the walk goes on:
// one unreadable entry must not hide the rest of the tree. Only a root that
// cannot be looked at or listed stops the walk with that error. The number
// of descriptors held is bounded whatever the depth.
base::Status Walk(const fs::path& root,
                  const std::function<base::Result<WalkAction>(const WalkEntry&)>& visit);

// The platform's text for an errno-style failure on `path` with its kind.
base::Error PathError(std::string_view op, const fs::path& path, int err);

// Narrow text where a path is expected does not compile (see path.hpp):
// convert it with PathFromUtf8.
template <NarrowText T>
base::Result<std::string> ReadFile(const T&, size_t = 0) = delete;
template <NarrowText T>
base::Result<std::string> ReadRegularFile(const T&, int64_t, size_t = 0) = delete;
template <NarrowText T>
base::Status WriteFile(const T&, std::string_view, unsigned = 0644) = delete;
template <NarrowText T>
base::Status WriteFileAtomic(const T&, std::string_view, unsigned, std::string_view = {}) = delete;
template <NarrowText T>
base::Status MkdirAll(const T&) = delete;
template <NarrowText T>
base::Status RemoveFile(const T&) = delete;
template <NarrowText T>
base::Status TouchFile(const T&) = delete;
template <NarrowText T>
base::Result<FileInfo> Lstat(const T&) = delete;
template <NarrowText T>
base::Result<FileInfo> Stat(const T&) = delete;
template <NarrowText T>
bool Exists(const T&) = delete;
template <NarrowText T>
base::Result<fs::path> Absolute(const T&) = delete;
template <NarrowText T>
base::Result<fs::path> ResolveDir(const T&) = delete;
template <NarrowText T, class F>
base::Status Walk(const T&, const F&) = delete;

}  // namespace platform
