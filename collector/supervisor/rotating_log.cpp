#include "collector/supervisor/rotating_log.hpp"

#include <filesystem>
#include <system_error>

#include "collector/platform/append.hpp"
#include "collector/platform/fs.hpp"

namespace supervisor {

void RotatingLog::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (path_.empty()) return;
  const std::filesystem::path path = platform::PathFromUtf8(path_);
  if (path.has_parent_path() && !platform::MkdirAll(path.parent_path())) return;
  if (auto info = platform::Stat(path); info && info->Size + static_cast<int64_t>(bytes.size()) > max_) {
    std::error_code ignored;
    std::filesystem::rename(path, platform::PathFromUtf8(path_ + ".old"), ignored);
  }
  // The log holds whatever the collector prints, paths and server answers
  // included, so it is readable by its owner only.
  std::ignore = platform::AppendFile(path, bytes, 0600);
}

}  // namespace supervisor
