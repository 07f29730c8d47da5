// How long a failing document or knowledge base is left alone.
#include <algorithm>
#include <cstdlib>

#include "collector/direct/direct.hpp"

namespace collector {

int64_t BackoffSeconds(int64_t failures) {
  // OSTREL_RETRY_BASE_SEC shortens the first step for tests.
  static const int64_t base = [] {
    const char* env = std::getenv("OSTREL_RETRY_BASE_SEC");
    const long v = env != nullptr ? std::strtol(env, nullptr, 10) : 0;
    return v > 0 ? static_cast<int64_t>(v) : int64_t{30};
  }();
  int64_t s = base;
  for (int64_t i = 1; i < failures && s < kMaxBackoffSeconds; ++i) s *= 2;
  return std::min<int64_t>(s, kMaxBackoffSeconds);
}

bool BackoffHolds(int64_t retry_at, int64_t now) {
  return retry_at > now && retry_at - now <= kMaxBackoffSeconds;
}

}  // namespace collector
