/*
 * Checks reading, writing and removing files named by a relative path below a root directory. The
 * first test takes one card through its life: created, replaced, read, removed. The second puts
 * links inside the root that lead to a directory beside it and expects each operation to refuse
 * them, leaving the target as it was.
 */
#include <gtest/gtest.h>

#include "collector/platform/inside.hpp"
#include "support.hpp"

namespace {

using platform::WriteBelowMode;
using wintest::TempDir;
namespace fs = std::filesystem;

TEST(WindowsInside, ReadWriteRemoveBelowTheRootWithChineseNames) {
  TempDir dir;
  const std::string card = "system-dev/wiki/cards/週報 2026.md";
  // None of the card's folders exist yet, so this write has to make them.
  ASSERT_TRUE(platform::WriteBelow(dir.path(), card, "舊卡", 0644, WriteBelowMode::Replace));
  ASSERT_TRUE(platform::WriteBelow(dir.path(), card, "新卡", 0644, WriteBelowMode::Replace));
  EXPECT_EQ(platform::ReadRegularBelow(dir.path(), card).value_or("?"), "新卡");
  EXPECT_TRUE(fs::exists(dir / card));

  auto again = platform::WriteBelow(dir.path(), card, "x", 0644, WriteBelowMode::CreateOnly);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Kind(), base::ErrorKind::Exist);

  // The card is 6 bytes, two characters of 3 each, so a limit of 2 must fail rather than return a
  // shortened text.
  auto big = platform::ReadRegularBelow(dir.path(), card, 2);
  EXPECT_FALSE(big);                                                   // larger than the limit
  EXPECT_FALSE(platform::ReadRegularBelow(dir.path(), "system-dev"));  // a directory

  {
    auto opened = platform::OpenRegularBelow(dir.path(), card);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->Info().Size, 6);
    char buf[16];
    EXPECT_EQ(opened->Read(buf, sizeof buf).value_or(0), 6u);
  }  // closed before the removal, or the file would linger, delete-pending

  ASSERT_TRUE(platform::RemoveRegularBelow(dir.path(), card));
  auto gone = platform::RemoveRegularBelow(dir.path(), card);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Kind(), base::ErrorKind::NotExist);
}

TEST(WindowsInside, NeverThroughAJunctionOrALink) {
  TempDir dir;
  const fs::path root = dir / "根";
  const fs::path outside = dir / "外面";
  fs::create_directories(root);
  fs::create_directories(outside);
  ASSERT_TRUE(platform::WriteBelow(outside, "secret.md", "秘密", 0644, WriteBelowMode::Replace));

  bool junction = wintest::MakeJunction(root / "cards", outside);
  bool file_link = wintest::MakeSymlink(root / "link.md", outside / "secret.md", false);
  if (!junction && !file_link) GTEST_SKIP() << "this system makes neither junctions nor links";
  if (junction) {
    // Here the link is a folder in the middle of the path; with link.md below it is the last part.
    EXPECT_FALSE(platform::ReadRegularBelow(root, "cards/secret.md"));
    EXPECT_FALSE(platform::WriteBelow(root, "cards/new.md", "x", 0644, WriteBelowMode::Replace));
    // An error alone is not enough: a file could have been created outside before the call failed.
    EXPECT_FALSE(fs::exists(outside / "new.md"));
    EXPECT_FALSE(platform::RemoveRegularBelow(root, "cards/secret.md"));
  }
  if (file_link) {
    EXPECT_FALSE(platform::ReadRegularBelow(root, "link.md"));
    EXPECT_FALSE(platform::WriteBelow(root, "link.md", "overwritten", 0644, WriteBelowMode::Replace));
    EXPECT_FALSE(platform::RemoveRegularBelow(root, "link.md"));
  }
  // Read through its real root, the file still has its first content, so neither a replace nor a
  // removal followed a link.
  EXPECT_EQ(platform::ReadRegularBelow(outside, "secret.md").value_or("?"), "秘密");
}

}  // namespace
