/*
 * Blocks the three signals and collects them with sigwait on a detached thread, so the handler
 * runs as ordinary code, free of the limits on signal handlers.
 */
#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

#include "collector/platform/signals.hpp"

namespace platform {

void OnTerminationRequest(std::function<void()> handler) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, handler = std::move(handler)] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) handler();
    }
  }).detach();
}

}  // namespace platform
