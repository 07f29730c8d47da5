// The resident `collector direct`: a pass over every folder at start, then
// one wake-up at a time (Step) that reads the signal files, the file
// notifications and the clock, and runs a pass when one is due.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "collector/direct/direct.hpp"
#include "collector/direct/knowledge_base.hpp"
#include "collector/direct/pass.hpp"
#include "collector/direct/pickup.hpp"

namespace collector {

// Writes a pass report to standard output at once: the supervisor reads it
// from a pipe.
void PrintReport(const std::string& report);

// Runs one pass and hands its report (one JSON object and a newline) to
// `report`; returns the pass's exit status. A release of held removals
// asked for in the tray applies to this pass only.
int RunPassAndReport(KnowledgeBase& kb, CardMaker& cards, DirectConfig& cfg, bool dry_run,
                     const PassRequest& ask, PassMemory* kept,
                     const std::function<void(const std::string&)>& report = PrintReport);

// True (and the file removed) when the sync-now signal file was present.
bool ConsumeSyncNowSignal(const std::filesystem::path& signal_path);

class Daemon {
 public:
  using Clock = std::chrono::steady_clock;
  // How often the signal files are looked at.
  static constexpr Clock::duration kSignalPoll = std::chrono::seconds(1);
  // How often every folder is walked whole even when notifications work.
  static constexpr Clock::duration kWholeWalkEvery = std::chrono::hours(1);

  // What the daemon asks of the world; an empty one is the real thing.
  struct Hooks {
    std::function<Clock::time_point()> Now;
    // Waits up to the given time for notifications (the pickup's).
    std::function<void(Clock::duration)> Wait;
    // The process that started the daemon is gone (the tray was killed).
    std::function<bool()> ParentGone;
    std::function<void(const std::string&)> Report;
    // Runs before each pass after the first (the command lays the template
    // into folders that came back); empty: nothing.
    std::function<void()> BeforePass;
    // Watched folders that were missing have appeared (default: the
    // workspace template is laid into them, as at start).
    std::function<void(const std::vector<std::string>&)> Appeared;
  };

  Daemon(KnowledgeBase& kb, CardMaker& cards, DirectConfig& cfg, Pickup& pickup, bool dry_run,
         Hooks hooks = {});

  // What one wake-up did.
  struct StepResult {
    bool Stop = false;      // the parent is gone: the daemon ends
    bool Passed = false;    // a pass ran
    bool Whole = false;     // over every folder
    bool RetryNow = false;  // without waiting out back-offs
    int ExitCode = 0;       // the pass's
    // How long to wait for notifications before the next step.
    Clock::duration WakeIn{};
  };
  // The first step runs the starting pass over every folder, looking at no
  // signal; each later one reads the signals and runs a pass when one is due.
  StepResult Step();
  // Waits and steps until the parent is gone; returns the exit status.
  int Run();

 private:
  Clock::duration UntilNext(Clock::time_point now) const;

  KnowledgeBase& kb_;
  CardMaker& cards_;
  DirectConfig& cfg_;
  Pickup& pickup_;
  const bool dry_run_;
  Hooks hooks_;
  bool started_ = false;
  Clock::duration wake_in_{};
  Clock::time_point mark_{};        // the end of the last pass
  Clock::time_point last_whole_{};  // the end of the last pass over every folder
};

}  // namespace collector
