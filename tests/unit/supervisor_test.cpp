/*
 * Runs a Supervisor over small shell scripts that stand in for the collector, and checks what it
 * makes of their output, their exit and a stop. JSON reports on standard output drive the round
 * count, the state and the recent documents, standard error supplies the reasons for failures, and
 * both streams end up in the log. The supervisor works in the background, so tests set its fields
 * first, call Start, and then poll its status with waitFor. The log rotation and the JSON splitter
 * are tested on their own at the end.
 */
#include "collector/supervisor/supervisor.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "collector/base/time.hpp"
#include "collector/supervisor/json_stream.hpp"
#include "collector/supervisor/rotating_log.hpp"
#include "tests/support/temp_dir.hpp"

namespace supervisor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempDir;

// Cast to the supervisor's own time resolution, so that the result can be compared with its status
// fields.
TimePoint at(std::string_view rfc3339) {
  return std::chrono::time_point_cast<TimePoint::duration>(base::ParseRFC3339Instant(rfc3339).value());
}

// Polls every 10 ms up to the limit. The last call after the loop catches a condition that came
// true during the final sleep.
template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = 5000ms) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// A file that can't be opened reads as an empty string, which lets callers poll for a file that is
// not there yet.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Signal 0 sends nothing and only tests whether the process exists. A process that has ended but
// has not been reaped still exists, so this also waits for the reaping.
bool processGone(pid_t pid) {
  return waitFor([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; });
}

// A supervisor over a shell script child, with a short pause and its log in
// the temp dir; records every status it is called back with.
class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sup_.ConfigPath = (dir_ / "config.json").string();
    sup_.LogPath = (dir_ / "logs" / "collector.log").string();
    sup_.Backoff = 100ms;
    // The callback may run on another thread than the test, so seen_ is touched only under the
    // lock.
    sup_.SetOnChange([this](SupervisorStatus s) {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
    });
  }
  // Stopping here matters: seen_ and mu_ are declared after sup_ and so destroyed before it, and a
  // late callback would use them when they are gone.
  void TearDown() override { sup_.Stop(); }

  // Must come before Start, as it sets the program to run. Most bodies end in "exec sleep 30" to
  // keep the child alive, so that no restart disturbs the checks.
  void Child(const std::string& body) {
    fs::path p = dir_ / "child.sh";
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before anything runs it.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    sup_.BinPath = p.string();
  }
  std::vector<SupervisorStatus> Calls() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::string Log() { return readFile(sup_.LogPath); }

  TempDir dir_;
  Supervisor sup_;
  std::mutex mu_;
  std::vector<SupervisorStatus> seen_;
};

// Two reports as the daemon prints them: indented over many lines.
const char* kTwoReports = R"(cat <<'REPORT'
{
  "at": "2026-07-29T22:47:05+08:00",
  "folders": null,
  "results": []
}
{
  "at": "2026-07-29T22:48:10+08:00",
  "folders": [
    "/x"
  ],
  "results": [
    {
      "type": "added",
      "path": "a.md",
      "status": "ingested"
    }
  ]
}
REPORT
exec sleep 30)";

TEST_F(SupervisorTest, CountsReportsAndLogsStdoutUnchanged) {
  std::atomic<int> ticks = 0;
  // Each reading of the clock is one second later than the last, so a time in the status tells
  // which reading it came from.
  sup_.SetClock([&] { return TimePoint(std::chrono::seconds(1000 + ticks++)); });
  Child(kTwoReports);
  sup_.Start();
  ASSERT_TRUE(waitFor([&] { return sup_.Status().Rounds == 2; }));
  SupervisorStatus s = sup_.Status();
  EXPECT_EQ(s.State, ChildState::Watching);
  // 22:48:10 at +08:00 is 14:48:10 in UTC.
  EXPECT_EQ(s.LastRoundAt, at("2026-07-29T14:48:10Z"));
  // "starting" took tick 0, the first report tick 1; the second report is no change of state.
  EXPECT_EQ(s.Since, TimePoint(std::chrono::seconds(1001)));
  EXPECT_EQ(s.Restarts, 0);
  // Waited for separately, since the log is not assumed to be complete as soon as the count is.
  EXPECT_TRUE(waitFor([&] { return Log().find("\"type\": \"added\"") != std::string::npos; }));
  EXPECT_EQ(Log().substr(0, 2), "{\n");

  sup_.Stop();
  s = sup_.Status();
  EXPECT_EQ(s.State, ChildState::Stopped);
  EXPECT_EQ(s.Rounds, 2) << "counters are never reset";
  auto c = Calls();
  ASSERT_GE(c.size(), 4u);
  EXPECT_EQ(c[0].State, ChildState::Starting);
  EXPECT_EQ(c[1].State, ChildState::Watching);
  EXPECT_EQ(c[1].Rounds, 1);
  EXPECT_EQ(c.back().State, ChildState::Stopped);
}

// The documents the reports name as delivered or taken down, newest first;
// failures and documents left alone are not "recent".
TEST_F(SupervisorTest, KeepsTheRecentDocumentsNewestFirst) {
  Child(R"(cat <<'REPORT'
{"at": "2026-07-29T22:47:05Z", "results": [
  {"path": "old.md", "status": "ingested"}, {"path": "bad.docx", "status": "failed"}]}
{"at": "2026-07-29T22:48:10Z", "results": [
  {"root": "/r", "path": "gone.md", "status": "removed"}, {"path": "new.md", "status": "ingested"},
  {"path": "", "status": "ingested"}, {"path": "same.md", "status": "skipped"}]}
REPORT
exec sleep 30)");
  sup_.Start();
  ASSERT_TRUE(waitFor([&] { return sup_.Status().Rounds == 2; }));
  using collector::Outcome;
  // Within one report the later result comes first: new.md stands after gone.md in the report but
  // before it here. The failed and skipped documents and the one with an empty path are left out.
  const std::vector<RecentDocument> want = {{"", "new.md", Outcome::Ingested, at("2026-07-29T22:48:10Z")},
                                            {"/r", "gone.md", Outcome::Removed, at("2026-07-29T22:48:10Z")},
                                            {"", "old.md", Outcome::Ingested, at("2026-07-29T22:47:05Z")}};
  EXPECT_EQ(sup_.Status().Recent, want);
}

TEST_F(SupervisorTest, ChildGetsDirectAndConfigPath) {
  Child("echo \"$@\" > \"$(dirname \"$0\")/args\"; exec sleep 30");
  sup_.Start();
  // The shell creates the file before echo fills it, so its existence alone is not enough.
  ASSERT_TRUE(waitFor([&] { return fs::exists(dir_ / "args") && !readFile(dir_ / "args").empty(); }));
  EXPECT_EQ(readFile(dir_ / "args"), "direct --config " + sup_.ConfigPath + "\n");
}

// Three reports, two of them on one line. An empty time and one that can't be parsed still count
// as rounds, but the last readable time is kept.
TEST_F(SupervisorTest, ReportWithoutReadableTimeStillCounts) {
  Child(
      R"(printf '{"at":"2026-07-29T22:47:05Z","results":[]}\n{"at":"","results":[]} {"at":"yesterday"}'; exec sleep 30)");
  sup_.Start();
  ASSERT_TRUE(waitFor([&] { return sup_.Status().Rounds == 3; }));
  EXPECT_EQ(sup_.Status().LastRoundAt, at("2026-07-29T22:47:05Z"));
}

// Once something other than JSON has been read, later reports in that run are not counted, though
// the log still gets the output as it came.
TEST_F(SupervisorTest, TextBeforeReportsStopsCountingForThatRun) {
  Child(R"(echo hello; echo '{"at":"2026-07-29T22:47:05Z","results":[]}'; exit 0)");
  sup_.Start();
  ASSERT_TRUE(waitFor([&] { return sup_.Status().Restarts >= 1; }));
  EXPECT_EQ(sup_.Status().Rounds, 0);
  EXPECT_EQ(Log().substr(0, 50), "hello\n{\"at\":\"2026-07-29T22:47:05Z\",\"results\":[]}\n");
}

// The first value is valid JSON, but its time is a number. The well-formed report after it is then
// not counted either.
TEST_F(SupervisorTest, ValueOfWrongShapeStopsCounting) {
  Child(R"(echo '{"at":5}'; echo '{"at":"2026-07-29T22:47:05Z"}'; exec sleep 30)");
  sup_.Start();
  ASSERT_TRUE(waitFor([&] { return Log().find("22:47:05Z") != std::string::npos; }));
  // Leaves time for a wrong count to show up after the line has reached the log.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sup_.Status().Rounds, 0);
  EXPECT_EQ(sup_.Status().State, ChildState::Starting);
}

// The blank lines are neither logged nor allowed to replace the last error.
TEST_F(SupervisorTest, StderrLinesAreTrimmedLoggedAndKept) {
  Child(R"(echo '  word  ' >&2; echo '' >&2; echo '    ' >&2; exec sleep 30)");
  sup_.Start();
  ASSERT_TRUE(waitFor([&] { return sup_.Status().LastError == "word"; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Log(), "[stderr] word\n");
  EXPECT_EQ(sup_.Status().LastError, "word");
}

// The line is far larger than a pipe holds, so the child gets to "done" only if the supervisor
// keeps reading while no newline has come.
TEST_F(SupervisorTest, VeryLongStderrLineDoesNotBlockTheChild) {
  Child(R"(head -c 300000 /dev/zero | tr '\0' x >&2; echo >&2; echo done >&2; exec sleep 30)");
  sup_.Start();
  ASSERT_TRUE(waitFor([&] { return sup_.Status().LastError == "done"; }));
  EXPECT_GE(fs::file_size(sup_.LogPath), 300000u);
}

TEST_F(SupervisorTest, EndedChildIsRestartedAfterThePause) {
  struct Case {
    std::string Body;
    std::string WantError;
  } cases[] = {
      {"exit 0", "行程結束"},
      {"echo boom >&2; exit 3", "exit status 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Body);
    // Ends the child of the case before, so that its callbacks do not get into the list cleared
    // below.
    sup_.Stop();
    {
      std::lock_guard lock(mu_);
      seen_.clear();
    }
    Child(c.Body);
    // The count goes on across Stop and Start, so each case measures from where it began.
    int64_t before = sup_.Status().Restarts;
    sup_.Start();
    ASSERT_TRUE(waitFor([&] { return sup_.Status().Restarts >= before + 2; }));
    // A clean exit gets a fixed text. Otherwise the exit status takes the place of the last line
    // from standard error, so "boom" is not what remains.
    EXPECT_EQ(sup_.Status().LastError, c.WantError);
    // Every run's end is an "error" followed by a new "starting".
    auto seen_now = Calls();
    int errors = 0;
    // The last status has no successor yet, so the loop stops one short of it.
    for (size_t i = 0; i + 1 < seen_now.size(); ++i) {
      if (seen_now[i].State == ChildState::Error) {
        ++errors;
        EXPECT_EQ(seen_now[i].LastError, c.WantError);
        EXPECT_EQ(seen_now[i + 1].State, ChildState::Starting);
      }
    }
    EXPECT_GE(errors, 1);
  }
}

// The tray explains a collector that keeps failing with the reason it gave
// on standard error, not with its exit status; a run with a report ends the streak.
TEST_F(SupervisorTest, FailingRunsKeepTheirReasonUntilAReportArrives) {
  Child("echo 'collector direct: config 缺必填欄位：manifest' >&2; exit 2");
  sup_.Start();
  // Two failures in a row show that the streak is counted across restarts.
  ASSERT_TRUE(waitFor([&] { return sup_.Status().FailedRuns >= 2; }));
  SupervisorStatus s = sup_.Status();
  EXPECT_EQ(s.LastFailure, "collector direct: config 缺必填欄位：manifest");
  EXPECT_EQ(s.LastError, "exit status 2");

  sup_.Stop();
  // A daemon that started and reported, then ended: not a failure to start.
  Child(std::string("echo 'collector direct daemon 啟動' >&2\n") +
        R"(printf '{"at": "", "results": []}\n'; exit 0)");
  sup_.Start();
  // Measured from the earlier count, so that at least two runs of the new script have ended.
  ASSERT_TRUE(waitFor([&] { return sup_.Status().Restarts >= s.Restarts + 2; }));
  s = sup_.Status();
  EXPECT_EQ(s.FailedRuns, 0);
  // The last line from standard error is kept here too, even though the run did not count as
  // failed.
  EXPECT_EQ(s.LastFailure, "collector direct daemon 啟動");

  sup_.Stop();
  sup_.BinPath = (dir_ / "missing").string();
  sup_.Start();
  ASSERT_TRUE(waitFor([&] { return sup_.Status().FailedRuns >= 1; }));
  EXPECT_NE(sup_.Status().LastFailure.find("missing"), std::string::npos) << "no stderr: the start error";
}

// A program that can't be started goes through the same pause and count as one that ended.
TEST_F(SupervisorTest, ProgramThatCannotStartIsRetriedEveryPause) {
  sup_.BinPath = (dir_ / "missing").string();
  sup_.Start();
  ASSERT_TRUE(waitFor([&] { return sup_.Status().Restarts >= 3; }));
  SupervisorStatus s = sup_.Status();
  EXPECT_NE(s.LastError.find("missing"), std::string::npos) << s.LastError;
  // The state moves between starting and error while this runs, so only Watching can be ruled out.
  EXPECT_NE(s.State, ChildState::Watching);
  EXPECT_FALSE(fs::exists(sup_.LogPath)) << "a failed start logs nothing";
}

TEST_F(SupervisorTest, StartTwiceRunsOneChild) {
  Child("echo x >> \"$(dirname \"$0\")/starts\"; exec sleep 30");
  sup_.Start();
  sup_.Start();
  ASSERT_TRUE(waitFor([&] { return fs::exists(dir_ / "starts"); }));
  // Gives a second child, if there were one, time to add its own line.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(readFile(dir_ / "starts"), "x\n");
}

TEST_F(SupervisorTest, StopWithoutStartNeitherBlocksNorCallsBack) {
  sup_.Stop();
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(sup_.Status().State, ChildState::None);
}

TEST_F(SupervisorTest, StopKillsTheChildAndStartBeginsAgain) {
  // exec keeps the process id, so the number written by the shell is also that of the sleep that
  // Stop has to end.
  Child("echo $$ > \"$(dirname \"$0\")/pid\"; exec sleep 30");
  sup_.Start();
  ASSERT_TRUE(waitFor([&] { return !readFile(dir_ / "pid").empty(); }));
  pid_t pid = std::stoi(readFile(dir_ / "pid"));
  sup_.Stop();
  EXPECT_TRUE(processGone(pid));
  EXPECT_EQ(sup_.Status().State, ChildState::Stopped);
  EXPECT_EQ(sup_.Status().Restarts, 0) << "a stop is not a restart";

  // Without this the wait below would be satisfied by the first child's file.
  fs::remove(dir_ / "pid");
  sup_.Start();
  ASSERT_TRUE(waitFor([&] { return !readFile(dir_ / "pid").empty(); }));
  EXPECT_EQ(sup_.Status().State, ChildState::Starting);
}

TEST_F(SupervisorTest, StopDuringThePauseIsPrompt) {
  // Far longer than the 2 seconds allowed below, so Stop passes only if it cuts the pause short.
  sup_.Backoff = 10s;
  Child("exit 1");
  sup_.Start();
  ASSERT_TRUE(waitFor([&] { return sup_.Status().State == ChildState::Error; }));
  auto t0 = std::chrono::steady_clock::now();
  sup_.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(sup_.Status().State, ChildState::Stopped);
  // The restart is counted when the run ends, before the pause, so it stands although no new child
  // was started.
  EXPECT_EQ(sup_.Status().Restarts, 1);
}

TEST_F(SupervisorTest, LogIsPrivateToItsOwner) {
  Child("echo hi; exec sleep 30");
  sup_.Start();
  ASSERT_TRUE(waitFor([&] { return Log() == "hi\n"; }));
  EXPECT_EQ(fs::status(sup_.LogPath).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// The child must die with us even when we are killed without a chance to
// stop it: a forked copy of this test runs a supervisor and is then killed.
TEST(SupervisorOrphan, ChildDiesWithItsSupervisor) {
  TempDir dir;
  fs::path script = dir / "child.sh";
  // The id is written to another name and then moved into place, so the file is complete as soon
  // as it exists and can be read at once.
  std::ofstream(script)
      << "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/pid.tmp\"; mv \"$(dirname \"$0\")/pid.tmp\" "
         "\"$(dirname \"$0\")/pid\"; exec sleep 60\n";
  ::chmod(script.c_str(), 0755);
  pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  // The forked copy owns the supervisor and waits until it is killed; it must never return into
  // the test runner.
  if (owner == 0) {
    Supervisor s;
    s.BinPath = script.string();
    s.ConfigPath = "unused";
    s.LogPath = (dir / "log").string();
    s.Start();
    ::pause();
    ::_exit(0);
  }
  ASSERT_TRUE(waitFor([&] { return fs::exists(dir / "pid"); }));
  pid_t pid = std::stoi(readFile(dir / "pid"));
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  // The script sleeps for 60 seconds and the wait gives up after 5, so the child can't simply have
  // finished by itself.
  EXPECT_TRUE(processGone(pid));
}

// With a cap of 100, 90 + 20 bytes would be 110, so the 90 are moved to ".old" first. 20 + 80 is
// exactly 100 and stays in one file. The write of 150 moves those 100 aside, replacing the older
// ".old", and is not split.
TEST(RotatingLog, MovesTheFullFileAsideBeforeItGrowsPastTheCap) {
  TempDir dir;
  fs::path path = dir / "sub" / "c.log";
  // The directory "sub" does not exist yet; the log has to create it.
  RotatingLog log(path.string(), 100);
  log.Write(std::string(90, 'a'));
  log.Write(std::string(20, 'b'));
  EXPECT_EQ(readFile(path.string() + ".old"), std::string(90, 'a'));
  EXPECT_EQ(readFile(path), std::string(20, 'b'));
  // Exactly at the cap stays.
  log.Write(std::string(80, 'c'));
  EXPECT_EQ(readFile(path), std::string(20, 'b') + std::string(80, 'c'));
  // One write larger than the cap lands whole in a fresh file.
  log.Write(std::string(150, 'd'));
  EXPECT_EQ(readFile(path), std::string(150, 'd'));
  EXPECT_EQ(readFile(path.string() + ".old"), std::string(20, 'b') + std::string(80, 'c'));
}

TEST(RotatingLog, EmptyPathAndUnusableDirectoryAreSilent) {
  TempDir dir;
  RotatingLog none("", 100);
  none.Write("x");
  dir.Write("file", "");
  // A regular file stands where the directory should be, so the log can't be created, and Write
  // must put up with that.
  RotatingLog blocked((dir / "file" / "c.log").string(), 100);
  blocked.Write("x");
  EXPECT_FALSE(fs::exists(dir / "file" / "c.log"));
}

TEST(JsonStream, ValuesSplitAnywhere) {
  // The first value has a brace and an escaped quote inside a string, and neither may be taken for
  // the end of the object.
  const std::string input = "{\"a\": \"}\\\"{\", \"b\": [1, {\"c\": 2}]}\n\n  [3]\t\"s\" null 42";
  const std::vector<std::string> want = {"{\"a\": \"}\\\"{\", \"b\": [1, {\"c\": 2}]}", "[3]", "\"s\"",
                                         "null", "42"};
  // Tries every chunk size from one byte up to the whole input, so cuts also fall inside strings,
  // escapes and numbers. The final 42 has nothing after it to mark its end, which is why the last
  // reads pass true.
  for (size_t chunk = 1; chunk <= input.size(); ++chunk) {
    JsonStream s;
    std::vector<std::string> got;
    for (size_t i = 0; i < input.size(); i += chunk) {
      s.Feed(std::string_view(input).substr(i, chunk));
      while (auto v = s.Next(false)) got.push_back(*v);
    }
    while (auto v = s.Next(true)) got.push_back(*v);
    EXPECT_EQ(got, want) << "chunk " << chunk;
    EXPECT_TRUE(s.Empty());
  }
}

}  // namespace
}  // namespace supervisor
