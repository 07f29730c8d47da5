/*
 * Checks how a document's path becomes a rule in .ostrelignore, how that rule is written to disk,
 * and which watched folder a relative path belongs to. The last two work on temporary folders, so
 * results depend on real files.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "collector/cmd/ostrel-tray/ignore_file.hpp"
#include "tests/support/temp_dir.hpp"

namespace tray {
namespace {

// A leading slash ties the rule to one path, and characters with a pattern meaning get a
// backslash: "a*b?[c].txt" becomes "/a\*b\?\[c\].txt". Spaces are escaped at either end but not
// inside, as "sub/dir/a b.pdf" shows.
TEST(TrayIgnore, LineNamesExactlyThatDocument) {
  struct {
    const char* Path;
    const char* Line;
  } cases[] = {
      {"a.docx", "/a.docx"},
      {"sub/dir/a b.pdf", "/sub/dir/a b.pdf"},
      {"!important.md", "/\\!important.md"},
      {"#1 notes.md", "/\\#1 notes.md"},
      {"a*b?[c].txt", "/a\\*b\\?\\[c\\].txt"},
      {"back\\slash", "/back\\\\slash"},
      {" lead and trail ", "/\\ lead and trail\\ "},
      {"  two", "/\\ \\ two"},
      {"./x.md", "/x.md"},
  };
  for (const auto& c : cases) EXPECT_EQ(IgnoreLineFor(c.Path), c.Line) << c.Path;
}

TEST(TrayIgnore, AppendsOnceAndEndsWithALineFeed) {
  testing_support::TempDir dir;
  const std::string folder = dir.Path().string();
  ASSERT_TRUE(IgnoreDocument(folder, "a.docx"));
  EXPECT_EQ(dir.Read(".ostrelignore"), "/a.docx\n");
  ASSERT_TRUE(IgnoreDocument(folder, "a.docx"));
  EXPECT_EQ(dir.Read(".ostrelignore"), "/a.docx\n") << "not twice";

  // The append has to supply the missing line feed first, or "*.tmp" and the new rule would run
  // together as one pattern.
  dir.Write(".ostrelignore", "# mine\n*.tmp");  // the user's, without a final line feed
  ASSERT_TRUE(IgnoreDocument(folder, "sub/[draft].md"));
  EXPECT_EQ(dir.Read(".ostrelignore"), "# mine\n*.tmp\n/sub/\\[draft\\].md\n");
}

TEST(TrayIgnore, FolderOfDocument) {
  testing_support::TempDir a, b;
  b.Write("sub/x.md", "x");
  const std::vector<std::string> both = {a.Path().string(), b.Path().string()};
  EXPECT_EQ(FolderOfDocument(both, "sub/x.md"), b.Path().string());
  EXPECT_EQ(FolderOfDocument(both, "gone.md"), "") << "two folders, no file: not known";
  // With one folder there is nothing to choose between, so it is returned although gone.md does
  // not exist.
  EXPECT_EQ(FolderOfDocument({a.Path().string()}, "gone.md"), a.Path().string());
  EXPECT_EQ(FolderOfDocument(both, ""), "");
  EXPECT_EQ(FolderOfDocument({a.Path().string()}, "../elsewhere.md"), "") << "not inside the folder";
  EXPECT_EQ(FolderOfDocument({a.Path().string()}, "/etc/passwd"), "");
}

}  // namespace
}  // namespace tray
