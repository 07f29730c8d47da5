// Durability helpers: a file that takes small records one at a time, each on
// the disk before Append returns, and an exclusive lock that the kernel
// releases when its holder dies.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "collector/base/error.hpp"

namespace platform {

// An open file appended to record by record.
class SyncedAppender {
 public:
  // Opens (creating with `mode` when missing) `path` for appending. A newly
  // created file's directory entry is flushed too, so the file survives a
  // power loss together with its first record.
  static base::Result<std::unique_ptr<SyncedAppender>> Open(const std::filesystem::path& path, unsigned mode);
  virtual ~SyncedAppender() = default;
  // Writes `data` at the end and flushes it to the disk.
  virtual base::Status Append(std::string_view data) = 0;
};

// An exclusive lock on a file, held for the life of the object (or of the
// process: the kernel drops it when the holder ends, however it ends).
class FileLock {
 public:
  // The lock, or nullopt when another process holds it. The file is created
  // (mode 0644) when missing and never removed.
  static base::Result<std::optional<std::unique_ptr<FileLock>>> TryAcquire(const std::filesystem::path& path);
  virtual ~FileLock() = default;
};

}  // namespace platform
