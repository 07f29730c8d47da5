// Wall-clock helpers: seconds since 1970 and RFC 3339 local time.
#pragma once

#include <cstdint>
#include <string>

namespace base {

int64_t NowUnix();
// Local time to the second with the offset from UTC ("2026-07-29T22:47:05+08:00",
// or "Z" when local time is UTC).
std::string FormatRFC3339Local(int64_t unix_seconds);
std::string NowRFC3339();
// "HH:MM" in local time.
std::string FormatLocalHourMinute(int64_t unix_seconds);

}  // namespace base
