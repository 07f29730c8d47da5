// The workspace the template lays into a watched folder: its folder names,
// and whether a folder's assistant settings are the user's own, user-wide
// ones.
#pragma once

#include <filesystem>

namespace collector {

// The workspace's folder, relative to a watched folder's root: scans and
// notifications never look into it, the template keeps its files there.
inline constexpr const char* kWorkspaceDir = "system-dev";
// Its wiki, and the cards in the wiki ("/"-separated, below the root).
inline constexpr const char* kWikiDir = "system-dev/wiki";
inline constexpr const char* kCardsDir = "system-dev/wiki/cards";

// True when `folder` is the user's home folder, or when its ".claude" is the
// home folder's ".claude" (a link to it, say). The assistant's settings and
// hooks there apply to every project of the user, so the workspace template
// is never laid there and the Claude extractor is never run there.
bool IsUserWideFolder(const std::filesystem::path& folder);

}  // namespace collector
