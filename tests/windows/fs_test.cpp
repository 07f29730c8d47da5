/*
 * Runs the file operations and the directory walk against real files in a fresh temporary
 * directory, mostly under Chinese names. Paths are built from UTF-8 and results are compared as
 * UTF-8 again, so both conversions are covered along the way. The walk tests collect what the
 * callback is told, in visiting order, and compare the whole list, which catches missing, extra
 * and misplaced entries alike. Some tests change the working directory or the environment of the
 * whole process and put it back before they assert.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "collector/base/time.hpp"
#include "collector/platform/append.hpp"
#include "collector/platform/fs.hpp"
#include "support.hpp"

namespace {

using platform::PathFromUtf8;
using wintest::TempDir;
using wintest::u8;
namespace fs = std::filesystem;

TEST(WindowsFs, ChineseNamesThroughEveryFileOperation) {
  TempDir dir;
  const fs::path folder = dir / "陳小明/文件/週報";
  ASSERT_TRUE(platform::MkdirAll(folder));
  const fs::path file = folder / PathFromUtf8("會議紀錄 2026.md");
  ASSERT_TRUE(platform::WriteFile(file, "# 標題\n", 0644));
  EXPECT_EQ(platform::ReadFile(file).value_or("?"), "# 標題\n");

  auto info = platform::Lstat(file);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->IsRegular);
  EXPECT_FALSE(info->IsDir);
  // Size counts bytes: "# " is 2, the two Chinese characters are 3 each in UTF-8 and the newline
  // is 1, so 9. A newline translated to CR LF would make it 10.
  EXPECT_EQ(info->Size, 9);
  EXPECT_LE(std::llabs(info->MtimeSec - base::NowUnix()), 5);
  EXPECT_EQ(info->MtimeSec, info->MtimeNsec / 1000000000);
  EXPECT_TRUE(platform::Lstat(folder)->IsDir);

  // The log does not exist yet: the first append creates it and the second must add to it.
  ASSERT_TRUE(platform::AppendFile(folder / PathFromUtf8("紀錄.log"), "一", 0600));
  ASSERT_TRUE(platform::AppendFile(folder / PathFromUtf8("紀錄.log"), "二", 0600));
  EXPECT_EQ(platform::ReadFile(folder / PathFromUtf8("紀錄.log")).value_or("?"), "一二");

  ASSERT_TRUE(platform::TouchFile(folder / PathFromUtf8("立刻同步")));
  EXPECT_TRUE(platform::Exists(folder / PathFromUtf8("立刻同步")));
  ASSERT_TRUE(platform::RemoveFile(folder / PathFromUtf8("立刻同步")));
  EXPECT_FALSE(platform::Exists(folder / PathFromUtf8("立刻同步")));
}

TEST(WindowsFs, ErrorsNameThePathInUtf8WithAKind) {
  TempDir dir;
  const fs::path missing = dir / "不存在.md";
  auto read = platform::ReadFile(missing);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Kind(), base::ErrorKind::NotExist);
  // The message has to hold the full path in UTF-8, not in the ANSI code page.
  EXPECT_NE(read.error().Message().find(u8(missing)), std::string::npos) << read.error().Message();
  EXPECT_EQ(platform::Lstat(missing).error().Kind(), base::ErrorKind::NotExist);
  EXPECT_EQ(platform::RemoveFile(missing).error().Kind(), base::ErrorKind::NotExist);
}

TEST(WindowsFs, AtomicReplaceLeavesOnlyTheNewContent) {
  TempDir dir;
  const fs::path target = dir / "設定/config.json";
  // The folder 設定 does not exist in the fresh directory, so this first write has to make it too.
  ASSERT_TRUE(platform::WriteFileAtomic(target, "old", 0600, ".Config-"));
  ASSERT_TRUE(platform::WriteFileAtomic(target, std::string(300000, 'n'), 0600, ".Config-"));
  EXPECT_EQ(platform::ReadFile(target).value_or(""), std::string(300000, 'n'));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(target.parent_path())) names.push_back(u8(e.path().filename()));
  // A leftover temporary file would start with ".Config-" and show up as a second name.
  EXPECT_EQ(names, std::vector<std::string>{"config.json"});
  // A directory in the way: the rename fails and the temporary file goes.
  const fs::path blocked = dir / "擋住";
  fs::create_directories(blocked);
  EXPECT_FALSE(platform::WriteFileAtomic(blocked, "x", 0600, ".T-"));
  names.clear();
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(u8(e.path().filename()));
  // directory_iterator promises no order, so the names are sorted by bytes: 擋 starts with E6 and 設
  // with E8.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"擋住", "設定"}));
}

TEST(WindowsFs, AbsoluteAndHome) {
  TempDir dir;
  // The working directory belongs to the whole process. It is restored before the first assertion,
  // because a failing ASSERT returns at once, and because Windows does not remove a directory that
  // is some process's current one.
  fs::path old = fs::current_path();
  fs::current_path(dir.path());
  auto abs = platform::Absolute(PathFromUtf8("子/../文件/./a.md"));
  fs::current_path(old);
  ASSERT_TRUE(abs);
  // Neither 子 nor 文件 exists, so the path is worked out by its text: "子/.." cancels out, "." drops
  // away and the slashes become backslashes.
  EXPECT_EQ(u8(*abs), u8(dir.path()) + "\\文件\\a.md");

  const wchar_t* saved = _wgetenv(L"USERPROFILE");
  // Copied now, since the pointer leads into the runtime's own environment, which the next call
  // changes.
  std::wstring keep = saved ? saved : L"";
  _wputenv_s(L"USERPROFILE", L"C:\\Users\\\u9673\u5c0f\u660e");
  auto home = platform::HomeDir();
  // An empty value removes the variable, so a USERPROFILE that was not set ends up not set again.
  _wputenv_s(L"USERPROFILE", keep.c_str());
  ASSERT_TRUE(home);
  EXPECT_EQ(u8(*home), "C:\\Users\\陳小明");
}

// The walk's view of one tree: "rel kind" lines in visiting order.
std::vector<std::string> walkLines(const fs::path& root) {
  std::vector<std::string> lines;
  auto st = platform::Walk(root, [&](const platform::WalkEntry& e) -> base::Result<platform::WalkAction> {
    // The root is reported with an empty relative path. It is left out here, so a root with
    // nothing to enter gives an empty list.
    if (e.RelPath().empty()) return platform::WalkAction::Continue;
    auto info = e.Info();
    // IsDir is asked first, so a link that claimed to be a directory would come out as "dir" and
    // fail the comparison. An entry whose Info fails counts as "file".
    std::string kind = e.IsDir() ? "dir" : info && info->IsSymlink ? "link" : "file";
    lines.push_back(e.RelPath() + " " + kind);
    return platform::WalkAction::Continue;
  });
  // A failed walk adds a line of its own, so the caller's list comparison fails and shows the
  // reason.
  if (!st) lines.push_back("error: " + st.error().Message());
  return lines;
}

TEST(WindowsFs, WalkOrderIsUtf8ByteOrderWithSlashedRelativePaths) {
  TempDir dir;
  // The first bytes in UTF-8 give the order: B is 42, a is 61, z is 7A, 子 is E5, 陳 is E9, Ａ is EF
  // and 😀 is F0. In UTF-16 the emoji starts with D83D, below FF21.
  for (const char* name : {"z.md", "a.md", "B.md", "陳.md", "Ａ.md", "😀.md", "子/孫.md"}) {
    ASSERT_TRUE(platform::MkdirAll((dir / name).parent_path()));
    ASSERT_TRUE(platform::WriteFile(dir / name, "x"));
  }
  // UTF-16 order would put the emoji (a surrogate pair) before U+FF21.
  EXPECT_EQ(walkLines(dir.path()),
            (std::vector<std::string>{"B.md file", "a.md file", "z.md file", "子 dir", "子/孫.md file",
                                      "陳.md file", "Ａ.md file", "😀.md file"}));
}

TEST(WindowsFs, WalkReportsLinksAndJunctionsButNeverEntersThem) {
  TempDir dir;
  const fs::path root = dir / "根";
  const fs::path outside = dir / "外面";
  ASSERT_TRUE(platform::MkdirAll(root));
  ASSERT_TRUE(platform::MkdirAll(outside));
  ASSERT_TRUE(platform::WriteFile(outside / "secret.md", "x"));
  ASSERT_TRUE(platform::WriteFile(root / "a.md", "x"));

  bool junction = wintest::MakeJunction(root / PathFromUtf8("接點"), outside);
  bool symlink = wintest::MakeSymlink(root / PathFromUtf8("連結"), outside, true);
  if (!junction && !symlink) GTEST_SKIP() << "this system makes neither junctions nor directory links";
  // The link works as a directory for everyone else...
  EXPECT_TRUE(
      fs::exists((junction ? root / PathFromUtf8("接點") : root / PathFromUtf8("連結")) / "secret.md"));

  // The pushes follow byte order, since the walk does: a is 61, 接 is E6 and 連 is E9. secret.md
  // must not appear under either link.
  std::vector<std::string> want = {"a.md file"};
  if (junction) want.push_back("接點 link");
  if (symlink) want.push_back("連結 link");
  EXPECT_EQ(walkLines(root), want);
  if (junction) {
    auto info = platform::Lstat(root / PathFromUtf8("接點"));
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->IsSymlink);
    EXPECT_FALSE(info->IsDir);
    // A root that is itself a junction is reported, not entered.
    EXPECT_EQ(walkLines(root / PathFromUtf8("接點")), std::vector<std::string>{});
  }
  if (!junction) std::cout << "[ note ] junctions not made here; directory links tested alone\n";
  if (!symlink) std::cout << "[ note ] directory links not made here; junctions tested alone\n";
}

// A directory that cannot be listed is reported once more, with its
// failure, and the walk goes on with its siblings. The callback removes a
// directory, or puts a file in its place, between its visit and its listing:
// the listing then really fails (Wine grants every access, so a directory
// without the right to list it cannot be made here).
TEST(WindowsFs, WalkReportsADirectoryItCannotListAndGoesOn) {
  TempDir dir;
  for (const char* name : {"a-gone/x.md", "b-replaced/y.md", "c.md"}) {
    ASSERT_TRUE(platform::MkdirAll((dir / name).parent_path()));
    ASSERT_TRUE(platform::WriteFile(dir / name, "x"));
  }
  std::vector<std::string> seen;
  auto st =
      platform::Walk(dir.path(), [&](const platform::WalkEntry& e) -> base::Result<platform::WalkAction> {
        // The second report of a directory is told from the first by its Failure.
        if (const base::Error* failure = e.Failure()) {
          seen.push_back(e.RelPath() + (e.IsDir() ? " dir" : " file") + " failed");
          auto info = e.Info();
          // Info on a failed entry must give the same error as Failure. If Info succeeded, the
          // empty string would not match the message.
          EXPECT_EQ(info ? "" : info.error().Message(), failure->Message());
          EXPECT_NE(failure->Message().find(u8(dir / e.RelPath())), std::string::npos) << failure->Message();
          return platform::WalkAction::Continue;
        }
        // The root's empty path leaves just " dir", the first line expected below.
        seen.push_back(e.RelPath() + (e.IsDir() ? " dir" : " file"));
        if (e.RelPath() == "a-gone") fs::remove_all(dir / "a-gone");
        if (e.RelPath() == "b-replaced") {
          fs::remove_all(dir / "b-replaced");
          // A file now stands where the walk saw a directory. The failed report must still say
          // "dir": the entry keeps the kind it had when it was visited.
          EXPECT_TRUE(platform::WriteFile(dir / "b-replaced", "now a file"));
        }
        return platform::WalkAction::Continue;
      });
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_EQ(seen, (std::vector<std::string>{" dir", "a-gone dir", "a-gone dir failed", "b-replaced dir",
                                            "b-replaced dir failed", "c.md file"}));

  // Only the root's own listing stops the walk.
  auto root =
      platform::Walk(dir / "c.md", [&](const platform::WalkEntry&) -> base::Result<platform::WalkAction> {
        return platform::WalkAction::Continue;
      });
  EXPECT_TRUE(root);  // a file as the root is one entry, nothing to list
  const fs::path vanishing = dir / "vanishing";
  ASSERT_TRUE(platform::MkdirAll(vanishing));
  auto failed =
      platform::Walk(vanishing, [&](const platform::WalkEntry&) -> base::Result<platform::WalkAction> {
        // Removes the root after its visit and before its listing. Unlike a directory further
        // down, this makes Walk itself return the error.
        fs::remove_all(vanishing);
        return platform::WalkAction::Continue;
      });
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find(u8(vanishing)), std::string::npos) << failed.error().Message();
}

TEST(WindowsFs, WalkSkipsASubtreeOnRequest) {
  TempDir dir;
  ASSERT_TRUE(platform::MkdirAll(dir / "system-dev/wiki"));
  ASSERT_TRUE(platform::WriteFile(dir / "system-dev/wiki/card.md", "x"));
  ASSERT_TRUE(platform::WriteFile(dir / "文件.md", "x"));
  std::vector<std::string> seen;
  ASSERT_TRUE(
      platform::Walk(dir.path(), [&](const platform::WalkEntry& e) -> base::Result<platform::WalkAction> {
        seen.push_back(e.RelPath());
        // SkipDir is given at the visit of system-dev itself, so that name is still seen, while
        // wiki and card.md below it are not. The walk then goes on with the sibling.
        return e.Name() == "system-dev" ? platform::WalkAction::SkipDir : platform::WalkAction::Continue;
      }));
  EXPECT_EQ(seen, (std::vector<std::string>{"", "system-dev", "文件.md"}));
}

}  // namespace
