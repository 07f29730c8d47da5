/*
 * Gathers the counts of a running pass and shows them from a thread of its own, in the status file
 * and on a terminal. Found, Begin, End and Pages change progress_ under mu_, set dirty_ and wake
 * Loop, which calls Flush once the interval has passed. Flush copies the state and does its slow
 * writing with the lock released. Stop ends the thread before it prints the summary; changes not
 * flushed by then stay out of the status file.
 */
#include "collector/direct/progress.hpp"

#include <algorithm>
#include <cstdio>

#include "collector/base/strfmt.hpp"
#include "collector/base/time.hpp"
#include "collector/platform/fs.hpp"

namespace collector {
namespace {

// The tray may read the file at any moment; more than one write a second
// would only cost disk flushes.
constexpr auto kMinInterval = std::chrono::seconds(1);

}  // namespace

std::string ProgressLine(const PassProgress& p) {
  std::string line = base::Sprintf("同步中 %d/%d", p.Done, p.Todo);
  if (p.Failed > 0) line += base::Sprintf("（失敗 %d）", p.Failed);
  if (auto end = base::ParseRFC3339(p.EstimatedEnd))
    line += base::Sprintf(" · 預計 %s 完成", base::FormatLocalHourMinute(*end));
  if (!p.Current.empty()) line += base::Sprintf(" · %.60s", p.Current.front());
  if (p.Current.size() > 1) line += base::Sprintf(" 等 %d 檔", p.Current.size());
  if (!p.Reading.empty()) line += base::Sprintf(" · %.80s", p.Reading);
  return line;
}

std::string PassSummaryLine(int64_t succeeded, int64_t failed, int64_t seconds) {
  return base::Sprintf("%d 份完成、%d 失敗、%d 秒", succeeded, failed, seconds);
}

ProgressWriter::ProgressWriter(std::filesystem::path status_path, SyncStatus fallback, bool terminal)
    : path_(std::move(status_path)),
      base_(std::move(fallback)),
      terminal_(terminal),
      started_unix_(base::NowUnix()) {
  progress_.Started = base::FormatRFC3339Local(started_unix_);
  // Started last: Loop uses the mutex, the flags and progress_ as soon as it runs.
  thread_ = std::thread([this] { Loop(); });
}

ProgressWriter::~ProgressWriter() {
  Stop();
}

void ProgressWriter::Found(int64_t documents) {
  std::lock_guard lock(mu_);
  progress_.Todo += documents;
  dirty_ = true;
  cv_.notify_all();
}

void ProgressWriter::Begin(const std::string& path) {
  std::lock_guard lock(mu_);
  // The estimate counts from the first document, so the time spent before it does not slow the
  // average.
  if (!first_begin_) first_begin_ = Clock::now();
  progress_.Current.push_back(path);
  dirty_ = true;
  cv_.notify_all();
}

void ProgressWriter::End(const std::string& path, bool failed) {
  std::lock_guard lock(mu_);
  if (auto it = std::find(progress_.Current.begin(), progress_.Current.end(), path);
      it != progress_.Current.end()) {
    progress_.Current.erase(it);
  }
  // With several documents in work, the page note may tell of another one and then stays.
  if (path == reading_path_) {
    progress_.Reading.clear();
    reading_path_.clear();
  }
  // Done counts failed documents too; Stop subtracts Failed to get the successes.
  ++progress_.Done;
  if (failed) ++progress_.Failed;
  dirty_ = true;
  cv_.notify_all();
}

void ProgressWriter::Pages(const std::string& path, int64_t page, int64_t pages) {
  std::lock_guard lock(mu_);
  progress_.Reading = base::Sprintf("文字辨識 %d/%d 頁：%s", page, pages, path);
  reading_path_ = path;
  dirty_ = true;
  cv_.notify_all();
}

void ProgressWriter::Stop() {
  {
    std::lock_guard lock(mu_);
    // A second call, such as the destructor's after an explicit Stop, must not join the thread
    // again.
    if (stop_) return;
    stop_ = true;
    cv_.notify_all();
  }
  // Joined with mu_ released, as Loop needs the mutex to wake and return.
  thread_.join();
  if (printed_) std::fputs("\r\x1b[K", stderr);
  if (terminal_ && progress_.Todo > 0) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_).count();
    std::fputs((PassSummaryLine(progress_.Done - progress_.Failed, progress_.Failed, seconds) + "\n").c_str(),
               stderr);
  }
  std::fflush(stderr);
}

void ProgressWriter::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || dirty_; });
    if (stop_) return;
    // Changes that come quicker than the interval are gathered into one write.
    if (cv_.wait_until(lock, last_write_ + kMinInterval, [&] { return stop_; })) return;
    Flush(lock);
  }
}

void ProgressWriter::Flush(std::unique_lock<std::mutex>& lock) {
  // Cleared before the lock is let go, so a change made during the writing marks it again and gets
  // a later write.
  dirty_ = false;
  last_write_ = Clock::now();
  PassProgress p = progress_;
  p.Updated = base::NowRFC3339();
  if (first_begin_ && p.Done > 0) {
    // Wall time per finished document, so parallel work is already in it: 3 of 10 done after 60 s
    // gives 20 s each and 140 s left.
    const double per =
        std::chrono::duration<double>(Clock::now() - *first_begin_).count() / static_cast<double>(p.Done);
    const double left = per * static_cast<double>(std::max<int64_t>(0, p.Todo - p.Done));
    p.EstimatedEnd = base::FormatRFC3339Local(base::NowUnix() + static_cast<int64_t>(left + 0.5));
  }
  lock.unlock();
  if (!path_.empty()) {
    // Read before the first write of this object, since afterwards the file holds its own
    // progress. If that fails, the fallback stays.
    if (!base_read_) {
      // The file keeps telling of the last finished pass; only the progress is new.
      base_read_ = true;
      if (auto last = ReadSyncStatusFile(path_)) base_ = std::move(*last);
    }
    SyncStatus status = base_;
    status.Progress = p;
    std::ignore = SaveSyncStatus(path_, status);  // the pass's own write reports failures
  }
  if (terminal_) {
    std::fputs(("\r\x1b[K" + ProgressLine(p)).c_str(), stderr);
    std::fflush(stderr);
    printed_ = true;
  }
  // Loop's next wait needs the lock held.
  lock.lock();
}

}  // namespace collector
