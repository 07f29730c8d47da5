#include <gtest/gtest.h>

#include "collector/platform/codepage.hpp"

namespace {

TEST(WindowsCodepage, Big5ThroughCodePage950) {
  // "中文報告" in Big5.
  EXPECT_EQ(platform::DecodeBig5("\xA4\xA4\xA4\xE5\xB3\xF8\xA7\x69").value_or("?"), "中文報告");
  EXPECT_EQ(platform::DecodeBig5("abc\xA4\xA4").value_or("?"), "abc中");
  EXPECT_FALSE(platform::DecodeBig5("\xA4"));  // a cut-off pair
}

}  // namespace

namespace {

TEST(WindowsCodepage, CodePagesByNumber) {
  struct Case {
    unsigned CodePage;
    std::string Bytes;
    std::string Text;
  } cases[] = {
      {950, "\xA4\xA4\xA4\xE5", "中文"},
      {platform::kCodePageBig5HKSCS, "\xA4\xA4\xA4\xE5", "中文"},  // read as 950 here
      {936, "\xD6\xD0\xCE\xC4", "中文"},
      {932, "\x92\x86\x95\xB6", "中文"},
      {1252, "caf\xE9 \x80", "café €"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::DecodeCodePage(c.Bytes, c.CodePage).value_or("?"), c.Text) << c.CodePage;
  }
  // A bad byte does not fail the text: the rest still reads.
  auto partly = platform::DecodeCodePage("\xA4\xA4\xFF", 950);
  ASSERT_TRUE(partly.has_value());
  EXPECT_TRUE(partly->starts_with("中"));
  EXPECT_FALSE(platform::DecodeCodePage("x", 12345).has_value());
}

}  // namespace
