/*
 * Runs the child program in a loop on its own thread until stopped. Loop calls RunOnce for one
 * child run, records how it ended, then waits for the pause or a cancel. In a run, standard output
 * feeds both the log and a JsonStream whose reports update the status, while a second thread logs
 * standard error. Two locks are in use: mu_ guards the status, the callbacks and the per-run
 * results, and the context's M guards cancelling and the pointer to the running child. Status
 * changes go through SetState, except the last error line, which the standard-error thread writes
 * directly.
 */
#include "collector/supervisor/supervisor.hpp"

#include <array>
#include <cstdlib>
#include <span>

#include "collector/base/strings.hpp"
#include "collector/base/time.hpp"
#include "collector/files/config.hpp"
#include "collector/files/pass_report.hpp"
#include "collector/platform/fs.hpp"
#include "collector/platform/process.hpp"
#include "collector/supervisor/json_stream.hpp"
#include "collector/supervisor/rotating_log.hpp"

namespace supervisor {

namespace {

constexpr auto kDefaultBackoff = std::chrono::seconds(3);
constexpr int64_t kDefaultLogMax = 5 * 1024 * 1024;
constexpr size_t kMaxStderrLine = 64 * 1024;

}  // namespace

struct Supervisor::Context {
  std::mutex M;
  std::condition_variable Cv;
  bool Cancelled = false;
  platform::Child* Child = nullptr;  // the running child, to kill on cancel

  // Kill runs under M, and RunOnce clears Child under M before the child is destroyed, so the
  // pointer cannot dangle here.
  void Cancel() {
    std::lock_guard lock(M);
    Cancelled = true;
    if (Child != nullptr) Child->Kill();
    Cv.notify_all();
  }
  bool IsCancelled() {
    std::lock_guard lock(M);
    return Cancelled;
  }
};

Supervisor::Supervisor() = default;

Supervisor::~Supervisor() {
  Stop();
}

void Supervisor::Start() {
  std::lock_guard lock(mu_);
  if (running_) return;
  ctx_ = std::make_shared<Context>();
  running_ = true;
  // The thread gets its own reference to the context, as Stop moves ctx_ out while the loop still
  // runs.
  loop_thread_ = std::thread([this, ctx = ctx_] { Loop(ctx); });
}

void Supervisor::Stop() {
  std::shared_ptr<Context> ctx;
  std::thread thread;
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    running_ = false;
    ctx = std::move(ctx_);
    thread = std::move(loop_thread_);
  }
  // Done without mu_, since the loop takes it in SetState on its way out and join would otherwise
  // wait forever.
  ctx->Cancel();
  thread.join();
  SetState([](::supervisor::SupervisorStatus& s) { s.State = ChildState::Stopped; });
}

std::string_view ChildStateName(ChildState state) {
  switch (state) {
    case ChildState::None:
      return "";
    case ChildState::Starting:
      return "starting";
    case ChildState::Watching:
      return "watching";
    case ChildState::Error:
      return "error";
    case ChildState::Stopped:
      return "stopped";
  }
  return "";
}

::supervisor::SupervisorStatus Supervisor::Status() {
  std::lock_guard lock(mu_);
  return status_;
}

void Supervisor::SetOnChange(std::function<void(::supervisor::SupervisorStatus)> fn) {
  std::lock_guard lock(mu_);
  on_change_ = std::move(fn);
}

void Supervisor::SetClock(std::function<TimePoint()> fn) {
  std::lock_guard lock(mu_);
  now_fn_ = std::move(fn);
}

void Supervisor::SetState(const std::function<void(::supervisor::SupervisorStatus&)>& change) {
  ::supervisor::SupervisorStatus copy;
  std::function<void(::supervisor::SupervisorStatus)> cb;
  {
    std::lock_guard lock(mu_);
    const ChildState before = status_.State;
    change(status_);
    // Since moves just when State takes a new value; a second report in Watching leaves it alone.
    if (status_.State != before) status_.Since = now_fn_ ? now_fn_() : std::chrono::system_clock::now();
    copy = status_;
    cb = on_change_;
  }
  // Called with a copy after mu_ is released, so the callback may call Status().
  if (cb) cb(std::move(copy));
}

std::chrono::milliseconds Supervisor::EffectiveBackoff() const {
  return Backoff.count() > 0 ? Backoff : std::chrono::milliseconds(kDefaultBackoff);
}

std::shared_ptr<RotatingLog> Supervisor::LogWriter() {
  std::lock_guard lock(mu_);
  // Made once and then kept, so later changes to LogPath or LogMaxBytes have no effect.
  if (!logw_) {
    logw_ = std::make_shared<RotatingLog>(LogPath.empty() ? DefaultLogPath() : LogPath,
                                          LogMaxBytes > 0 ? LogMaxBytes : kDefaultLogMax);
  }
  return logw_;
}

void Supervisor::Loop(std::shared_ptr<Context> ctx) {
  while (!ctx->IsCancelled()) {
    SetState([](::supervisor::SupervisorStatus& s) { s.State = ChildState::Starting; });
    base::Status result = RunOnce(ctx);
    // Checked before the result is looked at, so a child killed by Stop is not counted as a
    // failure.
    if (ctx->IsCancelled()) {
      SetState([](::supervisor::SupervisorStatus& s) { s.State = ChildState::Stopped; });
      return;
    }
    std::string message = result ? std::string("行程結束") : result.error().Message();
    SetState([&](::supervisor::SupervisorStatus& s) {
      s.State = ChildState::Error;
      s.LastError = message;
      ++s.Restarts;
      s.LastFailure = run_stderr_.empty() ? message : run_stderr_;
      // Runs with 0, 0 and 2 reports take FailedRuns to 1, to 2, then back to 0 at the first
      // report, and the third run's end leaves it there. Restarts reaches 3.
      if (run_reports_ == 0) ++s.FailedRuns;
    });
    std::unique_lock lock(ctx->M);
    if (ctx->Cv.wait_for(lock, EffectiveBackoff(), [&] { return ctx->Cancelled; })) {
      // Released first, so the change callback does not run with M held.
      lock.unlock();
      SetState([](::supervisor::SupervisorStatus& s) { s.State = ChildState::Stopped; });
      return;
    }
  }
  SetState([](::supervisor::SupervisorStatus& s) { s.State = ChildState::Stopped; });
}

base::Status Supervisor::RunOnce(const std::shared_ptr<Context>& ctx) {
  platform::ProcessOptions opts;
  opts.Program = BinPath;
  opts.Args = {"direct", "--config", ConfigPath};
  opts.Output = platform::OutputMode::Separate;
  // The daemon must never outlive us, not even when we are killed.
  opts.KillWithParent = true;
  {
    std::lock_guard lock(mu_);
    run_stderr_.clear();
    run_reports_ = 0;
  }
  ASSIGN_OR_RETURN(platform::Child child, platform::Child::Start(opts));
  {
    std::lock_guard lock(ctx->M);
    ctx->Child = &child;
    // A cancel that came before Child was set found nothing to kill, so the flag is checked here
    // under the same lock.
    if (ctx->Cancelled) child.Kill();
  }
  // Declared after child and so destroyed before it, on every return path from here on.
  struct Unregister {
    Context* Ctx;
    ~Unregister() {
      std::lock_guard lock(Ctx->M);
      Ctx->Child = nullptr;
    }
  } unregister{ctx.get()};

  std::shared_ptr<RotatingLog> log = LogWriter();

  // Both pipes are drained at the same time: a child blocked on a full standard-error pipe could
  // stall before finishing its output.
  std::thread stderr_reader([this, &child, log] {
    std::string pending;
    std::array<char, 16384> buf;
    auto emit = [&](std::string_view raw) {
      const std::string line = base::TrimSpace(raw);
      if (line.empty()) return;
      std::string entry = "[stderr] ";
      entry.append(line);
      entry.push_back('\n');
      log->Write(entry);
      std::lock_guard lock(mu_);
      status_.LastError = line;
      run_stderr_ = status_.LastError;
    };
    for (;;) {
      auto n = child.Read(platform::Child::Stream::Stderr, std::span<char>(buf));
      if (!n || *n == 0) break;
      pending.append(buf.data(), *n);
      size_t start = 0;
      for (;;) {
        size_t nl = pending.find('\n', start);
        if (nl == std::string::npos) break;
        emit(std::string_view(pending).substr(start, nl - start));
        start = nl + 1;
      }
      pending.erase(0, start);
      // A line past the limit is cut into pieces so the pipe keeps draining.
      while (pending.size() >= kMaxStderrLine) {
        // At most 65535 bytes stay behind and a read adds up to 16384, so one cut is enough per
        // read.
        emit(std::string_view(pending).substr(0, kMaxStderrLine));
        pending.erase(0, kMaxStderrLine);
      }
    }
    emit(pending);
  });

  JsonStream stream;
  bool counting = true;
  std::array<char, 16384> buf;
  auto consume = [&](bool eof) {
    while (counting) {
      std::optional<std::string> value = stream.Next(eof);
      if (!value) return;
      auto report = collector::DecodePassReport(*value);
      if (!report) {
        // The stream is out of step; the rest of this run only reaches the log.
        counting = false;
        return;
      }
      const auto at = base::ParseRFC3339Instant(report->At);
      SetState([&](::supervisor::SupervisorStatus& s) {
        s.State = ChildState::Watching;
        ++s.Rounds;
        ++run_reports_;
        s.FailedRuns = 0;
        // An unreadable time keeps the previous LastRoundAt, which then also dates this report's
        // documents.
        if (at) s.LastRoundAt = std::chrono::time_point_cast<TimePoint::duration>(*at);
        std::vector<RecentDocument> recent;
        // Walks backwards to put the report's last result first. After 3 new documents, the older
        // list fills up to 17 of the 20 places. A path already listed is not merged and appears
        // again.
        for (auto r = report->Results.rbegin(); r != report->Results.rend(); ++r) {
          if (r->Path.empty() ||
              (r->Status != collector::Outcome::Ingested && r->Status != collector::Outcome::Removed))
            continue;
          if (recent.size() == kRecentDocuments) break;
          recent.push_back({r->Root, r->Path, r->Status, s.LastRoundAt});
        }
        for (const RecentDocument& d : s.Recent) {
          if (recent.size() == kRecentDocuments) break;
          recent.push_back(d);
        }
        s.Recent = std::move(recent);
      });
    }
  };
  for (;;) {
    auto n = child.Read(platform::Child::Stream::Stdout, std::span<char>(buf));
    if (!n || *n == 0) break;
    std::string_view chunk(buf.data(), *n);
    log->Write(chunk);
    if (counting) {
      stream.Feed(chunk);
      consume(false);
    }
  }
  if (counting) consume(true);

  auto status = child.Wait();
  // Joined before either result is returned: the thread uses child, and Loop reads the last line
  // it leaves in run_stderr_.
  stderr_reader.join();
  if (!status) return std::unexpected(status.error());
  if (!status->Success()) return std::unexpected(status->AsError());
  return {};
}

std::string DefaultLogPath() {
  auto home = platform::HomeDir();
  // RotatingLog does nothing with an empty path, so without a home directory or a LogPath the
  // child runs unlogged.
  if (!home || home->empty()) return "";
  return platform::Utf8FromPath(*home / collector::kAppDirName / "collector.log");
}

}  // namespace supervisor
