#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include "collector/base/time.hpp"

namespace {

// The C runtime's TZ form: zone name, hours west of UTC, daylight name.
void setZone(const char* tz) {
  _putenv_s("TZ", tz);
  _tzset();
}

TEST(WindowsTime, LocalOffsetFromTheRuntimeZone) {
  setZone("TPE-8");
  EXPECT_EQ(base::LocalUtcOffset(1785343625), 8 * 3600);
  EXPECT_EQ(base::FormatRFC3339Local(1785343625), "2026-07-30T00:47:05+08:00");
  EXPECT_EQ(base::FormatLocalHourMinute(1785343625), "00:47");
  setZone("NST3:30");  // west of UTC, with minutes
  EXPECT_EQ(base::FormatRFC3339Local(1785343625), "2026-07-29T13:17:05-03:30");
  EXPECT_EQ(base::ParseRFC3339(base::FormatRFC3339Local(1785343625)), 1785343625);
  setZone("UTC0");
  EXPECT_EQ(base::FormatRFC3339Local(1785343625), "2026-07-29T16:47:05Z");
  _putenv_s("TZ", "");
  _tzset();
}

}  // namespace
