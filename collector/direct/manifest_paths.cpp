#include "collector/direct/manifest_paths.hpp"

#include <system_error>
#include <utility>

#include "collector/base/sha256.hpp"
#include "collector/platform/fs.hpp"

namespace collector {
namespace {

std::string hashPrefix(std::string_view data) {
  return base::Sha256Hex(data).substr(0, 8);
}

// The manifest path split into its stem and extension (of the last element).
std::pair<std::string, std::string> splitExt(const std::string& m) {
  size_t slash = m.rfind('/');
  size_t dot = m.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {m, ""};
  return {m.substr(0, dot), m.substr(dot)};
}

}  // namespace

std::filesystem::path ManifestPathFor(const DirectConfig& account, const std::string& abs_folder) {
  auto [stem, ext] = splitExt(account.Manifest);
  std::string name = stem + "-" + hashPrefix(InstanceHostOf(account.CypherURL) + "\n" + abs_folder);
  if (account.SharedFolders.contains(abs_folder)) name += "-" + hashPrefix(account.Namespace);
  return platform::PathFromUtf8(name + ext);
}

std::vector<std::filesystem::path> OldManifestPaths(const DirectConfig& account,
                                                    const std::string& abs_folder) {
  auto [stem, ext] = splitExt(account.Manifest);
  std::vector<std::filesystem::path> older;
  if (auto shared = account.SharedFolders.find(abs_folder); shared != account.SharedFolders.end()) {
    // What the folder's one manifest recorded was delivered to one account
    // only, and which one is unknown: the first keeps it, the others start
    // afresh and so deliver everything (which at worst posts a page twice).
    if (!shared->second) return older;
    older.push_back(platform::PathFromUtf8(
        stem + "-" + hashPrefix(InstanceHostOf(account.CypherURL) + "\n" + abs_folder) + ext));
  }
  older.push_back(platform::PathFromUtf8(stem + "-" + hashPrefix(abs_folder) + ext));
  older.push_back(platform::PathFromUtf8(account.Manifest));
  return older;
}

void MigrateManifestIfNeeded(const DirectConfig& account, const std::string& abs_folder,
                             const std::filesystem::path& target) {
  if (platform::Lstat(target)) return;
  for (const auto& candidate : OldManifestPaths(account, abs_folder)) {
    if (candidate.native() == target.native()) continue;
    // Only a manifest file is moved. `manifest` may name a directory (the
    // watched folder, the state folder) or a link by mistake; renaming that
    // would move the user's own folder, and does so even in a dry run.
    auto info = platform::Lstat(candidate);
    if (!info || !info->IsRegular) continue;
    std::error_code ec;
    std::filesystem::rename(candidate, target, ec);  // a failed move is left for the next pass
    return;
  }
}

}  // namespace collector
