// Where each watched folder's manifest lives on disk, the names it had in
// earlier layouts, and the move of an old file to the current name.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "collector/direct/direct.hpp"

namespace collector {

// The manifest of `abs_folder` for this account (the per-account record):
// `manifest` with a hash of the knowledge base's host and the folder added,
// and of the namespace when the folder is shared with another account on
// the same host.
std::filesystem::path ManifestPathFor(const DirectConfig& account, const std::string& abs_folder);
// Earlier names of that manifest, the most recent first.
std::vector<std::filesystem::path> OldManifestPaths(const DirectConfig& account,
                                                    const std::string& abs_folder);
// Moves the most recent earlier manifest file to `target` when `target`
// does not exist yet.
void MigrateManifestIfNeeded(const DirectConfig& account, const std::string& abs_folder,
                             const std::filesystem::path& target);

}  // namespace collector
