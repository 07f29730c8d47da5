#include "collector/direct/daemon.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "collector/base/strfmt.hpp"
#include "collector/base/time.hpp"
#include "collector/direct/templates.hpp"
#include "collector/files/pass_report.hpp"
#include "collector/files/status.hpp"
#include "collector/platform/fs.hpp"
#include "collector/platform/memory.hpp"
#include "collector/platform/process.hpp"

namespace collector {

void PrintReport(const std::string& report) {
  std::fwrite(report.data(), 1, report.size(), stdout);
  std::fflush(stdout);
}

int RunPassAndReport(KnowledgeBase& kb, CardMaker& cards, DirectConfig& cfg, bool dry_run,
                     const PassRequest& ask, PassMemory* kept,
                     const std::function<void(const std::string&)>& report) {
  // The user confirmed in the tray that the vanished files are gone for
  // good: this one pass takes them down (a ratio of 1 never holds anything
  // back), and the guard applies again from the next pass on.
  const double ratio = cfg.MaxRemoved;
  if (!dry_run && ConsumeSyncNowSignal(ReleaseRemovalsSignalPath(cfg.Manifest))) cfg.MaxRemoved = 1;
  RootPassResult pass = RunDirectOnce(kb, cards, cfg, dry_run, ask, kept);
  cfg.MaxRemoved = ratio;
  std::string out = EncodePassReport(
      PassReport{.At = base::NowRFC3339(), .Folders = cfg.Folders(), .Results = std::move(pass.Results)});
  out += '\n';
  report(out);
  return pass.ExitCode;
}

bool ConsumeSyncNowSignal(const std::filesystem::path& signal_path) {
  if (!platform::Lstat(signal_path)) return false;
  std::ignore = platform::RemoveFile(signal_path);  // a signal that stays is simply seen again
  return true;
}

Daemon::Daemon(KnowledgeBase& kb, CardMaker& cards, DirectConfig& cfg, Pickup& pickup, bool dry_run,
               Hooks hooks)
    : kb_(kb), cards_(cards), cfg_(cfg), pickup_(pickup), dry_run_(dry_run), hooks_(std::move(hooks)) {
  if (!hooks_.Now) hooks_.Now = [] { return Clock::now(); };
  if (!hooks_.Wait) hooks_.Wait = [this](Clock::duration d) { pickup_.Wait(d); };
  if (!hooks_.ParentGone) hooks_.ParentGone = platform::ParentGone;
  if (!hooks_.Report) hooks_.Report = PrintReport;
  if (!hooks_.Appeared) hooks_.Appeared = LayTemplates;
}

Daemon::Clock::duration Daemon::UntilNext(Clock::time_point now) const {
  const Clock::time_point due =
      std::min(mark_ + std::chrono::seconds(cfg_.PollSec), last_whole_ + kWholeWalkEvery);
  return std::clamp<Clock::duration>(due - now, Clock::duration::zero(), kSignalPoll);
}

Daemon::StepResult Daemon::Step() {
  StepResult r;
  if (!started_) {
    started_ = true;
    r.Passed = r.Whole = true;
    r.ExitCode =
        RunPassAndReport(kb_, cards_, cfg_, dry_run_, pickup_.Take(true), &pickup_.Memory(), hooks_.Report);
    platform::ReleaseFreeMemory();  // the daemon idles between passes: keep no pass's peak
    mark_ = last_whole_ = hooks_.Now();
    r.WakeIn = wake_in_ = UntilNext(mark_);
    return r;
  }
  if (hooks_.ParentGone()) {  // the tray is gone: never outlive it
    r.Stop = true;
    return r;
  }
  const Clock::time_point now = hooks_.Now();
  // A pass asked for by hand, and the hourly one, walk every folder: the
  // safety net under the notifications.
  // A release of held removals (see RunPassAndReport) needs every folder
  // looked at.
  const bool release = platform::Lstat(ReleaseRemovalsSignalPath(cfg_.Manifest)).has_value();
  const bool asked = ConsumeSyncNowSignal(SyncNowSignalPath(cfg_.Manifest));
  // Asked in the tray to deliver everything again: a pass over every folder.
  const bool redeliver = !dry_run_ && ConsumeSyncNowSignal(RedeliverSignalPath(cfg_.Manifest));
  const bool whole = asked || release || redeliver || now - last_whole_ >= kWholeWalkEvery;
  // A folder that was missing is synced as soon as it is there.
  const std::vector<std::string> appeared = pickup_.Appeared();
  if (!appeared.empty()) hooks_.Appeared(appeared);
  if (whole || !appeared.empty() || pickup_.Due() || now - mark_ >= std::chrono::seconds(cfg_.PollSec)) {
    PassRequest& ask = pickup_.Take(whole);
    // Asked for by hand: the person has likely fixed what failed.
    ask.RetryNow = asked || release;
    r.Passed = true;
    r.Whole = whole;
    r.RetryNow = ask.RetryNow;
    ask.Redeliver = redeliver;
    if (hooks_.BeforePass) hooks_.BeforePass();
    r.ExitCode = RunPassAndReport(kb_, cards_, cfg_, dry_run_, ask, &pickup_.Memory(), hooks_.Report);
    platform::ReleaseFreeMemory();
    mark_ = hooks_.Now();
    if (whole) last_whole_ = mark_;
  }
  r.WakeIn = wake_in_ = UntilNext(hooks_.Now());
  return r;
}

int Daemon::Run() {
  for (;;) {
    // Wakes early when a reported change has settled.
    hooks_.Wait(wake_in_);
    if (Step().Stop) return 0;
  }
}

}  // namespace collector
