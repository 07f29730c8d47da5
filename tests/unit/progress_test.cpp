/*
 * Checks the texts that tell a user how a pass is going: the one-line progress, with and without
 * an estimated end, and the closing summary. A ProgressWriter is driven through Found, Begin and
 * End for each document, then Stop, while standard error is captured.
 */
#include "collector/direct/progress.hpp"

#include <gtest/gtest.h>

#include "collector/base/time.hpp"

namespace collector {
namespace {

TEST(ProgressTest, LineShowsTheEstimatedEnd) {
  const int64_t end = base::NowUnix() + 600;
  PassProgress p{.Started = "",
                 .Updated = "",
                 .Todo = 10,
                 .Done = 3,
                 .Failed = 1,
                 .Current = {"a.pdf", "b.pdf"},
                 .EstimatedEnd = base::FormatRFC3339Local(end)};
  // Two current files print as the first name and the count; a single one prints its name alone.
  EXPECT_EQ(ProgressLine(p),
            "同步中 3/10（失敗 1） · 預計 " + base::FormatLocalHourMinute(end) + " 完成 · a.pdf 等 2 檔");
  p.EstimatedEnd.clear();  // nothing finished yet: no guess
  p.Failed = 0;
  p.Current = {"a.pdf"};
  EXPECT_EQ(ProgressLine(p), "同步中 3/10 · a.pdf");
}

// In a terminal, a pass with work ends with one summary line; one without
// work prints nothing.
TEST(ProgressTest, ATerminalPassEndsWithASummary) {
  {
    testing::internal::CaptureStderr();
    ProgressWriter w("", SyncStatus{}, /*terminal=*/true);
    w.Found(3);
    for (const char* path : {"a.md", "b.md", "c.md"}) {
      w.Begin(path);
      // Only b.md passes true and counts as failed, which leaves 2 done and 1 failed.
      w.End(path, std::string(path) == "b.md");
    }
    w.Stop();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.ends_with("2 份完成、1 失敗、0 秒\n")) << err;
  }
  {
    testing::internal::CaptureStderr();
    ProgressWriter w("", SyncStatus{}, /*terminal=*/true);
    w.Stop();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
  EXPECT_EQ(PassSummaryLine(200, 0, 10), "200 份完成、0 失敗、10 秒");
}

}  // namespace
}  // namespace collector
