// What the tray menu shows, as plain data: built from the configuration, the
// supervisor's status and the collector's status file, with no GUI toolkit
// involved. The Qt layer only renders the list and runs the actions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "collector/cmd/ostrel-tray/config_store.hpp"
#include "collector/files/status.hpp"
#include "collector/supervisor/supervisor.hpp"

namespace tray {

// The tray's reading of status.json: the collector's record, and whether
// the file was there at all.
struct TraySyncStatus : collector::SyncStatus {
  bool Present = false;  // the file was there and held a JSON object
};

// Lenient: text that is not JSON gives an empty record, a value of the
// wrong type leaves only that key empty.
TraySyncStatus DecodeTraySyncStatus(const std::string& text);
// The status.json of the collector that `cfg` configures.
TraySyncStatus LoadTraySyncStatus(const TrayConfig& cfg);

// `top_extractor`: the extractor the line speaks for (EffectiveExtractor).
std::string BuildStatusLabel(const std::string& top_extractor, const supervisor::SupervisorStatus& st,
                             const TraySyncStatus& sync);
std::string SyncStatusLabel(bool extractor_set, const TraySyncStatus& sync);
bool TrayCloudVersionStale(const std::string& cloud_version, bool cloud_check_ok);
// "版本 " follows in the menu; "dev (buildTime)" for development builds.
std::string VersionText(const std::string& version, const std::string& build_time);
// The text of the failure details dialog.
std::string FailureDetailsText(const TraySyncStatus& sync);

enum class MenuRole { Plain, Separator, StatusItem, SyncNowItem };
enum class MenuAction {
  None,
  OpenInstallPage,
  OpenFolder,
  RemoveFolder,
  PickFolder,
  ShowFailures,
  SyncNow,
  AddAccount,
  Quit,
  OpenKnowledgeBase,
  ReleaseRemovals,
  TogglePause,
  OpenLog,
  ShowMainWindow,
  TrustAgentSettings,  // Folder: the folder's absolute root
  Redeliver,
  ShowConfigProblem,  // the broken config.json: why, and an offer to open it
  ShowStartFailure,   // why the collector does not start, in full
  OpenDocument,       // a failed document: Folder and Path
  RetryDocument,
  IgnoreDocument,  // "不再同步這個檔案"
  ToggleAutostart
};

struct MenuItem {
  MenuRole Role = MenuRole::Plain;
  std::string Label;
  bool Enabled = false;
  MenuAction Action = MenuAction::None;
  int Account = -1;             // PickFolder, RemoveFolder, OpenKnowledgeBase: the account's index
  std::string Folder;           // OpenFolder, RemoveFolder; the documents' actions: the folder, when known
  std::string Path;             // the documents' actions: relative to the folder
  std::optional<bool> Checked;  // a switch: whether it is on
  std::vector<MenuItem> Submenu;
};

// The two items that live for the whole run; their label and enabled state
// carry over from one menu to the next.
struct LastingItem {
  std::string Label;
  bool Enabled = false;
};

// What the running tray adds beside the menu's fixed rows: why something is
// wrong (below the status line) and the everyday items. Without it the menu
// holds the fixed rows alone.
struct MenuExtras {
  bool Paused = false;
  std::vector<std::string> Trouble;  // lines under the status item, as TroubleLines gives them
  bool HeldRemovals = false;         // offer to release the held removals once
  // Folders whose Claude settings changed from what was approved: offer to
  // approve them.
  std::vector<collector::UntrustedSettings> Untrusted;
  std::string ConfigProblem;  // the broken config.json's row, which opens it
  bool StartFailure = false;  // the collector does not start: its row tells why
  // The "登入時自動啟動" switch, where the desktop reads ~/.config/autostart.
  std::optional<bool> Autostart;
  // The folder each failed document lies in, by its path (empty: unknown).
  std::map<std::string, std::string> FailedIn;
};

// Failed documents listed one by one in the menu; the rest in the window.
inline constexpr size_t kMenuFailureRows = 5;

std::vector<MenuItem> BuildMenuItems(const TrayConfig& cfg, const TraySyncStatus& sync,
                                     const LastingItem& status_item, const LastingItem& sync_now_item,
                                     const std::string& version_text, const MenuExtras* extras = nullptr);

// One line per item ("[x] label" enabled, "[ ] label" disabled, "---" a
// separator; submenu items indented), for tests and the development dump.
std::string MenuText(const std::vector<MenuItem>& items);

}  // namespace tray
