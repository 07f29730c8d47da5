#include "collector/folder/ignore.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "collector/platform/path.hpp"
#include "tests/support/temp_dir.hpp"

namespace collector {
namespace {

struct Case {
  const char* Rules;
  const char* Path;
  bool IsDir;
  bool Want;
};

// One table over the pattern language; each row names the rules, the path
// asked about and whether it is excluded (parents included).
const Case kCases[] = {
    // Names at any depth, anchored paths.
    {"*.pdf", "a.pdf", false, true},
    {"*.pdf", "deep/er/a.pdf", false, true},
    {"*.pdf", "a.pdf.md", false, false},
    {"/a.pdf", "a.pdf", false, true},
    {"/a.pdf", "sub/a.pdf", false, false},
    {"sub/a.pdf", "sub/a.pdf", false, true},
    {"sub/a.pdf", "x/sub/a.pdf", false, false},  // a middle "/" anchors
    {"drafts", "drafts/x.md", false, true},      // a directory named anywhere
    {"drafts", "a/drafts/x.md", false, true},
    // Directories only.
    {"drafts/", "drafts/x.md", false, true},
    {"drafts/", "drafts", false, false},  // a file of that name stays
    {"drafts/", "drafts", true, true},
    // Comments, blanks, negation and its limits.
    {"# *.md\n\n", "a.md", false, false},
    {"*.md\n!keep.md", "keep.md", false, false},
    {"*.md\n!keep.md", "other.md", false, true},
    {"!keep.md\n*.md", "keep.md", false, true},          // the last matching line decides
    {"old/\n!old/keep.md", "old/keep.md", false, true},  // no re-including below an ignored directory
    {"old/*\n!old/keep.md", "old/keep.md", false, false},
    // Wildcards never cross "/"; "**" does.
    {"/a/*.md", "a/b/c.md", false, false},
    {"/a/**/c.md", "a/c.md", false, true},
    {"/a/**/c.md", "a/b/x/c.md", false, true},
    {"**/c.md", "c.md", false, true},
    {"**/c.md", "a/b/c.md", false, true},
    {"/a/**", "a/b/c.md", false, true},
    {"/a/**", "ab/c.md", false, false},
    {"r?port.md", "report.md", false, true},
    {"r?port.md", "r/port.md", false, false},
    {"報?.md", "報告.md", false, true},  // "?" is one character, not one byte
    {"[0-9]*.md", "2024.md", false, true},
    {"[!0-9]*.md", "2024.md", false, false},
    {"[!0-9]*.md", "notes.md", false, true},
    // Backslash escapes, as the tray writes a chosen file.
    {"/\\#1.md", "#1.md", false, true},
    {"/\\!x.md", "!x.md", false, true},
    {"/a\\*b.md", "a*b.md", false, true},
    {"/a\\*b.md", "axxb.md", false, false},
    {"/\\[draft\\].md", "[draft].md", false, true},
    {"/dir/\\ lead.md", "dir/ lead.md", false, true},
    {"/trail.md\\ ", "trail.md ", false, true},
    {"/trail.md   ", "trail.md", false, true},  // unescaped trailing blanks dropped
    {"/a\\\\b.md", "a\\b.md", false, true},
    {"/報告 (2024).pdf\r\n", "報告 (2024).pdf", false, true},
    // Case is compared as the file system does (exact here).
    {"*.PDF", "a.pdf", false, false},
};

TEST(IgnoreRulesTest, Table) {
  for (const Case& c : kCases) {
    IgnoreRules rules(c.Rules, false);
    EXPECT_EQ(rules.Ignored(c.Path, c.IsDir), c.Want)
        << "rules " << testing::PrintToString(std::string(c.Rules)) << " path " << c.Path;
  }
}

TEST(IgnoreRulesTest, IgnoreCase) {
  const Case cases[] = {
      {"*.PDF", "a.pdf", false, true},
      {"/Drafts/", "drafts/x.md", false, true},
      {"/ÉTÉ.md", "été.md", false, true},
      {"[A-C]*.md", "b.md", false, true},
      {"*.md\n!KEEP.md", "keep.md", false, false},
  };
  for (const Case& c : cases) {
    IgnoreRules rules(c.Rules, true);
    EXPECT_EQ(rules.Ignored(c.Path, c.IsDir), c.Want) << "rules " << c.Rules << " path " << c.Path;
  }
}

// A pattern with many stars against a long name that almost matches ends
// (tried naively it would take longer than anyone waits).
TEST(IgnoreRulesTest, ManyStarsEnd) {
  IgnoreRules rules("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b\n/**/a/**/a/**/a/**/a/**/a/**/b\n", false);
  EXPECT_FALSE(rules.Ignored(std::string(200, 'a'), false));
  std::string deep;
  for (int i = 0; i < 60; ++i) deep += "a/";
  EXPECT_FALSE(rules.Ignored(deep + "c", false));
  EXPECT_TRUE(rules.Ignored(deep + "b", false));
}

TEST(IgnoreRulesTest, LoadMissingAndPresent) {
  testing_support::TempDir dir;
  auto none = IgnoreRules::Load(dir.Path());
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->Empty());
  dir.Write(".ostrelignore", "*.tmp.md\n");
  auto some = IgnoreRules::Load(dir.Path());
  ASSERT_TRUE(some) << some.error().Message();
  EXPECT_TRUE(some->Ignored("x.tmp.md", false));
  EXPECT_FALSE(some->Ignored("x.md", false));
}

TEST(IgnoreRulesTest, UnreadableFileIsAnError) {
  // A directory in its place cannot be read as rules: an error rather than
  // no rules, which would take down everything the file named.
  testing_support::TempDir dir;
  std::filesystem::create_directory(dir.Path() / ".ostrelignore");
  EXPECT_FALSE(IgnoreRules::Load(dir.Path()));
}

}  // namespace
}  // namespace collector
