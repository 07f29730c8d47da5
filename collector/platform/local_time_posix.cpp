/*
 * Takes the offset from localtime_r: seconds east of UTC, such as 3600 for UTC+1.
 */
#include <ctime>

#include "collector/base/time.hpp"

namespace base {

long LocalUtcOffset(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

}  // namespace base
