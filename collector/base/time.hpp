// Wall-clock helpers: seconds since 1970 and RFC 3339 local time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

int64_t NowUnix();
// Local time to the second with the offset from UTC ("2026-07-29T22:47:05+08:00",
// or "Z" when local time is UTC).
std::string FormatRFC3339Local(int64_t unix_seconds);
std::string NowRFC3339();
// An RFC 3339 instant, "YYYY-MM-DDTHH:MM:SS" with an optional fraction of a
// second, then "Z" or an offset "±HH:MM" (what FormatRFC3339Local writes,
// and what other programs write to the nanosecond); nullopt for any other
// form or a date that does not exist.
std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> ParseRFC3339Instant(std::string_view text);
// The same, to the whole second (a fraction is dropped).
std::optional<int64_t> ParseRFC3339(std::string_view text);
// "HH:MM" in local time.
std::string FormatLocalHourMinute(int64_t unix_seconds);

// Seconds east of UTC of local time at that instant (daylight saving
// included). Only the OS knows the zone rules, so each system's answer is in
// platform/local_time_*.cpp; base declares it so that platform depends on
// base and not the other way round.
long LocalUtcOffset(int64_t unix_seconds);

}  // namespace base
