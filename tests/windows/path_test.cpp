/*
 * Checks the conversions between UTF-8 text and wide Windows paths in both directions, including
 * input that is valid in neither form, and the two separators a path can be written with.
 */
#include <gtest/gtest.h>

#include "collector/platform/path.hpp"

namespace {

TEST(WindowsPath, Utf8RoundTripsThroughTheWideForm) {
  struct Case {
    std::string utf8;
    std::wstring wide;
  } cases[] = {
      {"C:\\Users\\陳小明\\文件", L"C:\\Users\\\u9673\u5c0f\u660e\\\u6587\u4ef6"},
      {"報告 2026 (定稿).docx", L"\u5831\u544a 2026 (\u5b9a\u7a3f).docx"},
      {"emoji-😀.md", L"emoji-\U0001F600.md"},  // outside the BMP: a surrogate pair
      {"", L""},
  };
  for (const Case& c : cases) {
    std::filesystem::path p = platform::PathFromUtf8(c.utf8);
    EXPECT_EQ(p.native(), c.wide) << c.utf8;
    EXPECT_EQ(platform::Utf8FromPath(p), c.utf8);
  }
}

TEST(WindowsPath, BrokenInputBecomesReplacementNeverThrows) {
  // A lone surrogate is a legal Windows name but no UTF-8.
  std::filesystem::path lone(
      std::wstring(L"a\xD800"
                   L"b"));
  // EF BF BD is U+FFFD in UTF-8. The literals are split because b is a hex digit and would
  // otherwise become part of the escape before it.
  EXPECT_EQ(platform::Utf8FromPath(lone),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(platform::PathFromUtf8("a\xFF"
                                   "b")
                .native(),
            L"a\uFFFDb");
}

TEST(WindowsPath, NamesCompareWithoutCase) {
  // .ostrelignore rules follow it: "*.PDF" names report.pdf here.
  EXPECT_TRUE(platform::FileNamesIgnoreCase());
}

TEST(WindowsPath, SlashedFormForKeys) {
  // Joining with / puts in a backslash on Windows, so the keys need the slashed form.
  auto p = platform::PathFromUtf8("docs") / platform::PathFromUtf8("週報") / "a.md";
  EXPECT_EQ(platform::Utf8FromPath(p), "docs\\週報\\a.md");
  EXPECT_EQ(platform::SlashedUtf8FromPath(p), "docs/週報/a.md");
}

}  // namespace
