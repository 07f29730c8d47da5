// The scan cache: beside a manifest, a compact copy of what a scan of an
// unchanged folder needs from it (each document's path, size, time, content
// digest and whether that content was delivered), so that such a scan reads
// neither the manifest's JSON nor builds its entries.
//
// The manifest stays the record. The cache names the manifest file it was
// made from (device, file number, size, modification and change times) and
// carries a checksum of its own; it is used only while both still hold, and
// only for a folder whose documents are exactly the ones it lists, each with
// the size and time it lists. Anything else, and the scan reads the manifest
// as always (and the cache is made anew). Losing or damaging it loses
// nothing; it is replaced in one step, never written in place.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "collector/base/error.hpp"
#include "collector/folder/manifest.hpp"
#include "collector/folder/scan.hpp"

namespace collector {

// "<dir>/.<manifest file name>.scan-cache": hidden, so a manifest kept inside
// its folder never makes the cache a document.
std::filesystem::path ScanCachePath(const std::filesystem::path& manifest_path);

struct CachedScan {
  // The change set Scan would give (with the manifest left as it is), when
  // the cache could answer.
  std::optional<ChangeSet> Payload;
  // The cache is the one for the manifest file as it is now.
  bool CacheCurrent = false;
  // When it could not answer for a folder it walked whole: what the walk
  // met, for the scan to go on from.
  std::optional<FolderListing> Listing;
};

// A whole-folder Scan of `root` against the manifest at `manifest_path`,
// answered from the cache when the folder is as the manifest has it (then
// the manifest needs no save). Arguments as Scan takes them.
CachedScan ScanFromCache(const std::filesystem::path& root, const std::filesystem::path& manifest_path,
                         const std::set<std::string>& ignore_files, const std::set<std::string>& ignore_dirs);

// Writes the cache for `manifest`, loaded from `manifest_path` and not
// changed since. Does nothing (successfully) when the file no longer is the
// one loaded, when the manifest holds anything the cache cannot carry, or
// when the file changed so recently that a change within the same tick of
// its clock could go unseen.
base::Status WriteScanCache(const std::filesystem::path& manifest_path, const Manifest& manifest);

}  // namespace collector
