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

void writeScript(const fs::path& path, const std::string& body, unsigned mode = 0755) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), mode);
}

ProcessOptions sh(const std::string& script) {
  ProcessOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", script};
  return o;
}

// Waits a little for a killed process to disappear (init reaps it).
bool processGone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class PathGuard {
 public:
  explicit PathGuard(const std::string& value) : old_(getenv("PATH") ? getenv("PATH") : "") {
    setenv("PATH", value.c_str(), 1);
  }
  ~PathGuard() { setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(RunProcess, ArgumentsArriveUnchangedWithoutAShell) {
  ProcessOptions o;
  o.program = "/usr/bin/printf";
  o.args = {"%s|", "a", "b c", "$HOME", "*", "'q'", ""};
  auto r = RunProcess(o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->output, "a|b c|$HOME|*|'q'||");
  EXPECT_TRUE(r->status.Success());
  EXPECT_FALSE(r->timed_out);
}

TEST(RunProcess, ExitStatusAndSignal) {
  struct Case {
    std::string script;
    int code;
    int signal;
    std::string text;
  } cases[] = {
      {"exit 0", 0, 0, ""},
      {"exit 3", 3, 0, "exit status 3"},
      {"exit 255", 255, 0, "exit status 255"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
  };
  for (const Case& c : cases) {
    auto r = RunProcess(sh(c.script));
    ASSERT_TRUE(r) << c.script << ": " << r.error().message();
    EXPECT_EQ(r->status.code, c.code) << c.script;
    EXPECT_EQ(r->status.signal, c.signal) << c.script;
    EXPECT_EQ(r->status.String(), c.text) << c.script;
    EXPECT_EQ(r->status.Success(), c.text.empty()) << c.script;
  }
}

TEST(RunProcess, CombinedOutputKeepsTheOrderWritten) {
  auto r = RunProcess(sh("echo one; echo two >&2; echo three; echo four >&2"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "one\ntwo\nthree\nfour\n");
  EXPECT_EQ(r->error_output, "");
}

TEST(RunProcess, SeparateStreams) {
  ProcessOptions o = sh("echo one; echo two >&2; echo three");
  o.output = OutputMode::Separate;
  auto r = RunProcess(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "one\nthree\n");
  EXPECT_EQ(r->error_output, "two\n");
}

TEST(RunProcess, StdinIsTheNullDeviceUnlessBytesAreGiven) {
  ProcessOptions o;
  o.program = "cat";
  o.timeout = 10s;
  auto r = RunProcess(o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->output, "");
  EXPECT_FALSE(r->timed_out);

  // More than a pipe holds, with a NUL inside, so writing and reading overlap.
  std::string data(3 << 20, 'x');
  data[12345] = '\0';
  o.stdin_data = data;
  r = RunProcess(o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->output.size(), data.size());
  EXPECT_TRUE(r->output == data);
}

TEST(RunProcess, ChildThatIgnoresItsStdinDoesNotHangOrKillUs) {
  ProcessOptions o = sh("exit 0");
  o.stdin_data = std::string(4 << 20, 'y');
  auto r = RunProcess(o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->status.Success());
}

TEST(RunProcess, DeadlineKillsTheWholeGroup) {
  ProcessOptions o = sh("sleep 30 & echo $!; wait");
  o.timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto r = RunProcess(o);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status.signal, SIGKILL);
  EXPECT_LT(took, 5s);
  pid_t grandchild = std::stoi(r->output);
  EXPECT_TRUE(processGone(grandchild)) << "sleep " << grandchild << " survived";
}

TEST(RunProcess, HelperLeftHoldingThePipeDoesNotDelayTheResult) {
  ProcessOptions o = sh("sleep 30 & echo started; exit 4");
  o.timeout = 20s;
  auto start = std::chrono::steady_clock::now();
  auto r = RunProcess(o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->status.code, 4);
  EXPECT_EQ(r->output, "started\n");
}

TEST(RunProcess, ProgramsThatCannotStart) {
  TempDir dir;
  writeScript(dir.path() / "noexec", "echo hi", 0644);
  struct Case {
    std::string program;
    base::ErrorKind kind;
  } cases[] = {
      {"/nonexistent/dir/prog", base::ErrorKind::NotExist},
      {"surely-no-such-program-on-path", base::ErrorKind::NotExist},
      {(dir.path() / "noexec").string(), base::ErrorKind::Permission},
      {"", base::ErrorKind::NotExist},
  };
  for (const Case& c : cases) {
    ProcessOptions o;
    o.program = c.program;
    auto r = RunProcess(o);
    ASSERT_FALSE(r) << c.program;
    EXPECT_EQ(r.error().kind(), c.kind) << c.program << ": " << r.error().message();
    if (!c.program.empty()) {
      EXPECT_NE(r.error().message().find(c.program), std::string::npos) << r.error().message();
    }
  }

  ProcessOptions o = sh("true");
  o.dir = (dir.path() / "missing").string();
  auto r = RunProcess(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("chdir ", 0), 0u) << r.error().message();
}

TEST(RunProcess, WorkingDirectoryAndRelativeProgram) {
  TempDir dir;
  fs::create_directory(dir.path() / "bin");
  writeScript(dir.path() / "bin" / "where", "pwd");
  ProcessOptions o;
  o.program = "bin/where";  // relative to the working directory given
  o.dir = dir.path().string();
  auto r = RunProcess(o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->output, fs::canonical(dir.path()).string() + "\n");
}

TEST(LookPath, SearchesPathAndRefusesRelativeHits) {
  TempDir a, b;
  writeScript(a.path() / "tool", "echo a");
  writeScript(b.path() / "tool", "echo b");
  writeScript(a.path() / "plain", "echo", 0644);
  fs::create_directory(b.path() / "adir");
  ::chmod((b.path() / "adir").c_str(), 0755);

  {
    PathGuard guard(a.path().string() + "/:" + b.path().string());
    auto p = LookPath("tool");
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(*p, (a.path() / "tool").string());
    EXPECT_FALSE(LookPath("plain"));  // no execute bit
    EXPECT_FALSE(LookPath("adir"));   // a directory
    auto missing = LookPath("nothing-here");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), base::ErrorKind::NotExist);
  }
  {
    // A bare name is started through the same search.
    PathGuard guard(b.path().string());
    ProcessOptions o;
    o.program = "tool";
    auto r = RunProcess(o);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->output, "b\n");
  }
  {
    // An empty entry means the current directory: a hit there is refused.
    std::string old_cwd = fs::current_path();
    fs::current_path(a.path());
    PathGuard guard(":" + b.path().string());
    auto p = LookPath("tool");
    fs::current_path(old_cwd);
    EXPECT_FALSE(p);
  }
  // A name with a slash is tested as it stands.
  EXPECT_EQ(LookPath((a.path() / "tool").string()).value_or(""), (a.path() / "tool").string());
  EXPECT_FALSE(LookPath((a.path() / "plain").string()));
}

TEST(Child, StreamsBothPipesWhileRunningAndKillEndsAReader) {
  ProcessOptions o = sh("echo out; echo err >&2; exec sleep 30");
  o.output = OutputMode::Separate;
  auto child = Child::Start(o);
  ASSERT_TRUE(child) << child.error().message();

  std::string err_text;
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
    std::this_thread::sleep_for(100ms);
    child->Kill();
  });
  // Blocks until the kill closes the pipe.
  n = child->Read(Child::Stream::Stdout, buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  auto st = child->Wait();
  killer.join();
  err_reader.join();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_EQ(err_text, "err\n");
  child->Kill();  // harmless once waited for
  EXPECT_EQ(child->Wait()->signal, SIGKILL);
}

TEST(Child, WaitUntilGivesUpAtTheDeadline) {
  auto child = Child::Start(sh("sleep 0.3; exit 7"));
  ASSERT_TRUE(child);
  auto st = child->WaitUntil(std::chrono::steady_clock::now() + 50ms);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->has_value());
  st = child->WaitUntil(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(st && st->has_value());
  EXPECT_EQ((*st)->code, 7);
}

TEST(Child, DestructorKillsARunningChild) {
  pid_t pid;
  {
    auto child = Child::Start(sh("exec sleep 30"));
    ASSERT_TRUE(child);
    pid = static_cast<pid_t>(child->Pid());
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  EXPECT_TRUE(processGone(pid));
}

TEST(Child, KillWithParentTellsTheChildOurPid) {
  // Where no parent-death signal exists (macOS) the child watches this pid.
  auto o = sh("echo \"$OSTREL_PARENT_PID\"");
  o.kill_with_parent = true;
  auto r = RunProcess(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, std::to_string(::getpid()) + "\n");
  EXPECT_FALSE(ParentGone());  // this test program was not started so
}

TEST(SelfExecutablePath, NamesThisTestProgram) {
  auto p = SelfExecutablePath();
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(fs::path(*p).is_absolute());
  EXPECT_EQ(fs::path(*p).filename(), "process_test");
  EXPECT_TRUE(IsExecutableFile(*p));
}

}  // namespace
}  // namespace platform
