// A state file that cannot be read (not a regular file, too large,
// damaged) and can be rebuilt is moved out of the way rather than failing
// every pass: the next write makes a new one.
#pragma once

#include <filesystem>
#include <string>

#include "collector/base/error.hpp"

namespace collector {

// Renames `path` to `path` + ".bad" (replacing an older one) and says so on
// the standard error with `why`. Returns the rename's error.
base::Status SetAsideStateFile(const std::filesystem::path& path, const base::Error& why);

}  // namespace collector
