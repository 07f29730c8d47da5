// Live progress of a pass: the "progress" object of status.json, rewritten
// at most once a second while documents are handled, and a one-line
// progress on standard error when a person watches it there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "collector/direct/pass.hpp"
#include "collector/files/status.hpp"

namespace collector {

// The terminal's progress line: "同步中 3/10（失敗 1）· 預計 14:05 完成 · a.pdf 等 2 檔".
std::string ProgressLine(const PassProgress& progress);
// The line a pass watched in a terminal ends with: "200 份完成、0 失敗、10 秒".
std::string PassSummaryLine(int64_t succeeded, int64_t failed, int64_t seconds);

class ProgressWriter : public PassObserver {
 public:
  // `status_path` empty: no file. `fallback` stands for the last pass in the
  // file when there is no readable status.json yet.
  ProgressWriter(std::filesystem::path status_path, SyncStatus fallback, bool terminal);
  ~ProgressWriter() override;

  void Found(int64_t documents) override;
  void Begin(const std::string& path) override;
  void End(const std::string& path, bool failed) override;
  void Pages(const std::string& path, int64_t page, int64_t pages) override;
  // Writes nothing more and, on a terminal, replaces the progress line by
  // the pass's summary (when it had work); the caller then writes the
  // pass's own status.
  void Stop();

 private:
  using Clock = std::chrono::steady_clock;
  void Loop();
  void Flush(std::unique_lock<std::mutex>& lock);

  const std::filesystem::path path_;
  SyncStatus base_;
  bool base_read_ = false;
  const bool terminal_;
  bool printed_ = false;

  std::mutex mu_;
  std::condition_variable cv_;
  bool dirty_ = false, stop_ = false;
  Clock::time_point last_write_{};
  const int64_t started_unix_;
  const Clock::time_point started_ = Clock::now();
  std::optional<Clock::time_point> first_begin_;
  PassProgress progress_;
  std::string reading_path_;  // the document progress_.Reading tells of
  std::thread thread_;
};

}  // namespace collector
