/*
 * Compares a folder, then its ".claude", with the home folder's own; when no home folder is known,
 * the answer is false.
 */
#include "collector/folder/workspace.hpp"

#include "collector/platform/fs.hpp"
#include "collector/platform/inside.hpp"

namespace collector {

bool IsUserWideFolder(const std::filesystem::path& folder) {
  auto home = platform::HomeDir();
  if (!home || home->empty()) return false;
  if (platform::SameFile(folder, *home)) return true;
  return platform::SameFile(folder / ".claude", *home / ".claude");
}

}  // namespace collector
