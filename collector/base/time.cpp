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

std::string FormatLocalHourMinute(int64_t t) {
  long offset = 0;
  std::tm tm = localTm(t, &offset);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour, tm.tm_min);
  return buf;
}

}  // namespace base
