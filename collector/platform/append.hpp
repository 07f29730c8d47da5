// Appending to a file that is opened, written and closed per call, for logs
// that another program may rotate or remove at any time.
#pragma once

#include <filesystem>
#include <string_view>

#include "collector/base/error.hpp"
#include "collector/platform/path.hpp"

namespace platform {

// Appends `data` to `path`, creating the file with `mode` when it is missing
// (an existing file keeps its mode).
base::Status AppendFile(const std::filesystem::path& path, std::string_view data, unsigned mode);
template <NarrowText T>
base::Status AppendFile(const T&, std::string_view, unsigned) = delete;

}  // namespace platform
