// Documents handled side by side: a pool of worker threads that take tasks
// in order, and the gate that keeps them to the pace a busy model asks for.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>

#include "collector/extract/card_maker.hpp"

namespace collector {

// A pause the model asks for (a busy answer's Retry-After) that a pass
// waits out; a longer one, or no answer at all, ends the account's
// extraction until a later pass, so that a busy or silent model costs one
// call a pass instead of one per document, and no pass sleeps for minutes.
inline constexpr std::chrono::seconds kPauseWaited{5};

// Runs task(w, 0) … task(w, count - 1) on `workers` threads (at least one),
// each task whole on one thread, taken in order; `w` (below `workers`) tells
// which thread runs it. Returns when all are done.
void RunPool(size_t count, size_t workers, const std::function<void(size_t worker, size_t task)>& task);

// Lets workers ask the model at its pace: after a short pause it asked for
// has passed, and then one at a time for a while (see ModelPace). A worker
// met during a long pause goes on at once: its document then waits for a
// later pass (the pass sees the pause itself).
class PaceGate {
 public:
  using Clock = std::chrono::steady_clock;
  struct Hooks {
    std::function<Clock::time_point()> Now;      // default: the steady clock
    std::function<void(Clock::duration)> Sleep;  // default: the thread sleeps
  };
  // `pace` tells the model's pace now; at most `workers` ask at once.
  PaceGate(std::function<ModelPace()> pace, size_t workers, Hooks hooks = {});

  // Waits until this worker may ask the model.
  void Admit();
  // The worker's request is over.
  void Release();

 private:
  std::function<ModelPace()> pace_;
  const size_t workers_;
  Hooks hooks_;
  std::mutex mu_;
  size_t active_ = 0;
};

}  // namespace collector
