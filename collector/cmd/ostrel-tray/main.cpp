// ostrel-tray: signs the user in, lets them pick folders, shows what the
// collector's daemon does and keeps exactly one of it running.
#include <QApplication>
#include <QLockFile>

#include <atomic>
#include <cstdio>
#include <filesystem>

#include "collector/cmd/ostrel-tray/config_store.hpp"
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

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that all of them leave these signals to us:
  // a terminated or logged-out tray stops the collector on its way out.
  platform::OnTerminationRequest(requestQuit);

  QApplication app(argc, argv);
  QApplication::setApplicationName("Ostrel RAG");
  QGuiApplication::setDesktopFileName("dev.ostrel.rag.tray");
  QApplication::setQuitOnLastWindowClosed(false);

  // One tray per user: a second one would start a second collector over the
  // same folders and manifests.
  std::ignore = platform::MkdirAll(platform::PathFromUtf8(tray::AppDir()));
  QLockFile lock(QString::fromStdString(tray::AppDir() + "/tray.lock"));
  lock.setStaleLockTime(0);
  // Only a lock held by a live tray stops us; a lock that cannot be made
  // at all (no writable home) does not keep the user from working.
  if (!lock.tryLock(0) && lock.error() == QLockFile::LockFailedError) {
    std::fprintf(stderr, "ostrel-tray: Ostrel RAG 已在執行中\n");
    return 0;
  }

  tray::TrayApp tray_app;
  QObject::connect(&app, &QCoreApplication::aboutToQuit, [&tray_app] { tray_app.Shutdown(); });
  tray_app.Start();
  if (g_quit_requested) return 0;
  return QApplication::exec();
}
