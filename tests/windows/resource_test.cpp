/*
 * Checks embedded resources by number: 7 gives its exact text, 8 nothing.
 */
#include <gtest/gtest.h>

#include "collector/platform/resource.hpp"

namespace {

TEST(WindowsResource, RcdataComesBackWhole) {
  EXPECT_EQ(platform::ProgramResource(7), "攜帶的位元組\n");
  EXPECT_TRUE(platform::ProgramResource(8).empty());
}

}  // namespace
