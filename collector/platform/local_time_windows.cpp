#include <ctime>

#include "collector/base/time.hpp"

namespace base {

// The C runtime has no tm_gmtoff here: the offset is the distance between
// the local and the UTC reading of the same instant, both read back as
// local time with the same daylight-saving flag.
long LocalUtcOffset(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  std::tm utc{};
  if (localtime_s(&local, &t) != 0 || gmtime_s(&utc, &t) != 0) return 0;
  utc.tm_isdst = local.tm_isdst;
  return static_cast<long>(std::difftime(std::mktime(&local), std::mktime(&utc)));
}

}  // namespace base
