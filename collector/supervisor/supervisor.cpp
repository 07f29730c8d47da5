#include "collector/supervisor/supervisor.hpp"

#include <array>
#include <cstdlib>
#include <span>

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

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

struct Supervisor::Context {
  std::mutex m;
  std::condition_variable cv;
  bool cancelled = false;
  platform::Child* child = nullptr;  // the running child, to kill on cancel

  void cancel() {
    std::lock_guard lock(m);
    cancelled = true;
    if (child != nullptr) child->Kill();
    cv.notify_all();
  }
  bool isCancelled() {
    std::lock_guard lock(m);
    return cancelled;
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
  loop_thread_ = std::thread([this, ctx = ctx_] { loop(ctx); });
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
  ctx->cancel();
  thread.join();
  setState([](::supervisor::SupervisorStatus& s) { s.State = kStopped; });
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

void Supervisor::setState(const std::function<void(::supervisor::SupervisorStatus&)>& change) {
  ::supervisor::SupervisorStatus copy;
  std::function<void(::supervisor::SupervisorStatus)> cb;
  {
    std::lock_guard lock(mu_);
    std::string before = status_.State;
    change(status_);
    if (status_.State != before) status_.Since = now_fn_ ? now_fn_() : std::chrono::system_clock::now();
    copy = status_;
    cb = on_change_;
  }
  if (cb) cb(std::move(copy));
}

std::chrono::milliseconds Supervisor::backoff() const {
  return Backoff.count() > 0 ? Backoff : std::chrono::milliseconds(kDefaultBackoff);
}

std::shared_ptr<RotatingLog> Supervisor::logWriter() {
  std::lock_guard lock(mu_);
  if (!logw_) {
    logw_ = std::make_shared<RotatingLog>(LogPath.empty() ? DefaultLogPath() : LogPath,
                                          LogMaxBytes > 0 ? LogMaxBytes : kDefaultLogMax);
  }
  return logw_;
}

void Supervisor::loop(std::shared_ptr<Context> ctx) {
  while (!ctx->isCancelled()) {
    setState([](::supervisor::SupervisorStatus& s) { s.State = kStarting; });
    base::Status result = runOnce(ctx);
    if (ctx->isCancelled()) {
      setState([](::supervisor::SupervisorStatus& s) { s.State = kStopped; });
      return;
    }
    std::string message = result ? std::string("行程結束") : result.error().message();
    setState([&](::supervisor::SupervisorStatus& s) {
      s.State = kError;
      s.LastError = message;
      ++s.Restarts;
      s.LastFailure = run_stderr_.empty() ? message : run_stderr_;
      if (run_reports_ == 0) ++s.FailedRuns;
    });
    std::unique_lock lock(ctx->m);
    if (ctx->cv.wait_for(lock, backoff(), [&] { return ctx->cancelled; })) {
      lock.unlock();
      setState([](::supervisor::SupervisorStatus& s) { s.State = kStopped; });
      return;
    }
  }
  setState([](::supervisor::SupervisorStatus& s) { s.State = kStopped; });
}

base::Status Supervisor::runOnce(const std::shared_ptr<Context>& ctx) {
  platform::ProcessOptions opts;
  opts.program = BinPath;
  opts.args = {"direct", "--config", ConfigPath};
  opts.output = platform::OutputMode::Separate;
  // The daemon must never outlive us, not even when we are killed.
  opts.kill_with_parent = true;
  {
    std::lock_guard lock(mu_);
    run_stderr_.clear();
    run_reports_ = 0;
  }
  ASSIGN_OR_RETURN(platform::Child child, platform::Child::Start(opts));
  {
    std::lock_guard lock(ctx->m);
    ctx->child = &child;
    if (ctx->cancelled) child.Kill();
  }
  struct Unregister {
    Context* ctx;
    ~Unregister() {
      std::lock_guard lock(ctx->m);
      ctx->child = nullptr;
    }
  } unregister{ctx.get()};

  std::shared_ptr<RotatingLog> log = logWriter();

  std::thread stderr_reader([this, &child, log] {
    std::string pending;
    std::array<char, 16384> buf;
    auto emit = [&](std::string_view raw) {
      std::string_view line = trimSpace(raw);
      if (line.empty()) return;
      std::string entry = "[stderr] ";
      entry.append(line);
      entry.push_back('\n');
      log->Write(entry);
      std::lock_guard lock(mu_);
      status_.LastError = std::string(line);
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
      TimePoint at = ParseAt(report->At);
      setState([&](::supervisor::SupervisorStatus& s) {
        s.State = kWatching;
        ++s.Rounds;
        ++run_reports_;
        s.FailedRuns = 0;
        if (at != TimePoint{}) s.LastRoundAt = at;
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
  stderr_reader.join();
  if (!status) return std::unexpected(status.error());
  if (!status->Success()) return std::unexpected(status->AsError());
  return {};
}

std::string DefaultLogPath() {
  auto home = platform::HomeDir();
  if (!home || home->empty()) return "";
  return platform::Utf8FromPath(*home / ".ostrel-rag" / "collector.log");
}

namespace {

bool digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

}  // namespace

TimePoint ParseAt(std::string_view s) {
  // 2006-01-02T15:04:05[.999999999](Z|±07:00)
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, &year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, &month) || s[7] != '-' ||
      !digits(s, 8, 2, &day) || s[10] != 'T' || !digits(s, 11, 2, &hour) || s[13] != ':' ||
      !digits(s, 14, 2, &minute) || s[16] != ':' || !digits(s, 17, 2, &second)) {
    return {};
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return {};
  if (day > kDays[month - 1] + (month == 2 && leap(year) ? 1 : 0)) return {};
  if (hour > 23 || minute > 59 || second > 59) return {};
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t first = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - first < 9) nanos += (s[pos] - '0') * scale, scale /= 10;
      ++pos;
    }
    if (pos == first) return {};
  }
  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return {};
    }
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return {};
  }
  if (pos != s.size()) return {};
  int64_t secs = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                 hour * 3600 + minute * 60 + second - offset;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(secs) +
                                                                   std::chrono::nanoseconds(nanos)));
}

}  // namespace supervisor
