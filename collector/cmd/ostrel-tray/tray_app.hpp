// The tray program on Qt: the hidden main window, the tray icon and its
// menu, the dialogs, and the supervised collector. Every change of the
// configuration, the menu and the dialogs happens on the UI thread; the
// supervisor's callback and the background tasks hand their work over.
#pragma once

#include <QObject>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "collector/cmd/ostrel-tray/config_store.hpp"
#include "collector/cmd/ostrel-tray/menu_model.hpp"
#include "collector/cmd/ostrel-tray/portal.hpp"
#include "collector/cmd/ostrel-tray/tray_state.hpp"
#include "collector/supervisor/supervisor.hpp"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace tray {

class MainView;

class MainWindow : public QWidget {
 protected:
  void closeEvent(class QCloseEvent* event) override;
};

// Asks a tray already running for this user to bring its window forward.
void AskRunningTrayToShow();

class TrayApp {
 public:
  TrayApp();
  ~TrayApp();
  // Start-up after the application exists: window, supervisor, menu, and
  // either the collector or the sign-in dialog.
  void Start();
  // Stops the collector; returns once it has ended.
  void Shutdown();

  void RebuildMenu();
  void RestartCollector();
  void ShowSignInDialog(const std::string& address, const std::string& email);
  void SyncNow();

 private:
  void Run(const MenuItem& item, const TraySyncStatus& sync);
  void Render(QMenu* menu, const std::vector<MenuItem>& items, const TraySyncStatus& sync);
  void PickFolder(int account);  // -1: the main window's button
  void RemoveFolder(int account, const std::string& folder);
  void OnSignedIn(const DaemonConfigResp& resp, const std::string& address, const std::string& email,
                  const std::string& password);
  void ShowError(const std::string& message);
  void SetPaused(bool paused);
  void ReleaseRemovals();
  void TrustAgentSettings(const std::string& root);
  void Redeliver();
  void OpenLog();
  void ShowMainWindow();
  void ShowConfigProblem();
  void ShowStartFailure();
  void OpenDocument(const std::string& folder, const std::string& path);
  void IgnoreDocument(const std::string& folder, const std::string& path);
  void SetAutostart(bool on);
  // Looks at config.json when it changed: a file broken by hand shows its
  // row; a broken one that was mended is read again and the collector
  // started on it.
  void CheckConfigFile();
  // The window's contents from the same state as the menu.
  void ShowInWindow(const std::string& status_line, const TraySyncStatus& sync,
                    const supervisor::SupervisorStatus& st, const std::vector<std::string>& trouble);
  // Icon and tooltip from the current state; the menu dump's last lines.
  void ShowState(const std::string& status_line, const TraySyncStatus& sync,
                 const std::vector<MenuItem>& items);
  // Re-reads status.json when the collector rewrote it in the middle of a
  // pass (its progress), since the supervisor only reports whole passes.
  void WatchStatusFile();

  QObject ctx_;  // owns the lasting actions; receives work handed to the UI thread
  MainWindow window_;
  TrayConfig cfg_;
  supervisor::Supervisor sup_;
  QSystemTrayIcon* tray_ = nullptr;
  QMenu* menu_ = nullptr;
  QAction* status_action_ = nullptr;
  QAction* sync_now_action_ = nullptr;
  LastingItem status_item_{"狀態：尚未開始", false};
  LastingItem sync_now_item_{"立刻同步", true};
  bool rebuild_pending_ = false;  // a rebuild waits for the open menu to close
  bool paused_ = false;           // the user paused syncing (kept in PausedFlagPath)
  bool sync_requested_ = false;   // between a sync-now click and the item's return
  std::string status_stamp_;      // status.json's size and time at the last rebuild
  std::string config_stamp_;      // config.json's, while it is broken
  MainView* view_ = nullptr;      // in window_
};

// Runs `fn` on the UI thread, from any thread; dropped once the tray is gone.
void PostToUi(std::function<void()> fn);

}  // namespace tray
