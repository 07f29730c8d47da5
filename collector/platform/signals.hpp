// Termination requests from outside: SIGTERM, SIGINT and SIGHUP on POSIX
// (a session that ends sends them too); console close, log-off and shutdown
// events on Windows.
#pragma once

#include <functional>

namespace platform {

// Calls `handler` on a dedicated thread each time a termination request
// arrives; the signals no longer end the process by themselves. Call once,
// from the main thread before any other thread is started, so that every
// later thread inherits the blocked signals.
void OnTerminationRequest(std::function<void()> handler);

}  // namespace platform
