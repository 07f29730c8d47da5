// Fault injection: a share of the service requests (chosen by a seeded
// generator, so a run is repeatable) fails with an error status, a dropped
// connection or a pause. Queued faults hit the next requests regardless of
// the rate, for tests that need one exact failure.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <string>

#include "collector/base/error.hpp"
#include "tools/standin/options.hpp"

namespace standin {

struct Fault {
  enum class Kind { None, Status, Reset, Truncate, Delay, Trickle } Kind = Kind::None;
  int Status = 0;         // Status
  int DelayMs = 0;        // Delay; Trickle: the pause before each byte of the answer
  int RetryAfterSec = 1;  // Status 429 and 503
  // "status:503", "reset", "truncate", "delay:1500", "trickle:1000"; empty
  // for None.
  std::string Describe() const;
};

// Parses "status", "status:503", "reset", "truncate", "delay", "delay:200"; missing
// numbers come from `settings`.
base::Result<Fault> ParseFault(const std::string& text, const FaultSettings& settings);

class Faults {
 public:
  Faults(FaultSettings settings, uint64_t seed) : settings_(std::move(settings)), rng_(seed) {}

  // The fault for one request of `service` (for "kb", of `workflow`), or
  // Kind::None.
  Fault Draw(const std::string& service, const std::string& workflow = "");

  // Applies a JSON object of changes (see the README); returns the error
  // text of a bad field, leaving the settings unchanged.
  base::Status Update(const std::string& json_body);
  // The current settings and queue as JSON.
  std::string Json() const;

 private:
  bool Applies(const std::string& service, const std::string& workflow) const;

  mutable std::mutex mu_;
  FaultSettings settings_;
  std::mt19937_64 rng_;
  std::deque<Fault> queue_;
};

}  // namespace standin
