// The folder scan: compares what is in a watched folder now with its
// manifest and produces the change set of one pass.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "collector/base/error.hpp"
#include "collector/base/json.hpp"
#include "collector/files/config.hpp"
#include "collector/folder/manifest.hpp"

namespace collector {

// What became of a document since the manifest last saw it; Redelivered is
// not found by a scan: the pass delivers a document again on request.
enum class EventType { Added, Modified, Removed, Renamed, Redelivered };
// The type as the change set's readers see it: "added", "modified",
// "removed", "renamed", "redelivered".
const char* EventTypeName(EventType type);

struct Event {
  EventType Type = EventType::Added;
  std::string Path;
  std::string OldPath;  // "renamed" only
  std::string SourceHash;
  std::optional<int64_t> Size;  // "added" and "modified" only
};

struct Warning {
  std::string Code;
  std::string Message;
  int64_t RemovedCount = 0;
  int64_t ManifestCount = 0;
  double ThresholdRatio = 0;
};

// A document, or a directory, that is there but could not be read. It is
// not a removal: its manifest entries stay as they were.
struct ScanFailure {
  std::string Path;  // relative to the root
  bool IsDir = false;
  base::Error Cause;
};

// What one scan found changed in a folder.
struct ChangeSet {
  std::string FolderID;
  std::string Root;
  int64_t GeneratedAt = 0;
  std::vector<Event> Events;
  std::vector<Warning> Warnings;
  // Not part of the printed change set: entries that failed alone, in walk
  // order.
  std::vector<ScanFailure> Failures;
  // Documents a scan of notified paths found gone: not reported as removed
  // but kept in the manifest, for a whole walk to confirm under the guard.
  int64_t Deferred = 0;
};

// What a whole walk of a folder met, in walk order: each document (a
// regular file the scan takes) with its size and time, or an entry that
// could not be read. A scan handed one does not walk the folder again.
struct ListedEntry {
  std::string Path;
  int64_t Size = 0;
  int64_t Mtime = 0;  // whole seconds
  std::optional<ScanFailure> Failure;
};
using FolderListing = std::vector<ListedEntry>;

struct FileState {
  std::string Hash;
  int64_t Size = 0;
  int64_t Mtime = 0;
};

// Compares the tree below `root` with `manifest`; on success the manifest's
// entries and root are replaced in memory (nothing is written). Files in
// `ignore_files` (absolute, clean paths) are never reported and the
// directories directly in the root named in `ignore_dirs` are never entered
// (a directory of that name deeper down is walked). Only regular files are
// documents: links, FIFOs, sockets and devices are passed over like
// unsupported files. A document or directory that cannot be read is listed
// in Failures and keeps its manifest entries (it is not "removed"); only a
// root that cannot be read fails the scan. The root is resolved first
// (links at the root and above it are followed); a root that does not
// resolve to a directory fails the scan.
//
// With `only` (relative paths of files or directories that file
// notifications reported), just those are looked at, a directory with
// everything below it; every other entry is taken to be as the manifest
// says. The change set is the one a full walk would give, provided nothing
// changed outside `only`, except removals: those are never reported by such
// a scan (see Deferred), so that deletions spread over time meet the guard
// together. Entries the mass-delete guard held back are not rechecked: a
// folder whose last scan warned or deferred needs a full walk.
//
// With `listing` (a whole walk just made with the same ignore settings, and
// no `only`), the folder is taken to be as it lists.
base::Result<ChangeSet> Scan(const std::filesystem::path& root, Manifest& manifest,
                             const std::set<std::string>& ignore_files,
                             const std::set<std::string>& ignore_dirs, double max_removed_ratio,
                             const std::vector<std::string>* only = nullptr,
                             const FolderListing* listing = nullptr);

// "sha256:" + lower-case hex digest of the file's bytes, read as a stream.
// Only a regular file is read (a link at `path` is refused, a FIFO never
// blocks).
base::Result<std::string> HashFile(const std::filesystem::path& path);
// The same for `rel` below `root`, no link followed on the way.
base::Result<std::string> HashFileBelow(const std::filesystem::path& root, std::string_view rel);

}  // namespace collector
