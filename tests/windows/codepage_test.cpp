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
