#include "collector/base/time.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace base {
namespace {

std::tm localTm(int64_t t, long* offset_seconds) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &tt);
  std::tm utc{};
  gmtime_s(&utc, &tt);
  utc.tm_isdst = tm.tm_isdst;
  *offset_seconds = static_cast<long>(std::difftime(std::mktime(&tm), std::mktime(&utc)));
#else
  localtime_r(&tt, &tm);
  *offset_seconds = tm.tm_gmtoff;
#endif
  return tm;
}

}  // namespace

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string FormatRFC3339Local(int64_t t) {
  long offset = 0;
  std::tm tm = localTm(t, &offset);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  long a = offset < 0 ? -offset : offset;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, a / 3600, (a % 3600) / 60);
  return out + buf;
}

std::string NowRFC3339() {
  return FormatRFC3339Local(NowUnix());
}

std::optional<int64_t> ParseRFC3339(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS then Z or ±HH:MM
  if (t.size() != 20 && t.size() != 25) return std::nullopt;
  auto num = [&](size_t at, size_t len) -> std::optional<int> {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2);
  if (!y || !mo || !d || !h || !mi || !s || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' ||
      t[16] != ':') {
    return std::nullopt;
  }
  long offset = 0;
  if (t.size() == 20) {
    if (t[19] != 'Z') return std::nullopt;
  } else {
    auto oh = num(20, 2), om = num(23, 2);
    if ((t[19] != '+' && t[19] != '-') || t[22] != ':' || !oh || !om) return std::nullopt;
    offset = (*oh * 3600L + *om * 60L) * (t[19] == '-' ? -1 : 1);
  }
  const std::chrono::year_month_day ymd{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*mo)),
                                        std::chrono::day(static_cast<unsigned>(*d))};
  if (!ymd.ok()) return std::nullopt;
  const int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  return days * 86400 + *h * 3600 + *mi * 60 + *s - offset;
}

std::string FormatLocalHourMinute(int64_t t) {
  long offset = 0;
  std::tm tm = localTm(t, &offset);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour, tm.tm_min);
  return buf;
}

}  // namespace base
