// Keeps the collector's daemon running: starts `collector direct --config
// <path>` as a child without a window, counts the pass reports it prints,
// copies all its output into a size-capped log and starts it again after a
// fixed pause whenever it ends. Knows nothing of the tray.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "collector/base/error.hpp"
#include "collector/files/pass_report.hpp"

namespace supervisor {

using TimePoint = std::chrono::system_clock::time_point;

// The child's state: never started; started, no pass report yet in this
// run; a report read in this run; the run ended (another follows after the
// pause); the loop ended.
enum class ChildState { None, Starting, Watching, Error, Stopped };
// "", "starting", "watching", "error", "stopped": for logs and messages.
std::string_view ChildStateName(ChildState state);

// A document a pass report named as delivered or taken down.
struct RecentDocument {
  std::string Root;  // the folder, when the report names it (accounts with several folders)
  std::string Path;  // relative to its folder
  collector::Outcome Status = collector::Outcome::None;  // Ingested or Removed
  TimePoint At{};                                        // the report's time

  bool operator==(const RecentDocument&) const = default;
};
inline constexpr size_t kRecentDocuments = 20;

struct SupervisorStatus {
  ChildState State = ChildState::None;
  TimePoint Since{};        // when State last changed value; zero until then
  TimePoint LastRoundAt{};  // `at` of the last pass report with a readable time
  int64_t Rounds = 0;       // pass reports read; never reset
  int64_t Restarts = 0;     // child runs that ended or failed to start; never reset
  std::string LastError;    // last run's error, or the child's last standard-error line
  // Why the last child run ended: its last standard-error line (the
  // collector says there why it refuses to start), else its error text.
  std::string LastFailure;
  // Child runs in a row that ended without printing a pass report; a report
  // sets it back to 0. Above 0 the collector keeps failing to start.
  int64_t FailedRuns = 0;
  // The last documents delivered or taken down, newest first, at most
  // kRecentDocuments; never reset.
  std::vector<RecentDocument> Recent;
};

class RotatingLog;

class Supervisor {
 public:
  // Settings, filled before Start.
  std::string BinPath;
  std::string ConfigPath;
  std::chrono::milliseconds Backoff{0};  // zero or negative: 3 seconds
  std::string LogPath;                   // empty: DefaultLogPath()
  int64_t LogMaxBytes = 0;               // zero or negative: 5 MiB

  Supervisor();
  ~Supervisor();  // stops
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Starts the loop unless it runs already; returns at once.
  void Start();
  // Ends the loop and kills the child; returns when both have ended. Does
  // nothing when not running. Never call it from the change callback.
  void Stop();
  ::supervisor::SupervisorStatus Status();
  // Called after every change of state, outside the lock, on the thread that
  // made the change (the loop's thread, or Stop's caller).
  void SetOnChange(std::function<void(::supervisor::SupervisorStatus)> fn);
  // Clock for Since (tests); unset: the system clock.
  void SetClock(std::function<TimePoint()> fn);

 private:
  struct Context;

  void Loop(std::shared_ptr<Context> ctx);
  // One child run: nothing for exit status 0, else why it ended.
  base::Status RunOnce(const std::shared_ptr<Context>& ctx);
  void SetState(const std::function<void(::supervisor::SupervisorStatus&)>& change);
  std::chrono::milliseconds EffectiveBackoff() const;
  std::shared_ptr<RotatingLog> LogWriter();

  std::mutex mu_;
  ::supervisor::SupervisorStatus status_;
  std::shared_ptr<Context> ctx_;  // the running loop's; cancelling it stops the loop
  std::thread loop_thread_;
  bool running_ = false;
  std::function<void(::supervisor::SupervisorStatus)> on_change_;
  std::function<TimePoint()> now_fn_;
  std::shared_ptr<RotatingLog> logw_;
  std::string run_stderr_;   // the current run's last standard-error line
  int64_t run_reports_ = 0;  // pass reports of the current run
};

// The user's home joined with ".ostrel-rag" and "collector.log"; empty when
// the home directory is unknown.
std::string DefaultLogPath();

}  // namespace supervisor
