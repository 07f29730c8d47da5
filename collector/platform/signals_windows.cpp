/*
 * Stores the handler in a process-wide pointer and registers a callback that the system runs on a
 * thread of its own for console events.
 */
#include <windows.h>

#include <utility>

#include "collector/platform/signals.hpp"

namespace platform {
namespace {

std::function<void()>* g_handler = nullptr;

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (g_handler != nullptr) (*g_handler)();
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void OnTerminationRequest(std::function<void()> handler) {
  // Set before the registration below, so that the first event already finds it.
  g_handler = new std::function<void()>(std::move(handler));
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

}  // namespace platform
