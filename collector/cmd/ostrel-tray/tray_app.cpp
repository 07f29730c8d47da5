#include "collector/cmd/ostrel-tray/tray_app.hpp"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "collector/cmd/ostrel-tray/embedded_collector.hpp"
#include "collector/cmd/ostrel-tray/portal.hpp"
#include "collector/cmd/ostrel-tray/settings.hpp"
#include "collector/cmd/ostrel-tray/submenu_click.hpp"
#include "collector/platform/fs.hpp"

namespace tray {

namespace {

constexpr int kSyncNowPauseMs = 8000;

std::mutex g_ui_mu;
QObject* g_ui = nullptr;  // guarded by g_ui_mu

QString q(const std::string& s) {
  return QString::fromStdString(s);
}
std::string s(const QString& q) {
  return q.toStdString();
}

// Development aid: OSTREL_TRAY_MENU_DUMP names a file that receives the
// menu's text at every rebuild, also where no system tray exists.
void dumpMenu(const std::vector<MenuItem>& items) {
  const char* path = std::getenv("OSTREL_TRAY_MENU_DUMP");
  if (path == nullptr || *path == '\0') return;
  std::ignore = platform::WriteFileAtomic(path, menuText(items), 0644);
}

}  // namespace

void postToUi(std::function<void()> fn) {
  std::lock_guard lock(g_ui_mu);
  if (g_ui != nullptr) QMetaObject::invokeMethod(g_ui, std::move(fn), Qt::QueuedConnection);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  hide();
  event->ignore();
}

TrayApp::TrayApp() {
  std::lock_guard lock(g_ui_mu);
  g_ui = &ctx_;
}

TrayApp::~TrayApp() {
  {
    std::lock_guard lock(g_ui_mu);
    g_ui = nullptr;
  }
  Shutdown();
}

void TrayApp::Shutdown() {
  sup_.Stop();
}

void TrayApp::Start() {
  cfg_ = loadConfig();

  window_.setWindowTitle("Ostrel RAG");
  window_.resize(420, 220);

  sup_.BinPath = collectorBinPath(embeddedCollector());
  sup_.ConfigPath = configPath();

  status_action_ = new QAction(q(status_item_.label), &ctx_);
  status_action_->setEnabled(false);
  sync_now_action_ = new QAction(q(sync_now_item_.label), &ctx_);
  QObject::connect(sync_now_action_, &QAction::triggered, &ctx_, [this] { syncNow(); });

  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    tray_ = new QSystemTrayIcon(&ctx_);
    tray_->setIcon(QApplication::style()->standardIcon(QStyle::SP_DriveHDIcon));
    tray_->setToolTip("Ostrel RAG");
    tray_->show();
  }
  rebuildMenu();
  // Called on the supervisor's thread; the menu belongs to the UI thread.
  sup_.SetOnChange([this](supervisor::Status) { postToUi([this] { rebuildMenu(); }); });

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
  QObject::connect(add, &QPushButton::clicked, &ctx_, [this] { pickFolder(-1); });
  layout->addWidget(add);

  if (isConnected(cfg_)) {
    sup_.Start();
  } else {
    status_item_.label = "狀態：尚未連線";
    status_action_->setText(q(status_item_.label));
    showSignInDialog("", "");
  }
}

void TrayApp::rebuildMenu() {
  const bool has_tray = tray_ != nullptr;
  const bool dumping = std::getenv("OSTREL_TRAY_MENU_DUMP") != nullptr;
  if (!has_tray && !dumping) return;

  traySyncStatus sync = loadAppSyncStatus();
  supervisor::Status st = sup_.Status();
  status_item_.label = "狀態：" + buildStatusLabel(cfg_.Extractor, st, sync);
  std::vector<MenuItem> items = buildMenuItems(cfg_, sync, status_item_, sync_now_item_,
                                               versionText(OSTREL_VERSION, OSTREL_BUILD_TIME));
  dumpMenu(items);
  if (!has_tray) return;

  if (menu_ != nullptr && menu_->isVisible()) {
    // Replacing an open menu would close it under the user's pointer at
    // every pass; the lasting items change in place and the rest follows
    // when it closes.
    status_action_->setText(q(status_item_.label));
    sync_now_action_->setText(q(sync_now_item_.label));
    sync_now_action_->setEnabled(sync_now_item_.enabled);
    rebuild_pending_ = true;
    return;
  }
  rebuild_pending_ = false;
  auto* menu = new QMenu("Ostrel RAG");
  render(menu, items, sync);
  QObject::connect(menu, &QMenu::aboutToHide, &ctx_, [this] {
    if (rebuild_pending_) postToUi([this] { rebuildMenu(); });
  });
  tray_->setContextMenu(menu);
  if (menu_ != nullptr) menu_->deleteLater();
  menu_ = menu;
}

void TrayApp::render(QMenu* menu, const std::vector<MenuItem>& items, const traySyncStatus& sync) {
  for (const MenuItem& item : items) {
    switch (item.role) {
      case MenuRole::Separator:
        menu->addSeparator();
        continue;
      case MenuRole::StatusItem:
        status_action_->setText(q(item.label));
        status_action_->setEnabled(item.enabled);
        menu->addAction(status_action_);
        continue;
      case MenuRole::SyncNowItem:
        sync_now_action_->setText(q(item.label));
        sync_now_action_->setEnabled(item.enabled);
        menu->addAction(sync_now_action_);
        continue;
      case MenuRole::Plain:
        break;
    }
    if (!item.submenu.empty()) {
      QMenu* sub = menu->addMenu(q(item.label));
      sub->setEnabled(item.enabled);
      render(sub, item.submenu, sync);
      if (item.action != MenuAction::None) {
        new SubmenuEntryClick(menu, sub->menuAction(), [this, item, sync] { run(item, sync); });
      }
      continue;
    }
    QAction* action = menu->addAction(q(item.label));
    action->setEnabled(item.enabled);
    if (item.action != MenuAction::None) {
      QObject::connect(action, &QAction::triggered, menu, [this, item, sync] { run(item, sync); });
    }
  }
}

void TrayApp::run(const MenuItem& item, const traySyncStatus& sync) {
  switch (item.action) {
    case MenuAction::None:
      break;
    case MenuAction::OpenInstallPage: {
      QUrl url(q(installPageURL()), QUrl::StrictMode);
      if (url.isValid()) QDesktopServices::openUrl(url);
      break;
    }
    case MenuAction::OpenFolder: {
      QUrl url(q("file://" + item.folder), QUrl::StrictMode);
      if (url.isValid()) QDesktopServices::openUrl(url);
      break;
    }
    case MenuAction::RemoveFolder:
      removeFolder(item.account, item.folder);
      break;
    case MenuAction::PickFolder:
      pickFolder(item.account);
      break;
    case MenuAction::ShowFailures:
      QMessageBox::information(&window_, "萃取失敗詳情", q(failureDetailsText(sync)));
      break;
    case MenuAction::SyncNow:
      syncNow();
      break;
    case MenuAction::AddAccount:
      showSignInDialog("", "");
      break;
    case MenuAction::Quit:
      sup_.Stop();
      QCoreApplication::exit(0);  // quit() would be refused by the shown main window
      break;
  }
}

void TrayApp::restartCollector() {
  sup_.Stop();
  sup_.Start();
}

void TrayApp::showError(const std::string& message) {
  QMessageBox::critical(&window_, "Ostrel RAG", q(message));
}

void TrayApp::syncNow() {
  std::ignore = platform::MkdirAll(appDir());
  std::ignore = platform::WriteFile(syncNowSignalPath(), "", 0644);
  sync_now_item_ = {"同步中…", false};
  rebuildMenu();
  QTimer::singleShot(kSyncNowPauseMs, &ctx_, [this] {
    sync_now_item_ = {"立刻同步", true};
    rebuildMenu();
  });
}

void TrayApp::pickFolder(int account) {
  window_.show();
  window_.raise();
  window_.activateWindow();
  QString picked = QFileDialog::getExistingDirectory(&window_);
  if (picked.isEmpty()) return;
  std::string path = s(picked);
  if (account >= 0) {
    if (static_cast<size_t>(account) < cfg_.Accounts.size()) {
      auto& folders = cfg_.Accounts[account].WatchFolders;
      if (std::find(folders.begin(), folders.end(), path) == folders.end()) folders.push_back(path);
    }
  } else if (!cfg_.Accounts.empty()) {
    auto& folders = cfg_.Accounts.front().WatchFolders;
    if (std::find(folders.begin(), folders.end(), path) == folders.end()) folders.push_back(path);
  } else {
    addWatchFolder(cfg_, path);
  }
  if (auto saved = saveConfig(cfg_); !saved) {
    showError(saved.error().message());
    return;
  }
  restartCollector();
  rebuildMenu();
  window_.hide();
}

void TrayApp::removeFolder(int account, const std::string& folder) {
  if (account < 0 || static_cast<size_t>(account) >= cfg_.Accounts.size()) return;
  auto& folders = cfg_.Accounts[account].WatchFolders;
  folders.erase(std::remove(folders.begin(), folders.end(), folder), folders.end());
  if (auto saved = saveConfig(cfg_); !saved) {
    showError(saved.error().message());
    return;
  }
  restartCollector();
  rebuildMenu();
}

void TrayApp::showSignInDialog(const std::string& address, const std::string& email) {
  window_.show();
  window_.raise();
  window_.activateWindow();

  auto* dialog = new QDialog(&window_);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle("Ostrel RAG");
  dialog->resize(460, 320);
  auto* layout = new QVBoxLayout(dialog);

  auto* addr = new QLineEdit(dialog);
  addr->setPlaceholderText(q("https://…" + webHostPrefix() + "ostrel.dev/portal/"));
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
  buttons->addButton("連線", QDialogButtonBox::AcceptRole);
  buttons->addButton("取消", QDialogButtonBox::RejectRole);
  layout->addWidget(buttons);
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);

  QObject::connect(dialog, &QDialog::accepted, &ctx_, [this, addr, mail, pass, message] {
    message->setText("連線中…");
    std::string a = s(addr->text()), e = s(mail->text()), p = s(pass->text());
    // The request blocks for up to 20 seconds: never on the UI thread.
    std::thread([this, a, e, p] {
      auto resp = fetchConfigByLogin(a, e, p);
      postToUi([this, resp, a, e, p] {
        if (!resp) {
          showError(resp.error().message());
          showSignInDialog(a, e);
          return;
        }
        onSignedIn(*resp, a, e, p);
      });
    }).detach();
  });
  dialog->open();
}

void TrayApp::onSignedIn(const daemonConfigResp& resp, const std::string& address, const std::string& email,
                         const std::string& password) {
  const bool added = addOrUpdateAccount(cfg_, resp);
  if (auto saved = saveConfig(cfg_); !saved) {
    showError(saved.error().message());
    return;
  }
  directConfig snapshot = cfg_;
  std::thread([this, resp, added, address, email, password, snapshot] {
    if (auto reg = registerLibraries(address, email, password, snapshot); !reg) {
      std::printf("庫登記略過： %s\n", reg.error().message().c_str());
      std::fflush(stdout);
    }
    postToUi([this, resp, added] {
      restartCollector();
      rebuildMenu();
      std::string name = trimSpace(resp.config.instance_name);
      if (name.empty()) name = trimSpace(resp.config.email);
      if (name.empty()) name = shortCypherHost(resp.config.cypher_url);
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
