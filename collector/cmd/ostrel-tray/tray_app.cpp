/*
 * Runs the tray's user interface over a supervised collector process. RebuildMenu is the hub: it
 * combines cfg_, the supervisor's status and the collector's status file into menu, icon, tooltip
 * and window contents. Clicks return through Run, whose handlers edit and save the configuration
 * or leave a signal file for the collector, then rebuild. A timer polls for files changed by
 * others and leads back to the same rebuild. Worker threads and the supervisor's callback reach
 * this state through PostToUi, which is why cfg_ and the widgets carry no lock. Start has to run
 * before anything that touches the actions it creates.
 */
#include "collector/cmd/ostrel-tray/tray_app.hpp"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QSvgRenderer>
#include <QSysInfo>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <tuple>

#include "collector/base/strfmt.hpp"
#include "collector/base/time.hpp"
#include "collector/base/utf8.hpp"
#include "collector/cmd/ostrel-tray/autostart.hpp"
#include "collector/cmd/ostrel-tray/embedded_collector.hpp"
#include "collector/cmd/ostrel-tray/folder_url.hpp"
#include "collector/cmd/ostrel-tray/ignore_file.hpp"
#include "collector/cmd/ostrel-tray/main_view.hpp"
#include "collector/cmd/ostrel-tray/portal.hpp"
#include "collector/cmd/ostrel-tray/settings.hpp"
#include "collector/cmd/ostrel-tray/submenu_click.hpp"
#include "collector/files/agent_trust.hpp"
#include "collector/files/status.hpp"
#include "collector/platform/fs.hpp"

namespace tray {

namespace {

// How long the sync-now item stays disabled after a click. It is a fixed time, not tied to the end
// of the pass.
constexpr int kSyncNowPauseMs = 8000;
// Upper bound, roughly, on how late the tray notices a rewritten status file, an edited
// config.json or a second launch.
constexpr int kStatusFileCheckMs = 1000;

// Held both while g_ui is tested and while the call is queued on it, so the object cannot be
// withdrawn between the two steps.
std::mutex g_ui_mu;
QObject* g_ui = nullptr;  // guarded by g_ui_mu

QString q(const std::string& s) {
  return QString::fromStdString(s);
}
std::string s(const QString& q) {
  return q.toStdString();
}

// Development aid: OSTREL_TRAY_MENU_DUMP names a file that receives the
// menu's text, then the icon's name and the tooltip, at every rebuild, also
// where no system tray exists.
void dumpMenu(const std::vector<MenuItem>& items, TrayIcon icon, const std::string& tooltip) {
  // Unset and empty both mean no dump, so a normal run pays one environment lookup per rebuild.
  const char* path = std::getenv("OSTREL_TRAY_MENU_DUMP");
  if (path == nullptr || *path == '\0') return;
  std::string text = MenuText(items);
  text += "icon: " + std::string(TrayIconName(icon)) + "\n";
  std::string tip = tooltip;
  // Keeps a tooltip of several lines on one line of the dump: "a\nb" is written as "tooltip: a|b".
  std::replace(tip.begin(), tip.end(), '\n', '|');
  text += "tooltip: " + tip + "\n";
  std::ignore = platform::WriteFileAtomic(platform::PathFromUtf8(path), text, 0644);
}

// The state icons, drawn from their SVG files at the sizes trays ask for.
const QIcon& stateIcon(TrayIcon which) {
  // Filled on first use and kept for the life of the process. The enum value is the index, so a
  // new TrayIcon value needs a larger array. There is no lock: call it from the UI thread, where
  // pixmaps belong anyway.
  static std::array<QIcon, 6> icons;
  QIcon& icon = icons[static_cast<size_t>(which)];
  if (icon.isNull()) {
    QSvgRenderer svg(QString(":/icons/%1.svg").arg(QString::fromUtf8(TrayIconName(which).data())));
    for (int size : {16, 22, 24, 32, 48, 64}) {
      QPixmap pixmap(size, size);
      pixmap.fill(Qt::transparent);
      QPainter painter(&pixmap);
      svg.render(&painter);
      // The painter has to let go of the pixmap before the icon takes its copy; a pixmap still
      // being painted on must not be shared.
      painter.end();
      icon.addPixmap(pixmap);
    }
  }
  return icon;
}

// Escape and the window's close button wait, like the buttons, while the
// portal's answer is awaited.
class SignInDialog : public QDialog {
 public:
  using QDialog::QDialog;
  bool Busy = false;
  void reject() override {
    if (!Busy) QDialog::reject();
  }
};

// Any Lstat failure, not just a missing file, reads as "does not exist".
bool fileExists(const std::string& path) {
  return platform::Lstat(platform::PathFromUtf8(path)).has_value();
}

// A second launch leaves this file for the running tray, which shows its
// window and removes it.
std::string showWindowSignalPath() {
  return platform::Utf8FromPath(platform::PathFromUtf8(AppDir()) / "show-window");
}

// A cheap change mark built from size and modification time, so a file of 120 bytes with MtimeNsec
// 7 gives "120/7". A missing file gives "", which makes creation and deletion count as changes
// too.
std::string fileStamp(const std::string& path) {
  auto info = platform::Lstat(platform::PathFromUtf8(path));
  return info ? std::to_string(info->Size) + "/" + std::to_string(info->MtimeNsec) : "";
}

// Leaves a signal file where the collector looks for it: beside its
// manifest, wherever config.json puts that.
void leaveSignal(const std::filesystem::path& path) {
  std::ignore = platform::MkdirAll(path.parent_path());
  std::ignore = platform::WriteFile(path, "", 0644);
}

// Desktops that follow the XDG autostart rules; elsewhere the switch is not offered.
bool autostartOffered() {
  // Qt reports the kernel in lower case, so "freebsd" and "openbsd" pass by their ending while
  // "darwin" and "winnt" do not.
  const QString kernel = QSysInfo::kernelType();
  return kernel == "linux" || kernel.endsWith("bsd");
}

// Seconds since the clock's epoch are handed on as Unix time; fractions of a second are cut off.
std::string localHourMinute(supervisor::TimePoint at) {
  return base::FormatLocalHourMinute(
      std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count());
}

}  // namespace

// Returns without waiting for an answer. The running tray finds the file at its next timer tick,
// see WatchStatusFile.
void AskRunningTrayToShow() {
  std::ignore = platform::WriteFile(platform::PathFromUtf8(showWindowSignalPath()), "", 0644);
}

// Queued even when called on the UI thread, so `fn` never runs inside the caller; code that needs
// its effect at once must call directly. Calls run in the order they were posted by one thread.
void PostToUi(std::function<void()> fn) {
  std::lock_guard lock(g_ui_mu);
  if (g_ui != nullptr) QMetaObject::invokeMethod(g_ui, std::move(fn), Qt::QueuedConnection);
}

// Closing only hides the window. Ignoring the event keeps the widget alive for ShowMainWindow and
// for the dialogs that use it as parent.
void MainWindow::closeEvent(QCloseEvent* event) {
  hide();
  event->ignore();
}

// Construct it on the UI thread: queued calls run on the thread ctx_ belongs to. There is one
// g_ui, so a second instance would take over the first one's calls.
TrayApp::TrayApp() {
  std::lock_guard lock(g_ui_mu);
  g_ui = &ctx_;
}

TrayApp::~TrayApp() {
  {
    // Withdrawn before the collector is stopped, so that callbacks fired while stopping are
    // dropped instead of reaching a half-destroyed object. The lock ends with this block: held
    // across Shutdown, it could block a supervisor callback in PostToUi while Stop waits for that
    // same thread.
    std::lock_guard lock(g_ui_mu);
    g_ui = nullptr;
  }
  Shutdown();
}

void TrayApp::Shutdown() {
  sup_.Stop();
}

void TrayApp::Start() {
  // First, because the menu, the manifest path and the choice at the end of Start all depend on
  // it.
  cfg_ = LoadConfig();

  window_.setWindowTitle("Ostrel RAG");
  window_.resize(520, 560);
  // A signal left over from an earlier run would otherwise pop up the window at the first timer
  // tick.
  std::ignore = platform::RemoveFile(platform::PathFromUtf8(showWindowSignalPath()));

  // The engine and its OCR module first: the collector looks for the
  // engine beside its own copy, the engine for the module beside itself.
  std::ignore = EnsureEmbeddedOcrModule(EmbeddedOcrModule());
  std::ignore = EnsureEmbeddedEngine(EmbeddedEngine());
  sup_.BinPath = CollectorBinPath(EmbeddedCollector());
  sup_.ConfigPath = ConfigPath();

  // A pause outlives the program as a flag file, so it is read back before anything could start
  // the collector.
  paused_ = fileExists(PausedFlagPath());
  QApplication::setWindowIcon(QIcon(":/icons/app.svg"));

  // Both lasting actions must exist before the first RebuildMenu, which sets their text. They
  // belong to ctx_ rather than to a menu, so they survive each replaced menu.
  status_action_ = new QAction(q(status_item_.Label), &ctx_);
  status_action_->setEnabled(false);
  sync_now_action_ = new QAction(q(sync_now_item_.Label), &ctx_);
  QObject::connect(sync_now_action_, &QAction::triggered, &ctx_, [this] { SyncNow(); });

  // Without a system tray tray_ stays null; the window, the timer and the collector still work,
  // and RebuildMenu stops short of building a QMenu.
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    tray_ = new QSystemTrayIcon(&ctx_);
    tray_->setIcon(stateIcon(TrayIcon::Stopped));
    tray_->setToolTip("Ostrel RAG");
    // A left click opens the same menu as a right click.
    QObject::connect(tray_, &QSystemTrayIcon::activated, &ctx_,
                     [this](QSystemTrayIcon::ActivationReason why) {
                       // The null test covers a click that arrives before the first menu has been
                       // built.
                       if (why == QSystemTrayIcon::Trigger && menu_ != nullptr) menu_->popup(QCursor::pos());
                     });
    tray_->show();
  }
  // Runs while view_ is still null, so this pass fills the menu alone; the window gets its
  // contents from a later rebuild.
  RebuildMenu();
  // Called on the supervisor's thread; the menu belongs to the UI thread.
  sup_.SetOnChange([this](supervisor::SupervisorStatus) { PostToUi([this] { RebuildMenu(); }); });

  auto* layout = new QVBoxLayout(&window_);
  auto* title = new QLabel("Ostrel RAG 知識同步");
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  title->setAlignment(Qt::AlignCenter);
  layout->addWidget(title);
  layout->addWidget(
      new QLabel("把檔案丟進你選的資料夾，就會自動進你的知識庫。\n這個程式會待在選單列/"
                 "系統匣，關掉視窗它仍在背景看守。"));
  auto* add = new QPushButton("新增知識資料夾…");
  // -1 stands for "no particular account": PickFolder then uses the first one, or the account-less
  // folder list when there is none.
  QObject::connect(add, &QPushButton::clicked, &ctx_, [this] { PickFolder(-1); });
  layout->addWidget(add);
  view_ = new MainView;
  view_->OnOpen = [this](const std::string& folder, const std::string& path) { OpenDocument(folder, path); };
  // Retrying one document asks for a whole pass, so the folder and path are not needed.
  view_->OnRetry = [this](const std::string&, const std::string&) { SyncNow(); };
  view_->OnIgnore = [this](const std::string& folder, const std::string& path) {
    IgnoreDocument(folder, path);
  };
  layout->addWidget(view_, 1);

  WatchStatusFile();

  // Taken before the event loop delivers the first timer tick; left empty, it would make that tick
  // treat an existing config.json as changed.
  config_stamp_ = fileStamp(ConfigPath());
  if (cfg_.Broken()) {
    // Nothing starts on a file the collector would refuse, and the sign-in
    // is not offered as if this were a first run: the row says what is wrong.
    RebuildMenu();
  } else if (IsConnected(cfg_)) {
    // A remembered pause keeps the collector stopped here; SetPaused(false) starts it later.
    if (!paused_) sup_.Start();
    RebuildMenu();
  } else {
    status_item_.Label = "狀態：尚未連線";
    status_action_->setText(q(status_item_.Label));
    ShowSignInDialog("", "");
  }
}

// Safe to call as often as wanted: it reads the whole state afresh and keeps nothing between calls
// but the label, the menu and the pending flag. UI thread only. A broken configuration and a pause
// are shown only when no child runs, since a collector started earlier may still be working and
// its real state matters more.
void TrayApp::RebuildMenu() {
  const bool has_tray = tray_ != nullptr;

  TraySyncStatus sync = LoadTraySyncStatus(cfg_);
  supervisor::SupervisorStatus st = sup_.Status();
  const bool running =
      st.State == supervisor::ChildState::Starting || st.State == supervisor::ChildState::Watching;
  if (cfg_.Broken() && !running) {
    status_item_.Label = "狀態：設定檔有錯，同步沒有啟動";
  } else if (paused_ && !running) {
    status_item_.Label = "狀態：已暫停";
  } else {
    // Also reached when the configuration is broken or paused but the child has not stopped yet.
    status_item_.Label = "狀態：" + BuildStatusLabel(EffectiveExtractor(cfg_), st, sync);
  }
  const TrayFacts facts{.Paused = paused_, .SyncRequested = sync_requested_};
  MenuExtras extras{.Paused = paused_,
                    .Trouble = TroubleLines(cfg_, st, sync, facts),
                    .HeldRemovals = !sync.HeldRemovals.empty(),
                    .Untrusted = sync.Untrusted,
                    .ConfigProblem = cfg_.BrokenRow,
                    .StartFailure = st.FailedRuns > 0 && !st.LastFailure.empty(),
                    .Autostart = autostartOffered() ? std::optional<bool>(AutostartEnabled()) : std::nullopt};
  const std::vector<std::string> folders = cfg_.Folders();
  // Only the rows the menu lists need their folder.
  for (const collector::ExtractFail& f : DocumentFailures(sync)) {
    // Looking up the folder of every failure would be wasted work: with thousands of failures, the
    // loop still ends after kMenuFailureRows entries.
    if (extras.FailedIn.size() == kMenuFailureRows) break;
    extras.FailedIn[f.Path] = FolderOfDocument(folders, f.Path);
  }
  std::vector<MenuItem> items = BuildMenuItems(cfg_, sync, status_item_, sync_now_item_,
                                               VersionText(OSTREL_VERSION, OSTREL_BUILD_TIME), &extras);
  const TrayIcon icon = ChooseTrayIcon(cfg_, st, sync, facts);
  std::vector<std::string> tip_lines = extras.Trouble;
  // The reason the configuration is unusable goes ahead of the other trouble, in the tooltip and
  // in the window alike.
  if (cfg_.Broken()) tip_lines.insert(tip_lines.begin(), cfg_.BrokenRow);
  const std::string tooltip = TrayTooltip(status_item_.Label, sync, tip_lines);
  // Comes before the return for a missing tray, so the dump works on a machine without one.
  dumpMenu(items, icon, tooltip);
  if (view_ != nullptr) ShowInWindow(status_item_.Label, sync, st, tip_lines);
  if (!has_tray) return;
  tray_->setIcon(stateIcon(icon));
  tray_->setToolTip(q(tooltip));

  // Icon and tooltip are already up to date at this point; only the rows wait.
  if (menu_ != nullptr && menu_->isVisible()) {
    // Replacing an open menu would close it under the user's pointer at
    // every pass; the lasting items change in place and the rest follows
    // when it closes.
    status_action_->setText(q(status_item_.Label));
    sync_now_action_->setText(q(sync_now_item_.Label));
    sync_now_action_->setEnabled(sync_now_item_.Enabled);
    // Picked up by the aboutToHide handler below. Several rebuilds during one opening collapse
    // into a single one.
    rebuild_pending_ = true;
    return;
  }
  rebuild_pending_ = false;
  auto* menu = new QMenu("Ostrel RAG");
  Render(menu, items, sync);
  QObject::connect(menu, &QMenu::aboutToHide, &ctx_, [this] {
    // Posted rather than called, so that the menu has finished hiding before it is replaced.
    if (rebuild_pending_) PostToUi([this] { RebuildMenu(); });
  });
  // The tray icon gets the new menu before the old one is let go, so it never points at a deleted
  // menu. setContextMenu takes no ownership, hence the explicit release. That has to be
  // deleteLater, because this call may come from a click on one of the old menu's own rows.
  tray_->setContextMenu(menu);
  if (menu_ != nullptr) menu_->deleteLater();
  menu_ = menu;
}

// Calls itself for submenus. Items and status are copied into the click handlers: the vectors
// RebuildMenu built are gone by the time of a click. A click therefore acts on what the menu
// showed, not on a later state. The connections use the menu as context and end with it.
void TrayApp::Render(QMenu* menu, const std::vector<MenuItem>& items, const TraySyncStatus& sync) {
  for (const MenuItem& item : items) {
    switch (item.Role) {
      case MenuRole::Separator:
        menu->addSeparator();
        // Continues the loop over the items, not the switch; only a Plain row goes on to the code
        // below.
        continue;
      case MenuRole::StatusItem:
        status_action_->setText(q(item.Label));
        status_action_->setEnabled(item.Enabled);
        // Adds the shared action without handing it over; its click was connected once in Start,
        // so connecting it here would sync several times per click.
        menu->addAction(status_action_);
        continue;
      case MenuRole::SyncNowItem:
        sync_now_action_->setText(q(item.Label));
        sync_now_action_->setEnabled(item.Enabled);
        menu->addAction(sync_now_action_);
        continue;
      case MenuRole::Plain:
        break;
    }
    // Tests whether the item has a tick box at all; whether it is ticked is the value inside.
    // setChecked does not emit triggered, so drawing the state runs nothing.
    if (item.Checked) {
      QAction* action = menu->addAction(q(item.Label));
      action->setCheckable(true);
      action->setChecked(*item.Checked);
      action->setEnabled(item.Enabled);
      QObject::connect(action, &QAction::triggered, menu, [this, item, sync] { Run(item, sync); });
      continue;
    }
    if (!item.Submenu.empty()) {
      QMenu* sub = menu->addMenu(q(item.Label));
      sub->setEnabled(item.Enabled);
      Render(sub, item.Submenu, sync);
      // A row can have a submenu and an action of its own. Its click goes through
      // SubmenuEntryClick instead of a triggered connection like the ones for ordinary rows.
      if (item.Action != MenuAction::None) {
        new SubmenuEntryClick(menu, sub->menuAction(), [this, item, sync] { Run(item, sync); });
      }
      continue;
    }
    QAction* action = menu->addAction(q(item.Label));
    action->setEnabled(item.Enabled);
    if (item.Action != MenuAction::None) {
      QObject::connect(action, &QAction::triggered, menu, [this, item, sync] { Run(item, sync); });
    }
  }
}

// Dispatches a row to its handler. Folder, path and account come from the row as it was built, so
// the account index has to be checked again: cfg_ may have been reloaded since.
void TrayApp::Run(const MenuItem& item, const TraySyncStatus& sync) {
  switch (item.Action) {
    case MenuAction::None:
      break;
    case MenuAction::OpenInstallPage: {
      QUrl url(q(InstallPageURL()), QUrl::StrictMode);
      if (url.isValid()) QDesktopServices::openUrl(url);
      break;
    }
    case MenuAction::OpenFolder: {
      QUrl url = folderUrl(item.Folder);
      if (url.isValid()) QDesktopServices::openUrl(url);
      break;
    }
    case MenuAction::OpenKnowledgeBase: {
      // With two accounts, the indexes 0 and 1 pass while -1 and 2 do nothing.
      if (item.Account < 0 || static_cast<size_t>(item.Account) >= cfg_.Accounts.size()) break;
      QUrl url(q(KnowledgeBasePageURL(cfg_.Accounts[item.Account].CypherURL)), QUrl::StrictMode);
      if (url.isValid()) QDesktopServices::openUrl(url);
      break;
    }
    case MenuAction::ReleaseRemovals:
      ReleaseRemovals();
      break;
    case MenuAction::TrustAgentSettings:
      TrustAgentSettings(item.Folder);
      break;
    case MenuAction::Redeliver:
      Redeliver();
      break;
    case MenuAction::TogglePause:
      SetPaused(!paused_);
      break;
    case MenuAction::OpenLog:
      OpenLog();
      break;
    case MenuAction::ShowMainWindow:
      ShowMainWindow();
      break;
    case MenuAction::RemoveFolder:
      RemoveFolder(item.Account, item.Folder);
      break;
    case MenuAction::PickFolder:
      PickFolder(item.Account);
      break;
    case MenuAction::ShowFailures:
      // Lists the failures the menu was built from, even if a newer pass has finished meanwhile.
      QMessageBox::information(&window_, "萃取失敗詳情", q(FailureDetailsText(sync)));
      break;
    case MenuAction::SyncNow:
      SyncNow();
      break;
    case MenuAction::AddAccount:
      ShowSignInDialog("", "");
      break;
    case MenuAction::ShowConfigProblem:
      ShowConfigProblem();
      break;
    case MenuAction::ShowStartFailure:
      ShowStartFailure();
      break;
    case MenuAction::OpenDocument:
      OpenDocument(item.Folder, item.Path);
      break;
    case MenuAction::RetryDocument:
      SyncNow();
      break;
    case MenuAction::IgnoreDocument:
      IgnoreDocument(item.Folder, item.Path);
      break;
    case MenuAction::ToggleAutostart:
      SetAutostart(!AutostartEnabled());
      break;
    case MenuAction::Quit:
      // Stopped here, before the event loop ends, so the collector does not depend on the
      // destructor for its shutdown.
      sup_.Stop();
      QCoreApplication::exit(0);  // quit() would be refused by the shown main window
      break;
  }
}

// Stop and start make the collector read its configuration again, so save first and call this
// afterwards. While paused or broken it only stops; the later resume or repair does the starting.
void TrayApp::RestartCollector() {
  sup_.Stop();
  if (!paused_ && !cfg_.Broken()) sup_.Start();
}

void TrayApp::SetPaused(bool paused) {
  paused_ = paused;
  if (paused) {
    // On a first run the directory may not exist yet, and the flag could not be written without
    // it.
    std::ignore = platform::MkdirAll(platform::PathFromUtf8(AppDir()));
    std::ignore = platform::WriteFile(platform::PathFromUtf8(PausedFlagPath()), "", 0644);
    // The flag is written before the collector stops, so the pause is already on disk if the
    // program ends in between.
    sup_.Stop();
  } else {
    std::ignore = platform::RemoveFile(platform::PathFromUtf8(PausedFlagPath()));
    // Resuming starts nothing without a connection or on a broken file; signing in or mending the
    // file goes through RestartCollector instead.
    if (IsConnected(cfg_) && !cfg_.Broken()) sup_.Start();
  }
  RebuildMenu();
}

void TrayApp::ReleaseRemovals() {
  auto answer = QMessageBox::question(
      &window_, "放行下架",
      "確定這些檔案是你刪掉的？\n下一輪同步會把它們從知識庫下架，之後大量刪除的保護照常生效。");
  if (answer != QMessageBox::Yes) return;
  // Left before SyncNow asks for the pass, so that pass can already find the release. Nothing is
  // written unless the user says yes.
  leaveSignal(collector::ReleaseRemovalsSignalPath(cfg_.ManifestPath()));
  SyncNow();
}

void TrayApp::TrustAgentSettings(const std::string& root) {
  std::string file;
  for (const collector::UntrustedSettings& u : LoadTraySyncStatus(cfg_).Untrusted)
    if (u.Root == root) file = u.File;
  auto answer =
      QMessageBox::question(&window_, "信任 Claude 設定",
                            q("「" + root + "」的 Claude 設定（" + file +
                              "）跟你核可過的不一樣，可能是別人放進共用資料夾的。\n"
                              "請先打開檢查內容。確定沒問題、要讓 Claude 照這些設定在這個資料夾執行？"));
  if (answer != QMessageBox::Yes) return;
  // A failed approval ends here with the error shown; no pass is requested, since nothing has
  // changed for it.
  if (auto approved = collector::ApproveAgentFiles(platform::PathFromUtf8(root)); !approved) {
    QMessageBox::warning(&window_, "信任 Claude 設定", q("無法記下核可：" + approved.error().Message()));
    return;
  }
  SyncNow();
}

void TrayApp::Redeliver() {
  auto answer =
      QMessageBox::question(&window_, "全部重新送出",
                            "把每個資料夾裡的每份文件再送一次到知識庫（知識庫重設或還原、頁面不見時用）。\n"
                            "已做好的卡片直接重送，不會再花模型額度；文件多時要一些時間。確定？");
  if (answer != QMessageBox::Yes) return;
  // Same order as in ReleaseRemovals: first the special signal, then the request for a pass.
  leaveSignal(collector::RedeliverSignalPath(cfg_.ManifestPath()));
  SyncNow();
}

void TrayApp::OpenLog() {
  const std::string log = CollectorLogPath();
  // Checked first so that the user gets an explanation instead of a desktop error about a missing
  // file.
  if (!fileExists(log)) {
    QMessageBox::information(&window_, "Ostrel RAG", "還沒有紀錄：同步程式尚未執行過。");
    return;
  }
  QDesktopServices::openUrl(QUrl::fromLocalFile(q(log)));
}

void TrayApp::ShowMainWindow() {
  // show alone may leave the window behind others; raise and activateWindow bring it forward as
  // far as the desktop allows.
  window_.show();
  window_.raise();
  window_.activateWindow();
}

void TrayApp::WatchStatusFile() {
  auto* timer = new QTimer(&ctx_);
  QObject::connect(timer, &QTimer::timeout, &ctx_, [this] {
    // Removed before the window is shown, so one launch brings it forward once rather than at
    // every tick.
    if (fileExists(showWindowSignalPath())) {
      std::ignore = platform::RemoveFile(platform::PathFromUtf8(showWindowSignalPath()));
      ShowMainWindow();
    }
    // Ahead of the status check, because a mended file replaces cfg_ and with it perhaps the
    // manifest path used to find the status file.
    CheckConfigFile();
    std::string stamp = fileStamp(platform::Utf8FromPath(collector::StatusFilePath(cfg_.ManifestPath())));
    // Ends the usual tick: an unchanged stamp costs no parsing and no rebuild. A status file that
    // vanishes gives "" and does cause one.
    if (stamp == status_stamp_) return;
    status_stamp_ = stamp;
    RebuildMenu();
  });
  timer->start(kStatusFileCheckMs);
}

// What happens depends on whether cfg_ was already broken. If it was good, only a new problem is
// noted and the rest of cfg_ stays as loaded; a readable edit, including the tray's own save,
// changes nothing here. If it was broken, the file is loaded again in full.
void TrayApp::CheckConfigFile() {
  const std::string stamp = fileStamp(ConfigPath());
  if (stamp == config_stamp_) return;
  config_stamp_ = stamp;
  if (!cfg_.Broken()) {
    // Broken by hand while the tray runs: said at once. The collector keeps
    // the configuration it started with; it is restarted once the file is mended.
    if (auto problem = ConfigFileProblem()) {
      // Sets just the two texts. Accounts and folders stay in cfg_, so the menu keeps their rows.
      std::tie(cfg_.BrokenRow, cfg_.BrokenDetail) = *problem;
      RebuildMenu();
    }
    return;
  }
  TrayConfig loaded = LoadConfig();
  if (loaded.Broken()) {
    cfg_ = std::move(loaded);  // the new line and column
    RebuildMenu();
    return;
  }
  cfg_ = std::move(loaded);
  if (IsConnected(cfg_)) {
    // Stops first, because the collector from before the breakage may still be running on the old
    // configuration.
    RestartCollector();
  } else {
    ShowSignInDialog("", "");
  }
  RebuildMenu();
}

void TrayApp::ShowConfigProblem() {
  QMessageBox box(QMessageBox::Warning, "設定檔有錯", q(cfg_.BrokenDetail), QMessageBox::NoButton, &window_);
  QPushButton* open = box.addButton("打開設定檔", QMessageBox::AcceptRole);
  box.addButton(QMessageBox::Close);
  box.exec();
  // The button belongs to the box, so it is compared while the box is still in scope. Closing the
  // box any other way opens nothing.
  if (box.clickedButton() == open) QDesktopServices::openUrl(QUrl::fromLocalFile(q(ConfigPath())));
}

void TrayApp::ShowStartFailure() {
  // Asked again instead of taken from the menu, so the text is the latest failure.
  const supervisor::SupervisorStatus st = sup_.Status();
  QMessageBox box(QMessageBox::Warning, "同步程式無法啟動",
                  q("同步程式一啟動就結束了，原因：\n\n" + st.LastFailure +
                    "\n\n排除後它會自動再試；完整紀錄在紀錄檔裡。"),
                  QMessageBox::NoButton, &window_);
  QPushButton* log = box.addButton("打開紀錄檔", QMessageBox::AcceptRole);
  box.addButton(QMessageBox::Close);
  box.exec();
  if (box.clickedButton() == log) OpenLog();
}

void TrayApp::OpenDocument(const std::string& folder, const std::string& path) {
  // An empty folder would leave a relative path, resolved against whatever directory the tray was
  // started in.
  if (folder.empty() || path.empty()) return;
  const std::string full =
      platform::Utf8FromPath(platform::PathFromUtf8(folder) / platform::PathFromUtf8(path));
  if (!fileExists(full)) {
    QMessageBox::information(&window_, "Ostrel RAG", q("找不到這個檔案了：\n" + full));
    return;
  }
  QDesktopServices::openUrl(QUrl::fromLocalFile(q(full)));
}

void TrayApp::IgnoreDocument(const std::string& folder, const std::string& path) {
  if (folder.empty() || path.empty()) return;
  auto answer = QMessageBox::question(
      &window_, "不再同步這個檔案",
      q("以後不再把「" + path + "」送進知識庫？\n\n它會寫進 " + folder + "/" + kIgnoreFileName +
        "，已經在知識庫裡的會下架。想恢復時，刪掉那個檔案裡的這一行就好。"));
  if (answer != QMessageBox::Yes) return;
  // The namespace is needed: without it the name would find this member, which takes the same
  // arguments and would call itself without end.
  if (auto done = tray::IgnoreDocument(folder, path); !done) {
    ShowError("沒能寫入 " + std::string(kIgnoreFileName) + "：" + done.error().Message());
    return;
  }
  // Asks for a pass at once so the new ignore line takes effect without waiting for the next
  // regular one.
  SyncNow();
}

void TrayApp::SetAutostart(bool on) {
  // Qualified for the same reason as in IgnoreDocument. The path is that of the running
  // executable, so a program moved later has to be switched on again.
  if (auto done = tray::SetAutostart(on, s(QCoreApplication::applicationFilePath())); !done) {
    ShowError("沒能變更登入時自動啟動：" + done.error().Message());
  }
  // Also after a failure: Qt has already flipped the tick on the click, and the rebuild sets it
  // back to what AutostartEnabled reports.
  RebuildMenu();
}

// The caller checks that view_ exists. Status, pass and trouble are passed in so that window and
// menu show the same moment, not two separate reads.
void TrayApp::ShowInWindow(const std::string& status_line, const TraySyncStatus& sync,
                           const supervisor::SupervisorStatus& st, const std::vector<std::string>& trouble) {
  MainViewData data;
  for (const AccountCfg& a : cfg_.Accounts) {
    data.Accounts.push_back({AccountDisplayName(a) + AccountEngineLabel(cfg_.Extractor, a), a.WatchFolders});
  }
  data.State = status_line;
  // A default time point means no round has finished yet, and the line is left empty.
  if (st.LastRoundAt != supervisor::TimePoint{}) {
    data.LastPass = "上次同步：" + localHourMinute(st.LastRoundAt);
    // With 12 sent and 3 failed the line ends in "（12 份送進知識庫、3 份沒有成功）"; with both at zero it shows
    // the time alone.
    if (sync.ExtractedOK > 0 || FailedDocumentCount(sync) > 0) {
      data.LastPass +=
          base::Sprintf("（%d 份送進知識庫、%d 份沒有成功）", sync.ExtractedOK, FailedDocumentCount(sync));
    }
  }
  data.Trouble = trouble;
  const std::vector<std::string> folders = cfg_.Folders();
  for (const supervisor::RecentDocument& d : st.Recent) {
    // The root reported with the document wins; searching the configured folders is the fallback
    // for entries without one.
    std::string folder = d.Root.empty() ? FolderOfDocument(folders, d.Path) : d.Root;
    std::string note = d.Status == collector::Outcome::Removed ? "已從知識庫下架" : "已送進知識庫";
    data.Recent.push_back({folder, d.Path, note + " " + localHourMinute(d.At)});
  }
  constexpr size_t kWindowFailureRows = 500;  // a pass of thousands failing is said by its count
  for (const collector::ExtractFail& f : DocumentFailures(sync)) {
    if (data.Failed.size() == kWindowFailureRows) break;
    data.Failed.push_back({FolderOfDocument(folders, f.Path), f.Path, f.Error});
  }
  view_->Show(data);
}

void TrayApp::ShowError(const std::string& message) {
  QMessageBox::critical(&window_, "Ostrel RAG", q(message));
}

// Shared by the menu item, the retry rows and the handlers that leave their own signal first. It
// changes the label at once so the click is seen to have worked, before the collector has reported
// anything.
void TrayApp::SyncNow() {
  leaveSignal(collector::SyncNowSignalPath(cfg_.ManifestPath()));
  sync_now_item_ = {"同步中…", false};
  sync_requested_ = true;
  RebuildMenu();
  // ctx_ as context drops the timer together with the tray. The item returns after the 8 seconds
  // even if the pass is still running.
  QTimer::singleShot(kSyncNowPauseMs, &ctx_, [this] {
    sync_now_item_ = {"立刻同步", true};
    sync_requested_ = false;
    RebuildMenu();
  });
}

// An account index from the menu adds to that account. -1 adds to the first account, or through
// AddWatchFolder when there is no account yet. The window is shown first because the picker needs
// a visible parent; it is hidden again only after the folder has been saved.
void TrayApp::PickFolder(int account) {
  window_.show();
  window_.raise();
  window_.activateWindow();
  // The platform's own folder picker, opened at home rather than wherever
  // the tray happened to be started.
  QString picked = QFileDialog::getExistingDirectory(&window_, "選擇要同步的資料夾", QDir::homePath());
  // Cancelling the picker gives an empty string; nothing is saved or restarted.
  if (picked.isEmpty()) return;
  std::string path = s(picked);
  if (account >= 0) {
    if (static_cast<size_t>(account) < cfg_.Accounts.size()) {
      auto& folders = cfg_.Accounts[account].WatchFolders;
      // Compared as exact text, so picking the same folder twice adds it once.
      if (std::find(folders.begin(), folders.end(), path) == folders.end()) folders.push_back(path);
    }
  } else if (!cfg_.Accounts.empty()) {
    auto& folders = cfg_.Accounts.front().WatchFolders;
    if (std::find(folders.begin(), folders.end(), path) == folders.end()) folders.push_back(path);
  } else {
    AddWatchFolder(cfg_, path);
  }
  if (auto saved = SaveConfig(cfg_); !saved) {
    ShowError(saved.error().Message());
    return;
  }
  // After the save, since the collector works from the file at ConfigPath and not from cfg_. A
  // failed save has returned above, leaving the collector running undisturbed.
  RestartCollector();
  RebuildMenu();
  window_.hide();
}

void TrayApp::RemoveFolder(int account, const std::string& folder) {
  if (account < 0 || static_cast<size_t>(account) >= cfg_.Accounts.size()) return;
  auto& folders = cfg_.Accounts[account].WatchFolders;
  // std::remove shifts elements while still comparing with `folder`, so the argument must not
  // refer to an element of this same list. Run passes the string from its own copy of the item. A
  // folder not in the list leaves it unchanged.
  folders.erase(std::remove(folders.begin(), folders.end(), folder), folders.end());
  if (auto saved = SaveConfig(cfg_); !saved) {
    ShowError(saved.error().Message());
    return;
  }
  RestartCollector();
  RebuildMenu();
}

// Returns at once; the outcome arrives later through OnSignedIn. Empty arguments mean "use what
// the configuration has", so callers without a suggestion pass two empty strings.
void TrayApp::ShowSignInDialog(const std::string& address, const std::string& email) {
  window_.show();
  window_.raise();
  window_.activateWindow();

  auto* dialog = new SignInDialog(&window_);
  // The dialog deletes itself once closed, so later code may reach it or its child widgets only
  // after testing the guard.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle("Ostrel RAG");
  dialog->resize(460, 320);
  auto* layout = new QVBoxLayout(dialog);

  auto* addr = new QLineEdit(dialog);
  addr->setPlaceholderText(q("https://…" + WebHostPrefix() + "ostrel.dev/portal/"));
  addr->setText(q(!address.empty() ? address : cfg_.CypherURL));
  auto* mail = new QLineEdit(dialog);
  mail->setPlaceholderText("你的 Email");
  mail->setText(q(!email.empty() ? email : cfg_.Email));
  auto* pass = new QLineEdit(dialog);
  pass->setEchoMode(QLineEdit::Password);
  pass->setPlaceholderText("你在知識庫設定的密碼");
  auto* message = new QLabel(dialog);
  message->setWordWrap(true);

  layout->addWidget(new QLabel("連上你的知識庫", dialog));
  layout->addWidget(new QLabel("貼上網址，再輸入你在網站上設定的帳號密碼：", dialog));
  layout->addWidget(addr);
  layout->addWidget(mail);
  layout->addWidget(pass);
  layout->addWidget(message);
  auto* buttons = new QDialogButtonBox(dialog);
  QPushButton* connect = buttons->addButton("連線", QDialogButtonBox::AcceptRole);
  QPushButton* cancel = buttons->addButton("取消", QDialogButtonBox::RejectRole);
  layout->addWidget(buttons);
  // reject is virtual, so this reaches SignInDialog's version and is held back while Busy is set.
  // accepted is not wired to accept: the dialog closes only after the portal has said yes.
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);

  // The dialog stays up while the portal answers (up to 20 seconds): it
  // shows "連線中…" with its entries and buttons disabled, then closes on
  // success or takes the next try with the address and e-mail kept.
  auto busy = [dialog, addr, mail, pass, connect, cancel](bool on) {
    dialog->Busy = on;
    for (QWidget* w : std::initializer_list<QWidget*>{addr, mail, pass, connect, cancel}) w->setEnabled(!on);
  };
  // Becomes null when the dialog is destroyed. The raw widget pointers captured below are its
  // children, so one test of the guard covers them all.
  QPointer<SignInDialog> guard(dialog);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &ctx_,
                   [this, guard, addr, mail, pass, message, busy] {
                     // Stops a second submission, by Enter for example, while a request is under
                     // way: the password field is disabled for exactly that time.
                     if (guard.isNull() || !pass->isEnabled()) return;
                     message->setText("連線中…");
                     busy(true);
                     // Read here because the worker must not touch widgets; it gets plain strings.
                     std::string a = s(addr->text()), e = s(mail->text()), p = s(pass->text());
                     // The request blocks: never on the UI thread.
                     std::thread([this, guard, a, e, p, pass, message, busy] {
                       auto resp = FetchConfigByLogin(a, e, p);
                       PostToUi([this, guard, resp, a, e, p, pass, message, busy] {
                         if (guard.isNull()) return;  // closed meanwhile: the user gave up
                         if (!resp) {
                           // Unlocked before the message box opens, so the dialog can be closed
                           // again from then on.
                           busy(false);
                           message->setText(q(resp.error().Message()));
                           pass->clear();
                           QMessageBox::critical(guard, "Ostrel RAG", q(resp.error().Message()));
                           // Tested again because the message box ran its own event loop, during
                           // which the dialog may have gone.
                           if (guard.isNull()) return;
                           guard->raise();
                           guard->activateWindow();
                           pass->setFocus();
                           return;
                         }
                         // Closed first, so the message boxes OnSignedIn may open do not appear on
                         // top of a finished sign-in dialog.
                         guard->accept();
                         OnSignedIn(*resp, a, e, p);
                       });
                     }).detach();
                   });
  dialog->open();
}

// Saves first, then registers the libraries in the background, and restarts the collector only
// when that has ended. A failed save stops everything, so no collector starts on an account that
// is not on disk.
void TrayApp::OnSignedIn(const DaemonConfigResp& resp, const std::string& address, const std::string& email,
                         const std::string& password) {
  // Read before AddOrUpdateAccount adds to the list; afterwards it would be false for a first
  // sign-in too.
  const bool first_account = cfg_.Accounts.empty();
  // Signing in again over a broken file is the user's word to replace it:
  // its text is kept beside it, and what could be read of it (the accounts
  // and folders) stays.
  const bool added = AddOrUpdateAccount(cfg_, resp);
  bool kept_aside = false;
  if (auto saved = SaveConfig(cfg_, ConfigSave::ReplaceBroken, &kept_aside); !saved) {
    ShowError(saved.error().Message());
    return;
  }
  if (kept_aside) {
    QMessageBox::information(
        &window_, "設定檔已重寫",
        q("原本有錯的設定檔另存為 " + ConfigPath() + ".broken；讀得出來的帳號和資料夾都留著了。"));
  }
  // Starting at login is on once someone has signed in, unless they chose.
  if (first_account && autostartOffered() && !AutostartChosen()) SetAutostart(true);
  // cfg_ may change on the UI thread while the request runs, so the worker gets a copy.
  TrayConfig snapshot = cfg_;
  std::thread([this, resp, added, address, email, password, snapshot] {
    // A failed registration is only printed; the sign-in stands and the collector is restarted all
    // the same.
    if (auto reg = RegisterLibraries(address, email, password, snapshot); !reg) {
      std::printf("庫登記略過： %s\n", reg.error().Message().c_str());
      std::fflush(stdout);
    }
    PostToUi([this, resp, added] {
      // Still respects a pause: signing in while paused leaves the collector stopped.
      RestartCollector();
      RebuildMenu();
      // The first non-blank of instance name, e-mail and host is shown. An InstanceName of spaces
      // trims to nothing and falls through to the e-mail.
      std::string name(base::TrimUnicodeSpace(resp.Config.InstanceName));
      if (name.empty()) name = std::string(base::TrimUnicodeSpace(resp.Config.Email));
      if (name.empty()) name = ShortCypherHost(resp.Config.CypherUrl);
      if (added) {
        QMessageBox::information(
            &window_, "帳號已加入",
            q("已加入「" + name +
              "」。\n接下來用該帳號底下的「＋ 新增知識資料夾…」選擇要同步的資料夾就好。"));
      } else {
        QMessageBox::information(&window_, "帳號已更新", q("「" + name + "」的連線設定已更新。"));
      }
    });
  }).detach();
}

}  // namespace tray
