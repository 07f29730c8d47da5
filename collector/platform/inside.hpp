// Files inside a watched folder. Anyone who can write into a watched folder
// (a shared or synced one) can plant symbolic links, FIFOs, sockets and
// device nodes in it, so every read and write the collector makes there goes
// through these calls: they never follow a symbolic link below the root,
// never block on a special file, and only read, replace or remove regular
// files. Paths are "/"-separated and relative to the root; "." and ".."
// elements are refused. The root itself is opened as given.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "collector/base/error.hpp"
#include "collector/platform/fs.hpp"

namespace platform {

// A regular file opened for reading.
class RegularFile {
 public:
  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  // Size and times of the opened file (taken from the open handle).
  const FileInfo& Info() const { return info_; }
  // Reads up to `n` bytes; 0 at the end of the file.
  base::Result<size_t> Read(char* buffer, size_t n);

 private:
  friend base::Result<RegularFile> OpenRegularBelow(const std::filesystem::path&, std::string_view);
  RegularFile() = default;
  intptr_t handle_ = -1;
  FileInfo info_;
  std::filesystem::path path_;  // for messages
};

// Opens `rel` below `root` for reading. Fails with a clear error when an
// element below the root is a symbolic link, or when the file is not a
// regular file (a directory, FIFO, socket or device): opening cannot block
// and the type is checked on the opened handle, so nothing can be swapped in
// between.
base::Result<RegularFile> OpenRegularBelow(const std::filesystem::path& root, std::string_view rel);

// Reads `rel` below `root` whole, as OpenRegularBelow opens it. When
// `max_size` is not negative, a larger file fails before anything is read.
base::Result<std::string> ReadRegularBelow(const std::filesystem::path& root, std::string_view rel,
                                           int64_t max_size = -1);

enum class WriteBelowMode {
  Replace,     // replace a regular file (or create it); anything else standing there is refused
  CreateOnly,  // create only; anything standing there gives an error of kind Exist
};

// Writes `rel` below `root`. Missing directories are created (0755) without
// following a link on the way. Replace writes a temporary file beside the
// target and renames it into place, so a link planted at the target is
// never written through; CreateOnly creates the file exclusively. The file
// ends with `mode`.
base::Status WriteBelow(const std::filesystem::path& root, std::string_view rel, std::string_view data,
                        unsigned mode, WriteBelowMode how);

// Removes the regular file `rel` below `root` (kind NotExist when it is not
// there). A link on the way, or anything but a regular file at `rel`, is
// refused and left alone.
base::Status RemoveRegularBelow(const std::filesystem::path& root, std::string_view rel);

// A root given as narrow text does not compile (see path.hpp).
template <NarrowText T>
base::Result<RegularFile> OpenRegularBelow(const T&, std::string_view) = delete;
template <NarrowText T>
base::Result<std::string> ReadRegularBelow(const T&, std::string_view, int64_t = -1) = delete;
template <NarrowText T>
base::Status WriteBelow(const T&, std::string_view, std::string_view, unsigned, WriteBelowMode) = delete;
template <NarrowText T>
base::Status RemoveRegularBelow(const T&, std::string_view) = delete;

// Whether `a` and `b` name the same directory or file (links followed).
// False when either cannot be looked up.
bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace platform
