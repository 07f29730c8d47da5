// Change notifications for directory trees. They are hints that make a
// change show up at once: whoever uses them keeps a full walk as the safety
// net, because notifications can be lost (a queue overflow), unavailable (a
// network file system, where other machines' writes are never reported) or
// refused (a limit on watches).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collector/base/error.hpp"

namespace platform {

struct WatchChange {
  int Tree = -1;        // what Watcher::Watch returned
  std::string RelPath;  // "/"-separated below the tree's root; empty for the root itself
  // The path is, or was, a directory, or the platform cannot tell: a
  // directory coming or going moves every document below it.
  bool MaybeDir = false;
  // Changes may have been missed (events dropped, the root itself moved or
  // deleted): only a walk of the whole tree tells what is there now.
  bool Lost = false;
};

class Watcher {
 public:
  virtual ~Watcher() = default;
  // Watches the tree below `root`, its subdirectories included as they come
  // and go, never entering a directory whose name `skip_dir` accepts. An
  // error when notifications cannot serve this tree; nothing is watched then.
  [[nodiscard]] virtual base::Result<int> Watch(const std::filesystem::path& root,
                                                std::function<bool(std::string_view)> skip_dir) = 0;
  virtual void Unwatch(int tree) = 0;
  // Waits up to `timeout` for changes and returns what arrived (possibly
  // nothing). A path may be reported several times; a reported path may be
  // a file or a directory, present or gone.
  virtual std::vector<WatchChange> Wait(std::chrono::milliseconds timeout) = 0;
};

// The platform's notifications, or an error when it has none.
[[nodiscard]] base::Result<std::unique_ptr<Watcher>> NewWatcher();

}  // namespace platform
