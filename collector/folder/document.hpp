// Reading one document of a watched folder for conversion or delivery.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "collector/base/error.hpp"

namespace collector {

// The largest document that is read into memory: far beyond what a model's
// prompt can take, so a larger file could never become a card, and reading
// it whole would only risk the daemon's memory.
inline constexpr int64_t kMaxDocumentBytes = int64_t{256} << 20;

// Reads `rel` below `root` whole: a regular file only, no link followed,
// never blocking; a document above kMaxDocumentBytes fails before it is
// read ("檔案太大…"). Running out of memory fails this read alone.
base::Result<std::string> ReadDocument(const std::filesystem::path& root, std::string_view rel);

}  // namespace collector
