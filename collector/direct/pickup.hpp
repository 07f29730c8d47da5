// Instant pickup: file notifications turned into the scope of the next
// pass. A reported path waits until it has been quiet for the settle window,
// so a document still being written is not read half-way. Folders without
// working notifications, and folders whose notifications were lost, are
// walked whole.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "collector/direct/pass.hpp"
#include "collector/platform/watch.hpp"

namespace collector {

class Pickup {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kSettle = std::chrono::seconds(2);

  // `watcher` may be null (no notifications: every pass walks every folder).
  // `roots` are the watched folders' absolute roots.
  Pickup(std::unique_ptr<platform::Watcher> watcher, const std::vector<std::string>& roots);

  // Waits up to `timeout` for notifications; returns sooner when a reported
  // change settles.
  void Wait(Clock::duration timeout);
  // A reported change has settled (or notifications were lost): a pass is due.
  bool Due() const;
  // The scope of the next pass, from the settled changes; `whole` walks
  // every folder. Settled changes count as handled once taken. Folders that
  // have no notifications because they were missing are tried again.
  PassRequest& Take(bool whole);
  // What the passes keep from one to the next; a pass's wishes for the
  // next (a whole walk, one once quiet) are read by Take.
  PassMemory& Memory() { return kept_; }
  // Notifications serve at least one folder.
  bool Active() const;
  // Watched folders that were missing and are there now: watched from now
  // on and walked whole at the next pass.
  std::vector<std::string> Appeared();
  // Folders whose notifications do not work, with the reason.
  const std::map<std::string, std::string>& Unavailable() const { return unavailable_; }

 private:
  struct Folder {
    std::string Root;
    int Tree = -1;  // -1: not watched
    bool Walk = true;
    bool Retry = false;      // not watched because it was not there: tried again at each pass
    bool QuietWalk = false;  // a whole walk is due once notifications have been quiet
    Clock::time_point LastChange{};
    bool Missing = false;                              // not there: looked for at every step
    std::map<std::string, Clock::time_point> Pending;  // relative path → last reported
  };
  void Watch(Folder& folder);
  Clock::time_point NextSettle() const;

  std::unique_ptr<platform::Watcher> watcher_;
  std::vector<Folder> folders_;
  std::map<std::string, std::string> unavailable_;
  PassRequest ask_;
  PassMemory kept_;
};

}  // namespace collector
