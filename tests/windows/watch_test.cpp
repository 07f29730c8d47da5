/*
 * Checks that the platform watcher reports changes under a folder with a Chinese name as UTF-8
 * paths, relative to the watched folder and with forward slashes. The test writes a file, then
 * polls the watcher until the wanted path turns up or a deadline passes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "collector/platform/fs.hpp"
#include "collector/platform/watch.hpp"
#include "support.hpp"

namespace {

using platform::PathFromUtf8;
using wintest::TempDir;
using Clock = std::chrono::steady_clock;

// Every rel_path reported within `seconds`, until `want` has been seen.
std::set<std::string> collect(platform::Watcher& w, const std::string& want, int seconds) {
  std::set<std::string> seen;
  auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < deadline && !seen.contains(want)) {
    // The short wait lets the loop get back to its deadline check. One write may be reported more
    // than once, and the set folds the repeats together.
    for (const auto& c : w.Wait(std::chrono::milliseconds(200))) seen.insert(c.RelPath);
  }
  return seen;
}

TEST(WindowsWatch, ChangesBelowAChineseFolderArriveSlashedInUtf8) {
  TempDir dir;
  ASSERT_TRUE(platform::MkdirAll(dir / "文件/子"));
  ASSERT_TRUE(platform::MkdirAll(dir / "文件/system-dev"));
  auto watcher = platform::NewWatcher();
  ASSERT_TRUE(watcher) << watcher.error().Message();
  auto tree = (*watcher)->Watch(dir / "文件", [](std::string_view name) { return name == "system-dev"; });
  ASSERT_TRUE(tree) << tree.error().Message();

  ASSERT_TRUE(platform::WriteFile(dir / "文件/根.md", "x"));
  auto seen = collect(**watcher, "根.md", 5);
  EXPECT_TRUE(seen.contains("根.md")) << "seen " << seen.size() << " paths";
  for (const auto& p : seen) EXPECT_EQ(p.find('\\'), std::string::npos) << p;
  // Wine 8 reports changes in the watched folder itself only, not below it.
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
    GTEST_SKIP() << "Wine does not report changes in subfolders";
  }
  ASSERT_TRUE(platform::WriteFile(dir / "文件/子/週報.md", "x"));
  // Late reports about the first file can still land in this set, so only the wanted path is
  // checked.
  seen = collect(**watcher, "子/週報.md", 5);
  EXPECT_TRUE(seen.contains("子/週報.md")) << "seen " << seen.size() << " paths";
}

}  // namespace
