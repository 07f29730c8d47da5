// `collector status`: how the daemon of a configuration is doing, read
// from what it leaves behind (its lock and status.json), for people (plain
// text) or scripts (--json). It asks no server and changes nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "collector/files/status.hpp"

namespace collector {

// What `collector status` tells.
struct StatusView {
  std::string ConfigPath;
  // A collector direct holds the configuration's lock; nullopt when that
  // could not be told.
  std::optional<bool> DaemonRunning;
  bool HaveStatus = false;  // a readable status.json was found
  SyncStatus Last;
  // The reasons it is not healthy, one line each; empty when healthy.
  std::vector<std::string> Trouble;
};

// Trouble: no status.json yet, an extractor that is not ready, failed
// documents (a missing folder among them), an account whose knowledge base
// cannot be reached, removals held back by the mass-delete guard. A daemon
// that is not running is told but is no trouble (--once from a scheduler
// runs none).
std::vector<std::string> TroubleOf(bool have_status, const SyncStatus& status);
std::string RenderStatusText(const StatusView& view);
std::string RenderStatusJson(const StatusView& view);

// `collector status [--config C] [--json]`: 0 healthy, 1 trouble (or the
// configuration cannot be read), 2 on a usage error. Without --config, the
// tray's configuration in the home directory.
int RunStatus(const std::vector<std::string>& args);

}  // namespace collector
