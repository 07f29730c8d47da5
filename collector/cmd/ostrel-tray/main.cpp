// ostrel-tray: signs the user in, lets them pick folders, shows what the
// collector's daemon does and keeps exactly one of it running.
#include <QApplication>
#include <QLockFile>
#include <QTranslator>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "collector/cmd/ostrel-tray/config_store.hpp"
#include "collector/cmd/ostrel-tray/menu_model.hpp"
#include "collector/cmd/ostrel-tray/qt_words.hpp"
#include "collector/cmd/ostrel-tray/tray_app.hpp"
#include "collector/platform/fs.hpp"
#include "collector/platform/signals.hpp"

namespace {

std::atomic<bool> g_quit_requested{false};

void requestQuit() {
  g_quit_requested = true;
  // exit, not quit: quit asks the windows, and the main window refuses to close.
  tray::PostToUi([] { QCoreApplication::exit(0); });
}

constexpr const char* kUsage =
    "用法：ostrel-tray [--help] [--version]\n"
    "\n"
    "Ostrel RAG 的系統匣程式：登入知識庫、選擇要同步的資料夾，並在背景執行 collector 同步。\n"
    "設定在 ~/.ostrel-rag/config.json，紀錄在 ~/.ostrel-rag/collector.log。\n"
    "已經在執行時再啟動一次，會把執行中那個的主視窗叫到前面。\n"
    "\n"
    "  --help     顯示這段說明\n"
    "  --version  顯示版本\n";

// Qt takes its own options with one dash or two ("--platform offscreen").
bool qtOption(const char* name) {
  for (const char* qt : {"platform",
                         "platformpluginpath",
                         "platformtheme",
                         "plugin",
                         "display",
                         "geometry",
                         "qwindowgeometry",
                         "qwindowicon",
                         "qwindowtitle",
                         "reverse",
                         "session",
                         "style",
                         "stylesheet",
                         "widgetcount",
                         "name",
                         "title",
                         "visual",
                         "nograb",
                         "dograb",
                         "sync"}) {
    const size_t n = std::strlen(qt);
    if (std::strncmp(name, qt, n) == 0 && (name[n] == '\0' || name[n] == '=')) return true;
  }
  return false;
}

// Answers --help and --version before any window exists; -1 when the
// arguments are for the program (Qt's own options pass through).
int answerCommandLine(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(arg, "--version") == 0) {
      std::printf("ostrel-tray %s\n", tray::VersionText(OSTREL_VERSION, OSTREL_BUILD_TIME).c_str());
      return 0;
    }
    if (std::strncmp(arg, "--", 2) == 0 && std::strlen(arg) > 2 && !qtOption(arg + 2)) {
      std::fprintf(stderr, "ostrel-tray: 不認得的選項 %s\n\n%s", arg, kUsage);
      return 2;
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (int answered = answerCommandLine(argc, argv); answered >= 0) return answered;

  // Before any thread exists, so that all of them leave these signals to us:
  // a terminated or logged-out tray stops the collector on its way out.
  platform::OnTerminationRequest(requestQuit);

  QApplication app(argc, argv);
  QApplication::setApplicationName("Ostrel RAG");
  QGuiApplication::setDesktopFileName("dev.ostrel.rag.tray");
  QApplication::setQuitOnLastWindowClosed(false);
  // The program speaks Traditional Chinese; Qt's own buttons and dialogs
  // ("OK", "Cancel", the folder picker) should too.
  QTranslator qt_words;
  if (tray::LoadQtWords(qt_words)) QApplication::installTranslator(&qt_words);

  // One tray per user: a second one would start a second collector over the
  // same folders and manifests.
  std::ignore = platform::MkdirAll(platform::PathFromUtf8(tray::AppDir()));
  QLockFile lock(QString::fromStdString(tray::AppDir() + "/tray.lock"));
  lock.setStaleLockTime(0);
  // Only a lock held by a live tray stops us; a lock that cannot be made
  // at all (no writable home) does not keep the user from working.
  if (!lock.tryLock(0) && lock.error() == QLockFile::LockFailedError) {
    std::fprintf(stderr, "ostrel-tray: Ostrel RAG 已在執行中，已把它的視窗叫到前面\n");
    tray::AskRunningTrayToShow();
    return 0;
  }

  tray::TrayApp tray_app;
  QObject::connect(&app, &QCoreApplication::aboutToQuit, [&tray_app] { tray_app.Shutdown(); });
  tray_app.Start();
  if (g_quit_requested) return 0;
  return QApplication::exec();
}
