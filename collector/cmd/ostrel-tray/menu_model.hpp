// What the tray menu shows, as plain data: built from the configuration, the
// supervisor's status and the collector's status file, with no GUI toolkit
// involved. The Qt layer only renders the list and runs the actions.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "collector/cmd/ostrel-tray/config_store.hpp"
#include "collector/supervisor/supervisor.hpp"

namespace tray {

struct trayExtFail {
  std::string path;
  std::string error;
};

struct trayAccountStatus {
  std::string cloud_version;
  bool cloud_check_ok = false;
};

// Removals of one folder that the mass-delete guard holds back.
struct trayHeldRemoval {
  std::string account;  // the account's host
  std::string root;
  int64_t removed_count = 0;
  int64_t manifest_count = 0;
};

// The pass under way, as the collector writes it while the pass runs
// ("progress" in status.json, gone once the pass has ended).
struct trayProgress {
  bool running = false;
  int64_t done = 0;
  int64_t todo = 0;
};

// The tray's reading of status.json.
struct traySyncStatus {
  std::string last_sync;
  int64_t extracted_ok = 0;
  int64_t extract_failed = 0;
  std::vector<trayExtFail> failures;
  bool extractor_ok = false;
  std::string extractor_error;
  std::string cloud_version;
  bool cloud_check_ok = false;
  std::map<std::string, trayAccountStatus> account_details;
  std::vector<trayHeldRemoval> held_removals;
  trayProgress progress;
  bool present = false;  // the file was there and held a JSON object
};

// Lenient: text that is not JSON gives an empty record, a value of the
// wrong type leaves only that key empty.
traySyncStatus decodeSyncStatus(const std::string& text);
traySyncStatus loadAppSyncStatus();

std::string buildStatusLabel(const std::string& top_extractor, const supervisor::Status& st,
                             const traySyncStatus& sync);
std::string syncStatusLabel(bool extractor_set, const traySyncStatus& sync);
bool trayCloudVersionStale(const std::string& cloud_version, bool cloud_check_ok);
// "版本 " follows in the menu; "dev (buildTime)" for development builds.
std::string versionText(const std::string& version, const std::string& build_time);
// The text of the failure details dialog.
std::string failureDetailsText(const traySyncStatus& sync);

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
  ShowMainWindow
};

struct MenuItem {
  MenuRole role = MenuRole::Plain;
  std::string label;
  bool enabled = false;
  MenuAction action = MenuAction::None;
  int account = -1;    // PickFolder, RemoveFolder, OpenKnowledgeBase: the account's index
  std::string folder;  // OpenFolder, RemoveFolder
  std::vector<MenuItem> submenu;
};

// The two items that live for the whole run; their label and enabled state
// carry over from one menu to the next.
struct LastingItem {
  std::string label;
  bool enabled = false;
};

// What the running tray adds beside the menu's fixed rows: why something is
// wrong (below the status line) and the everyday items. Without it the menu
// holds the fixed rows alone.
struct MenuExtras {
  bool paused = false;
  std::vector<std::string> trouble;  // lines under the status item, as troubleLines gives them
  bool held_removals = false;        // offer to release the held removals once
};

std::vector<MenuItem> buildMenuItems(const directConfig& cfg, const traySyncStatus& sync,
                                     const LastingItem& status_item, const LastingItem& sync_now_item,
                                     const std::string& version_text, const MenuExtras* extras = nullptr);

// One line per item ("[x] label" enabled, "[ ] label" disabled, "---" a
// separator; submenu items indented), for tests and the development dump.
std::string menuText(const std::vector<MenuItem>& items);

}  // namespace tray
