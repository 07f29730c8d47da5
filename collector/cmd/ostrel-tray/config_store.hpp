// The tray's side of config.json: the fixed paths it shares with the
// collector, its one record of the file, and how it reads and writes it.
// The record is only ever used on the UI thread.
#pragma once

#include <string>
#include <vector>

#include "collector/base/error.hpp"
#include "collector/files/config.hpp"

namespace tray {

// The application directory (home + ".ostrel-rag") and the files in it. A
// missing home directory gives relative paths.
std::string AppDir();
std::string ConfigPath();
std::string AppStatusFilePath();
std::string SyncNowSignalPath();
std::string DefaultWatchFolder();
std::string DefaultManifestPath();
// Asks the collector to take down, on its next pass, the removals that the
// mass-delete guard holds back (once; the guard applies again afterwards).
std::string ReleaseRemovalsSignalPath();
std::string RedeliverSignalPath();
// Present while the user has paused syncing; outlives the tray.
std::string PausedFlagPath();
// The supervisor's log of the collector's output.
std::string CollectorLogPath();

using AccountCfg = collector::AccountConfig;

// The tray's record of config.json: the file's record as read, with the
// default folder and manifest supplied.
struct DirectConfig : collector::ConfigRecord {
  // Text of a config.json that could not be read as JSON; kept aside before
  // the first save replaces it, since it may hold the user's accounts.
  std::string UnreadableText;

  // Every watched folder: the accounts' when there are any, else the legacy lists.
  std::vector<std::string> Folders() const;
};

// Reads config.json (a missing or broken file gives an empty record),
// turns the single-account layout into an account, fills blank per-account
// engine settings from the top level, and supplies the default watch folder
// and manifest. Never fails.
DirectConfig LoadConfig();
// Adds a folder to the single-account lists (used while there is no account).
void AddWatchFolder(DirectConfig& cfg, const std::string& path);
// Replaces config.json in one step, mode 0600. A file that could not be
// read at load is first kept as config.json.broken.
base::Status SaveConfig(DirectConfig& cfg);

}  // namespace tray
