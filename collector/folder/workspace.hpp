// Whether a folder's assistant settings are the user's own, user-wide ones.
#pragma once

#include <filesystem>

namespace collector {

// True when `folder` is the user's home folder, or when its ".claude" is the
// home folder's ".claude" (a link to it, say). The assistant's settings and
// hooks there apply to every project of the user, so the workspace template
// is never laid there and the Claude extractor is never run there.
bool IsUserWideFolder(const std::filesystem::path& folder);

}  // namespace collector
