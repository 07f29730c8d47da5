/*
 * Runs the synced appender and the file lock on paths with Chinese names. The lock test needs a
 * second process: win_child takes the lock and says so on its stdout, and this process tries the
 * same path before and after killing it.
 */
#include <gtest/gtest.h>

#include "collector/platform/durable.hpp"
#include "collector/platform/fs.hpp"
#include "collector/platform/process.hpp"
#include "support.hpp"

namespace {

using wintest::TempDir;
using wintest::u8;

TEST(WindowsDurable, AppenderAddsRecordsToAChineseFile) {
  TempDir dir;
  ASSERT_TRUE(platform::MkdirAll(dir / "日誌"));
  auto app = platform::SyncedAppender::Open(dir / "日誌/進度.jsonl", 0600);
  ASSERT_TRUE(app) << app.error().Message();
  ASSERT_TRUE((*app)->Append("一\n"));
  ASSERT_TRUE((*app)->Append("二\n"));
  EXPECT_EQ(platform::ReadFile(dir / "日誌/進度.jsonl").value_or("?"), "一\n二\n");
}

TEST(WindowsDurable, LockIsExclusiveAndDiesWithItsHolder) {
  TempDir dir;
  const auto lock_path = dir / "鎖.lock";
  platform::ProcessOptions o;
  o.Program =
      u8(platform::PathFromUtf8(platform::SelfExecutablePath().value()).parent_path() / "win_child.exe");
  o.Args = {"lock", u8(lock_path)};
  auto holder = platform::Child::Start(o);
  ASSERT_TRUE(holder);
  char buf[16];
  auto n = holder->Read(platform::Child::Stream::Stdout, buf);
  ASSERT_TRUE(n && *n > 0);
  // Reading this line first puts the two processes in order: the lock is held before the attempt
  // below.
  ASSERT_EQ(std::string(buf, *n), "locked\n");

  // A lock held elsewhere is a success with an empty optional, not an error.
  auto taken = platform::FileLock::TryAcquire(lock_path);
  ASSERT_TRUE(taken) << taken.error().Message();
  EXPECT_FALSE(taken->has_value());  // held by the other process

  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(holder->Pid()));
  ASSERT_NE(h, nullptr);
  TerminateProcess(h, 9);  // no cleanup runs in the holder
  CloseHandle(h);
  // The system frees the lock as the process ends, so wait for that.
  ASSERT_TRUE(holder->Wait());
  auto mine = platform::FileLock::TryAcquire(lock_path);
  ASSERT_TRUE(mine) << mine.error().Message();
  EXPECT_TRUE(mine->has_value());
}

}  // namespace
