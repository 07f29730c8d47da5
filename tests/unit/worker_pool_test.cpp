#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <vector>

#include "collector/direct/worker_pool.hpp"

namespace collector {
namespace {

using namespace std::chrono_literals;
using Clock = PaceGate::Clock;

TEST(RunPool, EveryTaskRunsOnceOnAKnownWorker) {
  std::vector<std::atomic<int>> runs(50);
  std::mutex mu;
  std::set<size_t> workers;
  RunPool(runs.size(), 4, [&](size_t worker, size_t task) {
    ++runs[task];
    std::lock_guard lock(mu);
    workers.insert(worker);
  });
  for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i], 1) << i;
  for (size_t w : workers) EXPECT_LT(w, 4u);
}

// A gate on a clock that moves only when a worker sleeps: what it waits
// out is told by the sleeps, with no time spent.
struct FakeTime {
  Clock::time_point Now = Clock::time_point{} + 1h;
  std::vector<Clock::duration> Slept;
  PaceGate::Hooks Hooks() {
    return {.Now = [this] { return Now; },
            .Sleep =
                [this](Clock::duration d) {
                  Slept.push_back(d);
                  Now += d;
                }};
  }
};

TEST(PaceGate, WaitsOutAShortPauseInStepsOfASecondAtMost) {
  FakeTime t;
  ModelPace pace{.Resume = t.Now + 2500ms, .OneUntil = {}};
  PaceGate gate([&] { return pace; }, 4, t.Hooks());
  gate.Admit();
  EXPECT_EQ(t.Slept, (std::vector<Clock::duration>{1s, 1s, 500ms}));
  EXPECT_GE(t.Now, pace.Resume) << "no request before the time the model asked for";
}

TEST(PaceGate, ALongPauseIsNotWaitedOut) {
  FakeTime t;
  ModelPace pace{.Resume = t.Now + kPauseWaited + 1s, .OneUntil = t.Now + 2min};
  PaceGate gate([&] { return pace; }, 4, t.Hooks());
  gate.Admit();
  gate.Admit();
  EXPECT_TRUE(t.Slept.empty()) << "the pass itself leaves such documents for a later pass";
}

TEST(PaceGate, OneAtATimeAfterABusyAnswerThenAllWorkers) {
  FakeTime t;
  ModelPace pace{.Resume = {}, .OneUntil = t.Now + 2min};
  // The second worker is let in only once the first is done (here: after a
  // few sleeps of the clock).
  int sleeps_until_release = 3;
  PaceGate* gate_ptr = nullptr;
  PaceGate::Hooks hooks = t.Hooks();
  hooks.Sleep = [&](Clock::duration d) {
    t.Slept.push_back(d);
    t.Now += d;
    if (--sleeps_until_release == 0) gate_ptr->Release();
  };
  PaceGate gate([&] { return pace; }, 4, hooks);
  gate_ptr = &gate;
  gate.Admit();
  gate.Admit();
  EXPECT_EQ(t.Slept.size(), 3u) << "the second waited for the first";

  // Once the one-at-a-time time is over, up to the number of workers.
  t.Now = pace.OneUntil;
  t.Slept.clear();
  sleeps_until_release = -1;
  gate.Admit();
  gate.Admit();
  EXPECT_TRUE(t.Slept.empty());
}

}  // namespace
}  // namespace collector
