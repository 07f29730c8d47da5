// status.json: how the last pass went, read by the tray; and the sync-now
// signal file's location.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "collector/base/error.hpp"

namespace collector {

struct ExtractFail {
  std::string Path;
  std::string Error;
};

struct AccountSyncStatus {
  std::string LastSync;
  std::string CloudVersion;
  bool CloudCheckOK = false;
  int64_t ExtractedOK = 0;
  int64_t ExtractFailed = 0;
};

struct SyncStatus {
  std::string LastSync;
  int64_t ExtractedOK = 0;
  int64_t ExtractFailed = 0;
  std::vector<ExtractFail> Failures;
  bool ExtractorOK = false;
  std::string ExtractorError;
  std::string CloudVersion;
  bool CloudCheckOK = false;
  std::map<std::string, AccountSyncStatus> AccountDetails;
};

std::filesystem::path StatusFilePath(const std::string& manifest);
std::filesystem::path SyncNowSignalPath(const std::string& manifest);
std::string EncodeSyncStatus(const SyncStatus& status);
// Replaces the file in one step (the tray may be reading it); mode 0644.
base::Status SaveSyncStatus(const std::filesystem::path& path, const SyncStatus& status);
// Texts over 120 code points keep their first 120 and gain "…".
std::string shortError(const std::string& text);

}  // namespace collector
