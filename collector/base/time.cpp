/*
 * Converts between seconds since 1970 and RFC 3339 text. The formatters share localFields, which
 * adds the zone offset to the instant and splits the sum as if it were UTC, so zone rules enter
 * only through LocalUtcOffset. Parsing goes the other way: ParseRFC3339Instant reads fixed
 * positions and subtracts the written offset, and ParseRFC3339 rounds its result down to a second.
 * No state is kept between calls.
 */
#include "collector/base/time.hpp"

#include <chrono>
#include <cstdio>

namespace base {
namespace {

// Local wall-clock fields, from the instant shifted by the system's offset:
// the calendar arithmetic is portable, only the offset needs the OS.
struct LocalFields {
  int Year;
  unsigned Month, Day;
  int Hour, Minute, Second;
  long Offset;
};

LocalFields localFields(int64_t t) {
  using namespace std::chrono;
  const long offset = LocalUtcOffset(t);
  const sys_seconds local{seconds(t + offset)};
  // Floor, not truncation, keeps local - day non-negative before 1970: a local value of -1 falls
  // on 1969-12-31 at 23:59:59.
  const sys_days day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{local - day};
  return {static_cast<int>(ymd.year()),
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          static_cast<int>(hms.hours().count()),
          static_cast<int>(hms.minutes().count()),
          static_cast<int>(hms.seconds().count()),
          offset};
}

}  // namespace

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string FormatRFC3339Local(int64_t t) {
  const LocalFields f = localFields(t);
  char buf[96];  // room for any int, so that no compiler sees a possible cut
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", f.Year, f.Month, f.Day, f.Hour,
                        f.Minute, f.Second);
  std::string out(buf, static_cast<size_t>(n));
  const long offset = f.Offset;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  // The sign is split off first so that both divisions work on a non-negative number: 19800 gives
  // "+05:30", -12600 gives "-03:30".
  long a = offset < 0 ? -offset : offset;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, a / 3600, (a % 3600) / 60);
  return out + buf;
}

std::string NowRFC3339() {
  return FormatRFC3339Local(NowUnix());
}

std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> ParseRFC3339Instant(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS[.fraction] then Z or ±HH:MM
  auto num = [&](size_t at, size_t len) -> std::optional<int> {
    if (at + len > t.size()) return std::nullopt;
    int v = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  // Once all six fields have parsed, the text has at least 19 bytes, so the separator checks
  // below, which come after them in the condition, stay in bounds. A leap second written as 60 is
  // refused.
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2);
  if (!y || !mo || !d || !h || !mi || !s || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' ||
      t[16] != ':' || *h > 23 || *mi > 59 || *s > 59) {
    return std::nullopt;
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < t.size() && t[pos] == '.') {
    const size_t first = ++pos;
    // Weight of the first fraction digit in nanoseconds: ".25" adds 2 * 100000000 and 5 *
    // 10000000, giving 250000000. After nine digits the weight is 0.
    int64_t scale = 100000000;
    for (; pos < t.size() && t[pos] >= '0' && t[pos] <= '9'; ++pos) {
      nanos += (t[pos] - '0') * scale;  // digits past the ninth add nothing
      scale /= 10;
    }
    if (pos == first) return std::nullopt;
  }
  long offset = 0;
  if (pos < t.size() && t[pos] == 'Z') {
    ++pos;
  } else if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
    auto oh = num(pos + 1, 2), om = num(pos + 4, 2);
    // A parsed minute field proves that t[pos + 3] exists, so the colon test has to come after it.
    if (!oh || !om || t[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset = (*oh * 3600L + *om * 60L) * (t[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != t.size()) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*mo)),
                                        std::chrono::day(static_cast<unsigned>(*d))};
  // The month and day ranges were not checked above; this rejects month 13 as well as February 30.
  if (!ymd.ok()) return std::nullopt;
  // Subtracting the offset gives UTC: 08:00:00+08:00 becomes 0 seconds into the day. The value may
  // be negative or exceed a day, which the sum below carries into the neighbouring date.
  const std::chrono::seconds local{*h * 3600L + *mi * 60L + *s - offset};
  return std::chrono::sys_days(ymd) + local + std::chrono::nanoseconds(nanos);
}

std::optional<int64_t> ParseRFC3339(std::string_view t) {
  auto instant = ParseRFC3339Instant(t);
  if (!instant) return std::nullopt;
  // Floor drops the fraction before 1970 too: 1969-12-31T23:59:59.5Z gives -1, the second that was
  // written, where truncation would give 0.
  return std::chrono::floor<std::chrono::seconds>(*instant).time_since_epoch().count();
}

std::string FormatLocalHourMinute(int64_t t) {
  const LocalFields f = localFields(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d", f.Hour, f.Minute);
  return buf;
}

}  // namespace base
