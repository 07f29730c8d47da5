/*
 * Checks the extraction that runs the claude command, using a shell script of that name placed
 * first on PATH. The script logs how it was called and then writes, rewrites or omits cards
 * according to an environment variable, and the tests compare the reported cards or error with
 * what it did. Later tests cover the search for the command, the card snapshot and the duration
 * text. Environment variables belong to the whole process, so changes to PATH and HOME are undone
 * after use.
 */
#include "collector/extract/claude.hpp"

#include "collector/base/utf8.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.hpp"

namespace collector {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& p, const std::string& text, unsigned mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), mode);
}

// Stands in for Claude Code: logs its arguments and working directory, then
// does what FAKE_CLAUDE_MODE asks inside the watched folder.
const char* kFakeClaude = R"(#!/bin/sh
{ for a in "$@"; do printf '<%s>\n' "$a"; done; pwd; } > "$FAKE_CLAUDE_LOG"
cards=system-dev/wiki/cards
case "$FAKE_CLAUDE_MODE" in
  card) mkdir -p $cards && printf '# 週報\n\n## 一句話定義\n' > "$cards/週報.md"; echo done ;;
  rewrite) printf '# 週報\n\nnew and longer content\n' > "$cards/週報.md" ;;
  nothing) i=0; while [ $i -lt 80 ]; do printf '第%d行' $i; i=$((i+1)); done ;;
  sub) mkdir -p $cards/team && printf '# x\n' > $cards/team/x.md ;;
  upper) mkdir -p $cards && printf '# X\n' > $cards/X.MD ;;
  fail) head -c 1000 /dev/zero | tr '\0' a; printf 'TAIL-END'; exit 3 ;;
  hang) mkdir -p $cards && printf '# late\n' > $cards/late.md; sleep 30 ;;
esac
)";

class ExtractWithClaudeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = dir_.Path();
    root_ = base_ / "watched";
    bin_ = base_ / "bin";
    fs::create_directories(root_);
    writeFile(bin_ / "claude", kFakeClaude, 0755);
    // Copied into a string, since the pointer from getenv may stop being valid once setenv changes
    // the variable.
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    // The search path is replaced, not extended. The script's folder comes first, and the two
    // system folders remain because the script calls tools such as mkdir, head and sleep.
    setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
    // The log lies beside the watched folder, not in it, so writing it changes nothing under the
    // root being tested.
    setenv("FAKE_CLAUDE_LOG", (base_ / "log").c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("FAKE_CLAUDE_MODE");
  }

  // The mode travels by environment because the arguments are fixed by the code under test. The
  // document is never created: only its name goes into the command, and the space in it shows that
  // the quoting works.
  base::Result<std::vector<std::string>> Run(const std::string& mode,
                                             std::chrono::milliseconds timeout = 20s) {
    setenv("FAKE_CLAUDE_MODE", mode.c_str(), 1);
    return ExtractWithClaude("", root_.string(), "docs/週報 v2.docx", timeout);
  }

  testing_support::TempDir dir_;
  fs::path base_, root_, bin_;
  std::string old_path_;
};

TEST_F(ExtractWithClaudeTest, NewCardIsReportedAndArgumentsAreExact) {
  auto cards = Run("card");
  ASSERT_TRUE(cards) << cards.error().Message();
  EXPECT_EQ(*cards, std::vector<std::string>{"system-dev/wiki/cards/週報.md"});
  // One line for each argument, so the slash command and its quoted path must arrive as a single
  // argument. The root is made canonical because the script may print a path with symbolic links
  // resolved.
  EXPECT_EQ(readAll(base_ / "log"),
            "<-p>\n</rag-extract-file \"docs/週報 v2.docx\">\n<--permission-mode>\n<acceptEdits>\n" +
                fs::canonical(root_).string() + "\n");
}

TEST_F(ExtractWithClaudeTest, RewrittenCardCountsAndUntouchedFolderFails) {
  // Both cards exist before the run. Only the rewritten one, whose size changes too, may be
  // reported.
  writeFile(root_ / kCardsDir / "週報.md", "# 週報\n");
  writeFile(root_ / kCardsDir / "other.md", "# other\n");

  auto cards = Run("rewrite");
  ASSERT_TRUE(cards) << cards.error().Message();
  EXPECT_EQ(*cards, std::vector<std::string>{"system-dev/wiki/cards/週報.md"});

  // 80 chunks of two characters and digits: the message keeps the last 200 characters only.
  auto none = Run("nothing");
  ASSERT_FALSE(none);
  std::string out;
  for (int i = 0; i < 80; ++i) out += "第" + std::to_string(i) + "行";
  size_t runes = base::RuneCount(out);
  // Guards the unsigned subtraction below, which would wrap around if the output were shorter than
  // 200 characters.
  ASSERT_GT(runes, 200u);
  // Drop the first runes-200 characters.
  std::string_view rest = out;
  // Ten chunks of three characters and seventy of four make 310, so 110 are dropped. Stepping by
  // whole characters never splits a multi-byte one.
  for (size_t skip = runes - 200; skip > 0; --skip) {
    char32_t r;
    rest.remove_prefix(base::DecodeRune(rest, 0, &r));
  }
  EXPECT_EQ(none.error().Message(),
            "claude 跑完但 system-dev/wiki/cards 沒有新卡片（輸出尾段：" + std::string(rest) + "）");
}

TEST_F(ExtractWithClaudeTest, CardInSubfolderCountsUpperCaseExtensionDoesNot) {
  auto cards = Run("sub");
  ASSERT_TRUE(cards) << cards.error().Message();
  EXPECT_EQ(*cards, std::vector<std::string>{"system-dev/wiki/cards/team/x.md"});

  // The card from the first run is still in the subfolder, but it is unchanged, so it does not
  // count as new here.
  auto upper = Run("upper");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().Message().rfind("claude 跑完但 system-dev/wiki/cards 沒有新卡片（輸出尾段：", 0),
            0u)
      << upper.error().Message();
}

// The script prints 1000 letters and then eight more, so the last 400 bytes are 392 of the letters
// plus TAIL-END. This tail is measured in bytes, whereas the no-new-card message counts
// characters.
TEST_F(ExtractWithClaudeTest, NonZeroExitShowsTheLast400Bytes) {
  auto r = Run("fail");
  ASSERT_FALSE(r);
  std::string tail = std::string(392, 'a') + "TAIL-END";
  EXPECT_EQ(r.error().Message(), "claude 萃取失敗：exit status 3；輸出尾段：" + tail);
}

TEST_F(ExtractWithClaudeTest, DeadlineKillsTheRunEvenIfItWroteACard) {
  auto start = std::chrono::steady_clock::now();
  auto r = Run("hang", 400ms);
  // Far below the script's 30-second sleep, so passing means the run was ended and not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "claude 萃取逾時（400ms）");
  EXPECT_TRUE(fs::exists(root_ / kCardsDir / "late.md"));  // left behind, not reported
}

// The file is executable, so the search accepts it and the failure appears only when it is
// started. The literal is split after \x7f because the E that follows is a hex digit and would be
// read as part of the escape.
TEST_F(ExtractWithClaudeTest, ProgramThatCannotStart) {
  // Found on PATH but not a program the system can run.
  writeFile(bin_ / "claude",
            "\x7f"
            "ELF garbage",
            0755);
  auto r = Run("card");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("claude 萃取失敗：fork/exec ", 0), 0u) << r.error().Message();
}

TEST(FindClaudeBin, PathThenFallbacksThenTheFullList) {
  testing_support::TempDir temp;
  const fs::path& dir = temp.Path();
  std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  // This folder does not exist yet, so the PATH search finds nothing and the fallbacks decide.
  setenv("PATH", (dir / "empty").c_str(), 1);

  writeFile(dir / "noexec", "#!/bin/sh\n", 0644);
  writeFile(dir / "good", "#!/bin/sh\n", 0755);
  fs::create_directories(dir / "adir");
  std::vector<std::string> fallbacks = {(dir / "missing").string(), (dir / "noexec").string(),
                                        (dir / "adir").string(), (dir / "good").string()};
  // A missing file, a file without execute permission and a directory are each passed over before
  // the usable one.
  EXPECT_EQ(FindClaudeBin("", fallbacks).value_or("?"), (dir / "good").string());
  // A configured value that is not found still falls back.
  EXPECT_EQ(FindClaudeBin("/nowhere/claude", fallbacks).value_or("?"), (dir / "good").string());

  fallbacks.pop_back();
  auto r = FindClaudeBin("", fallbacks);
  ASSERT_FALSE(r);
  // The message lists the plain command name first, then each fallback in the order it was tried.
  EXPECT_EQ(r.error().Message(), "找不到 Claude 指令（試了 claude、" + (dir / "missing").string() + "、" +
                                     (dir / "noexec").string() + "、" + (dir / "adir").string() +
                                     "）——請確認 Claude Code 已安裝，或改用 Gemma 萃取路");

  // A configured name is looked up on PATH.
  fs::create_directories(dir / "empty");
  writeFile(dir / "empty" / "my-claude", "#!/bin/sh\n", 0755);
  // With no fallbacks given, the result can only come from PATH, and it is the full path, not the
  // bare name.
  EXPECT_EQ(FindClaudeBin("my-claude", {}).value_or("?"), (dir / "empty" / "my-claude").string());

  setenv("PATH", old_path.c_str(), 1);
}

TEST(FindClaudeBin, DefaultFallbacksFollowHome) {
  std::string old_home = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", "/home/someone", 1);
  // The order matters, since the search takes the first usable entry: shared install folders come
  // before those under HOME.
  EXPECT_EQ(
      DefaultClaudeFallbackPaths(),
      (std::vector<std::string>{"/opt/homebrew/bin/claude", "/usr/local/bin/claude",
                                "/home/someone/.local/bin/claude", "/home/someone/.claude/local/claude"}));
  setenv("HOME", old_home.c_str(), 1);
}

// No folder is an empty snapshot, not an error, so a first run can count each card it creates as
// new.
TEST(SnapshotCards, MissingFolderIsEmpty) {
  EXPECT_TRUE(SnapshotCards("/nonexistent/root").empty());
}

// Trailing zeros of the fraction are dropped, so 61010 ms is one minute and 1.01 seconds. Below a
// second the unit is ms, except that zero is "0s"; once minutes or hours appear, the smaller units
// are written even when zero, as in 1h0m0s.
TEST(FormatDuration, GoStyle) {
  struct Case {
    std::chrono::milliseconds D;
    const char* Text;
  } cases[] = {{600s, "10m0s"},  {0ms, "0s"},       {400ms, "400ms"},
               {1500ms, "1.5s"}, {3600s, "1h0m0s"}, {61010ms, "1m1.01s"}};
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.D), c.Text) << c.D.count();
}

}  // namespace
}  // namespace collector
