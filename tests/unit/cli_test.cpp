/*
 * Calls CollectorMain in-process with argument lists and checks its exit code and what it prints.
 * The first test covers the choice of command and missing arguments, the second the flags of
 * single subcommands. Captured output is fetched before the checks run, so that failure messages
 * reach the real streams.
 */
#include "collector/cli.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace collector {
namespace {

using testing_support::TempDir;

// Only the start of the usage text is pinned, so later lines may change freely.
const std::string kUsageStart = "用法:\n  collector scan   --root <dir> --manifest <file>";

// Command names are case-sensitive, so "SCAN" is unknown. A bare -h prints the usage but exits
// with 2, unlike -h after a subcommand.
TEST(CollectorMain, DispatchAndUsageErrors) {
  TempDir dir;
  // Nothing creates this file in the new directory, so reading it must fail.
  const std::string missing = (dir / "missing.json").string();
  struct Case {
    std::vector<std::string> Args;
    int Code;
    std::string Out;        // exact
    std::string ErrStarts;  // prefix of standard error
  } cases[] = {
      {{}, 2, "", kUsageStart},
      {{"bogus"}, 2, "", kUsageStart},
      {{"-h"}, 2, "", kUsageStart},
      {{"SCAN"}, 2, "", kUsageStart},
      {{"version"}, 0, VersionString() + "\n", ""},
      {{"--version"}, 0, VersionString() + "\n", ""},
      {{"-v"}, 0, VersionString() + "\n", ""},
      {{"scan"}, 2, "", "錯誤：--root 與 --manifest 皆為必填\n"},
      {{"sync", "--root", dir.Path().string()}, 2, "", "錯誤：--root 與 --manifest 皆為必填\n"},
      {{"direct"}, 2, "", "錯誤：--config 為必填\n"},
      {{"direct", "--config", missing}, 2, "", "collector direct: 讀 config 失敗"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.Args) joined += a + " ";
    SCOPED_TRACE(joined);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int code = CollectorMain(c.Args);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, c.Code);
    EXPECT_EQ(out, c.Out);
    EXPECT_TRUE(err.starts_with(c.ErrStarts)) << err;
    // Any text starts with an empty prefix, so the check above proves nothing for these rows;
    // silence needs its own.
    if (c.ErrStarts.empty()) {
      EXPECT_EQ(err, "");
    }
  }
}

// A subcommand's own flags answer in-process: -h with 0, a bad flag with 2,
// each with the subcommand's usage on standard error.
TEST(CollectorMain, SubcommandFlags) {
  struct Case {
    std::vector<std::string> Args;
    int Code;
    const char* Err;  // text the usage holds
  } cases[] = {
      {{"scan", "-h"}, 0, "collector scan  "},
      {{"upload", "--help"}, 0, "collector upload"},
      {{"direct", "-h"}, 0, "collector direct --config"},
      {{"status", "-h"}, 0, "collector status"},
      {{"trust", "-h"}, 0, "collector trust --folder"},
      {{"template-install", "-h"}, 0, "collector template-install --folder"},
      {{"scan", "--no-such-flag"}, 2, "no-such-flag"},
      {{"direct", "--once=maybe"}, 2, "collector direct --config"},
      {{"status", "--json=perhaps"}, 2, "collector status"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    const int code = CollectorMain(c.Args);
    const std::string err = testing::internal::GetCapturedStderr();
    // The label reads Args[1], so each row needs at least two arguments.
    EXPECT_EQ(code, c.Code) << c.Args[0] << " " << c.Args[1];
    EXPECT_NE(err.find(c.Err), std::string::npos) << c.Args[0] << " " << c.Args[1] << ": " << err;
  }
}

}  // namespace
}  // namespace collector
