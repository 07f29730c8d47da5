/*
 * Runs numbered tasks on a set of threads and limits how many of them ask the model at once.
 * RunPool deals out tasks through a shared counter; PaceGate counts the admitted workers in
 * active_, so each Admit needs one Release.
 */
#include "collector/direct/worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace collector {

void RunPool(size_t count, size_t workers, const std::function<void(size_t worker, size_t task)>& task) {
  std::atomic<size_t> next{0};
  auto worker = [&](size_t w) {
    // With 3 tasks and 2 workers, the counter hands out 0, 1 and 2; a worker that draws 3 or more
    // ends.
    for (size_t i; (i = next.fetch_add(1)) < count;) task(w, i);
  };
  std::vector<std::thread> pool;
  for (size_t w = 0; w < std::max<size_t>(workers, 1); ++w) pool.emplace_back(worker, w);
  for (std::thread& t : pool) t.join();
}

PaceGate::PaceGate(std::function<ModelPace()> pace, size_t workers, Hooks hooks)
    : pace_(std::move(pace)), workers_(workers), hooks_(std::move(hooks)) {
  if (!hooks_.Now) hooks_.Now = [] { return Clock::now(); };
  if (!hooks_.Sleep) hooks_.Sleep = [](Clock::duration d) { std::this_thread::sleep_for(d); };
}

void PaceGate::Admit() {
  for (;;) {
    const ModelPace pace = pace_();
    const auto now = hooks_.Now();
    if (now < pace.Resume && pace.Resume - now <= kPauseWaited) {
      hooks_.Sleep(std::min<Clock::duration>(pace.Resume - now, std::chrono::seconds(1)));
      continue;
    }
    // Let through regardless of the limit, but still counted, so that Release stays balanced.
    if (now < pace.Resume) {
      std::lock_guard lock(mu_);
      ++active_;
      return;
    }
    {
      std::lock_guard lock(mu_);
      if (active_ < (now < pace.OneUntil ? size_t{1} : workers_)) {
        ++active_;
        return;
      }
    }
    hooks_.Sleep(std::chrono::milliseconds(50));
  }
}

void PaceGate::Release() {
  std::lock_guard lock(mu_);
  --active_;
}

}  // namespace collector
