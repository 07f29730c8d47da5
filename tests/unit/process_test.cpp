/*
 * Tests starting other programs and collecting what comes of them. RunProcess runs a program to
 * its end and returns its output and status, Child leaves reading, killing and waiting to the
 * caller, and LookPath finds a bare name on PATH. Many cases hand a short script to /bin/sh, so
 * the script decides on exit code, signal and streams. Where a script sleeps for 30 s, a short
 * running time or a vanished pid shows that the code under test did not simply wait it out.
 */
#include "collector/platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/temp_dir.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing_support::TempDir;

// The stream is a temporary that closes at the end of its statement, so the script is complete
// before it is run; a file still open for writing could be refused as busy. The mode is set
// afterwards, so the umask has no say in it.
void writeScript(const fs::path& path, const std::string& body, unsigned mode = 0755) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), mode);
}

// The other options keep their defaults, so both output streams arrive combined in Output unless a
// test changes that.
ProcessOptions sh(const std::string& script) {
  ProcessOptions o;
  o.Program = "/bin/sh";
  o.Args = {"-c", script};
  return o;
}

// Waits a little for a killed process to disappear (init reaps it).
bool processGone(pid_t pid) {
  // Signal 0 just asks whether the pid exists, and a dead process counts as existing until it is
  // reaped. Hence up to 200 tries of 10 ms, about 2 s.
  for (int i = 0; i < 200; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Sets PATH for one scope and puts the old value back at its end, also when a failed ASSERT leaves
// the test early.
class PathGuard {
 public:
  // The old value is copied into a string before setenv runs, since the pointer from getenv may
  // not survive the change.
  explicit PathGuard(const std::string& value) : old_(getenv("PATH") ? getenv("PATH") : "") {
    setenv("PATH", value.c_str(), 1);
  }
  ~PathGuard() { setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(RunProcess, ArgumentsArriveUnchangedWithoutAShell) {
  ProcessOptions o;
  o.Program = "/usr/bin/printf";
  // printf repeats its format for each argument, so each one ends in a bar and the empty last one
  // shows as a second bar. A shell would have expanded $HOME and * and taken off the quotes.
  o.Args = {"%s|", "a", "b c", "$HOME", "*", "'q'", ""};
  auto r = RunProcess(o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Output, "a|b c|$HOME|*|'q'||");
  EXPECT_TRUE(r->Status.Success());
  EXPECT_FALSE(r->TimedOut);
}

TEST(RunProcess, ExitStatusAndSignal) {
  struct Case {
    std::string Script;
    int Code;
    int Signal;
    std::string Text;
  } cases[] = {
      {"exit 0", 0, 0, ""},
      {"exit 3", 3, 0, "exit status 3"},
      {"exit 255", 255, 0, "exit status 255"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
  };
  // A child ended by a signal has code -1, and one that exits has signal 0, so the two can be told
  // apart. The text is empty just for success.
  for (const Case& c : cases) {
    auto r = RunProcess(sh(c.Script));
    ASSERT_TRUE(r) << c.Script << ": " << r.error().Message();
    EXPECT_EQ(r->Status.Code, c.Code) << c.Script;
    EXPECT_EQ(r->Status.Signal, c.Signal) << c.Script;
    EXPECT_EQ(r->Status.String(), c.Text) << c.Script;
    EXPECT_EQ(r->Status.Success(), c.Text.empty()) << c.Script;
  }
}

TEST(RunProcess, CombinedOutputKeepsTheOrderWritten) {
  // The order survives because both streams share one pipe; two pipes would not record which line
  // came first.
  auto r = RunProcess(sh("echo one; echo two >&2; echo three; echo four >&2"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Output, "one\ntwo\nthree\nfour\n");
  EXPECT_EQ(r->ErrorOutput, "");
}

TEST(RunProcess, SeparateStreams) {
  ProcessOptions o = sh("echo one; echo two >&2; echo three");
  o.Output = OutputMode::Separate;
  auto r = RunProcess(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Output, "one\nthree\n");
  EXPECT_EQ(r->ErrorOutput, "two\n");
}

TEST(RunProcess, StdinIsTheNullDeviceUnlessBytesAreGiven) {
  ProcessOptions o;
  // cat ends as soon as its input does. With the null device that is at once; on an inherited
  // terminal it would sit until the timeout.
  o.Program = "cat";
  o.Timeout = 10s;
  auto r = RunProcess(o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Output, "");
  EXPECT_FALSE(r->TimedOut);

  // More than a pipe holds, with a NUL inside, so writing and reading overlap.
  std::string data(3 << 20, 'x');
  data[12345] = '\0';
  // cat writes while it reads, so sending all 3 MiB before reading anything would block both sides
  // once its output pipe was full.
  o.StdinData = data;
  r = RunProcess(o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Output.size(), data.size());
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text.
  EXPECT_TRUE(r->Output == data);
}

TEST(RunProcess, ChildThatIgnoresItsStdinDoesNotHangOrKillUs) {
  ProcessOptions o = sh("exit 0");
  // The child exits without reading, so the write meets a closed pipe. By default that raises
  // SIGPIPE and would end the test program; here the run must still count as a success.
  o.StdinData = std::string(4 << 20, 'y');
  auto r = RunProcess(o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Status.Success());
}

TEST(RunProcess, DeadlineKillsTheWholeGroup) {
  // The script prints the pid of its background sleep, then waits so that the deadline finds it
  // running. Killing the shell alone would leave that sleep alive.
  ProcessOptions o = sh("sleep 30 & echo $!; wait");
  o.Timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto r = RunProcess(o);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->TimedOut);
  EXPECT_EQ(r->Status.Signal, SIGKILL);
  EXPECT_LT(took, 5s);
  pid_t grandchild = std::stoi(r->Output);
  EXPECT_TRUE(processGone(grandchild)) << "sleep " << grandchild << " survived";
}

TEST(RunProcess, HelperLeftHoldingThePipeDoesNotDelayTheResult) {
  // The background sleep inherits the output pipe and keeps it open after the shell has exited. A
  // reader waiting for the end of the pipe would be held up by it.
  ProcessOptions o = sh("sleep 30 & echo started; exit 4");
  o.Timeout = 20s;
  auto start = std::chrono::steady_clock::now();
  auto r = RunProcess(o);
  ASSERT_TRUE(r) << r.error().Message();
  // Well below both the 20 s timeout and the 30 s sleep, so the result must come from the shell's
  // own exit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(r->TimedOut);
  EXPECT_EQ(r->Status.Code, 4);
  EXPECT_EQ(r->Output, "started\n");
}

TEST(RunProcess, ProgramsThatCannotStart) {
  TempDir dir;
  writeScript(dir.Path() / "noexec", "echo hi", 0644);
  struct Case {
    std::string Program;
    base::ErrorKind Kind;
  } cases[] = {
      {"/nonexistent/dir/prog", base::ErrorKind::NotExist},
      {"surely-no-such-program-on-path", base::ErrorKind::NotExist},
      {(dir.Path() / "noexec").string(), base::ErrorKind::Permission},
      {"", base::ErrorKind::NotExist},
  };
  for (const Case& c : cases) {
    ProcessOptions o;
    o.Program = c.Program;
    auto r = RunProcess(o);
    ASSERT_FALSE(r) << c.Program;
    EXPECT_EQ(r.error().Kind(), c.Kind) << c.Program << ": " << r.error().Message();
    // An empty name is found in any message, so the check would prove nothing for it.
    if (!c.Program.empty()) {
      EXPECT_NE(r.error().Message().find(c.Program), std::string::npos) << r.error().Message();
    }
  }

  ProcessOptions o = sh("true");
  // The shell itself exists, so the failure can only come from the directory, and the message has
  // to begin with "chdir ".
  o.Dir = (dir.Path() / "missing").string();
  auto r = RunProcess(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("chdir ", 0), 0u) << r.error().Message();
}

TEST(RunProcess, WorkingDirectoryAndRelativeProgram) {
  TempDir dir;
  fs::create_directory(dir.Path() / "bin");
  writeScript(dir.Path() / "bin" / "where", "pwd");
  ProcessOptions o;
  o.Program = "bin/where";  // relative to the working directory given
  o.Dir = dir.Path().string();
  auto r = RunProcess(o);
  ASSERT_TRUE(r) << r.error().Message();
  // The temporary directory may be reached through a link, while pwd can print the resolved path,
  // so the expected path is resolved too.
  EXPECT_EQ(r->Output, fs::canonical(dir.Path()).string() + "\n");
}

TEST(LookPath, SearchesPathAndRefusesRelativeHits) {
  TempDir a, b;
  writeScript(a.Path() / "tool", "echo a");
  writeScript(b.Path() / "tool", "echo b");
  writeScript(a.Path() / "plain", "echo", 0644);
  fs::create_directory(b.Path() / "adir");
  ::chmod((b.Path() / "adir").c_str(), 0755);

  {
    // The first entry ends in a slash, and the result must still have a single one before "tool".
    // Both directories hold the tool; the earlier entry wins.
    PathGuard guard(a.Path().string() + "/:" + b.Path().string());
    auto p = LookPath("tool");
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(*p, (a.Path() / "tool").string());
    EXPECT_FALSE(LookPath("plain"));  // no execute bit
    // The directory has its execute bits set, so the mode alone would not rule it out.
    EXPECT_FALSE(LookPath("adir"));   // a directory
    auto missing = LookPath("nothing-here");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Kind(), base::ErrorKind::NotExist);
  }
  {
    // A bare name is started through the same search.
    PathGuard guard(b.Path().string());
    ProcessOptions o;
    o.Program = "tool";
    auto r = RunProcess(o);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Output, "b\n");
  }
  {
    // An empty entry means the current directory: a hit there is refused.
    std::string old_cwd = fs::current_path();
    fs::current_path(a.Path());
    // The leading colon makes an empty entry, which finds the tool in the current directory. The
    // search must then fail and not go on to the good copy in the second directory.
    PathGuard guard(":" + b.Path().string());
    auto p = LookPath("tool");
    // Restored before the check and before the temporary directory is removed.
    fs::current_path(old_cwd);
    EXPECT_FALSE(p);
  }
  // A name with a slash is tested as it stands.
  EXPECT_EQ(LookPath((a.Path() / "tool").string()).value_or(""), (a.Path() / "tool").string());
  EXPECT_FALSE(LookPath((a.Path() / "plain").string()));
}

TEST(Child, StreamsBothPipesWhileRunningAndKillEndsAReader) {
  // exec puts sleep in the shell's place, so the kill ends the one process that holds the pipes.
  ProcessOptions o = sh("echo out; echo err >&2; exec sleep 30");
  o.Output = OutputMode::Separate;
  auto child = Child::Start(o);
  ASSERT_TRUE(child) << child.error().Message();

  std::string err_text;
  // Reads on its own thread until the pipe ends or fails, while the main thread reads the other
  // stream. The text it gathers is looked at only after the join.
  std::thread err_reader([&] {
    char buf[64];
    while (true) {
      auto n = child->Read(Child::Stream::Stderr, buf);
      if (!n || *n == 0) break;
      err_text.append(buf, *n);
    }
  });
  char buf[64];
  auto n = child->Read(Child::Stream::Stdout, buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "out\n");

  std::thread killer([&] {
    // Gives the main thread time to be inside the blocking read when the kill comes.
    std::this_thread::sleep_for(100ms);
    child->Kill();
  });
  // Blocks until the kill closes the pipe.
  n = child->Read(Child::Stream::Stdout, buf);
  ASSERT_TRUE(n);
  // Zero bytes means the end of the stream, not an error.
  EXPECT_EQ(*n, 0u);
  auto st = child->Wait();
  killer.join();
  err_reader.join();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Signal, SIGKILL);
  EXPECT_EQ(err_text, "err\n");
  child->Kill();  // harmless once waited for
  // Waiting a second time gives the same status again.
  EXPECT_EQ(child->Wait()->Signal, SIGKILL);
}

TEST(Child, WaitUntilGivesUpAtTheDeadline) {
  auto child = Child::Start(sh("sleep 0.3; exit 7"));
  ASSERT_TRUE(child);
  // 50 ms is too short for the 0.3 s sleep. The outer result is still a success; the empty inner
  // value says that the child is running, and it can be waited for again.
  auto st = child->WaitUntil(std::chrono::steady_clock::now() + 50ms);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->has_value());
  st = child->WaitUntil(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(st && st->has_value());
  EXPECT_EQ((*st)->Code, 7);
}

TEST(Child, DestructorKillsARunningChild) {
  pid_t pid;
  {
    auto child = Child::Start(sh("exec sleep 30"));
    ASSERT_TRUE(child);
    // The pid is copied out because it is needed after the child object is gone; with exec it is
    // the pid of sleep itself.
    pid = static_cast<pid_t>(child->Pid());
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  EXPECT_TRUE(processGone(pid));
}

TEST(Child, KillWithParentTellsTheChildOurPid) {
  // Where no parent-death signal exists (macOS) the child watches this pid.
  auto o = sh("echo \"$OSTREL_PARENT_PID\"");
  o.KillWithParent = true;
  auto r = RunProcess(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Output, std::to_string(::getpid()) + "\n");
  EXPECT_FALSE(ParentGone());  // this test program was not started so
}

TEST(SelfExecutablePath, NamesThisTestProgram) {
  auto p = SelfExecutablePath();
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_TRUE(fs::path(*p).is_absolute());
  // Tied to the name this test is built under; renaming the program means changing it here too.
  EXPECT_EQ(fs::path(*p).filename(), "process_test");
  EXPECT_TRUE(IsExecutableFile(*p));
}

}  // namespace
}  // namespace platform
