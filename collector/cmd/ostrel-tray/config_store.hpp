// The tray's side of config.json: the fixed paths it shares with the
// collector, its one record of the file, and how it reads and writes it.
// The record is only ever used on the UI thread.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collector/base/error.hpp"
#include "collector/files/config.hpp"

namespace tray {

// The application directory (home + ".ostrel-rag") and the files in it. A
// missing home directory gives relative paths.
std::string AppDir();
std::string ConfigPath();
std::string DefaultWatchFolder();
std::string DefaultManifestPath();
// Present while the user has paused syncing; outlives the tray.
std::string PausedFlagPath();
// The supervisor's log of the collector's output.
std::string CollectorLogPath();

using AccountCfg = collector::AccountConfig;

// The tray's record of config.json: the file's record as read, with the
// default folder and manifest supplied.
struct TrayConfig : collector::ConfigRecord {
  // Why config.json cannot be used: a menu row ("設定檔第 14 行第 28 欄有錯…")
  // and the whole story; both empty when it can be used. While set the tray starts
  // no collector and saves nothing but a sign-in: the user's file stays as
  // it is for them to mend.
  std::string BrokenRow;
  std::string BrokenDetail;

  bool Broken() const { return !BrokenRow.empty(); }

  // Every watched folder: the accounts' when there are any, else the legacy lists.
  std::vector<std::string> Folders() const;
  // The manifest as the collector reads it ("~" expanded): status.json and
  // the signal files the tray leaves for the collector lie beside it.
  std::string ManifestPath() const { return collector::ExpandHome(Manifest); }
};

// What can still be read of config.json text that is not valid JSON: the
// whole record once stray commas and comments are dropped, else the watched
// folders named in it (as the single-account lists). Empty when nothing.
std::optional<collector::ConfigRecord> SalvageConfig(const std::string& text);

// Reads config.json (a missing file gives an empty record; a broken one
// what SalvageConfig finds, with BrokenRow and BrokenDetail set),
// turns the single-account layout into an account, fills blank per-account
// engine settings from the top level, and supplies the default watch folder
// and manifest. Never fails.
TrayConfig LoadConfig();
// Adds a folder to the single-account lists (used while there is no account).
void AddWatchFolder(TrayConfig& cfg, const std::string& path);
// What is wrong with config.json as it is on disk now (the menu row and the
// whole story), or nothing: a missing or blank file is no problem.
std::optional<std::pair<std::string, std::string>> ConfigFileProblem();

enum class ConfigSave {
  KeepBroken,     // a broken config.json (as loaded, or as it is now on disk) is left alone: refused
  ReplaceBroken,  // a sign-in, on the user's word: its text is kept as config.json.broken first
};
// Replaces config.json in one step, mode 0600, and clears Broken.
// `kept_aside`: set when a broken file was kept as config.json.broken.
base::Status SaveConfig(TrayConfig& cfg, ConfigSave mode = ConfigSave::KeepBroken,
                        bool* kept_aside = nullptr);

}  // namespace tray
