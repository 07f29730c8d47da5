/*
 * Starts real child processes and checks what crosses the border: arguments, environment, working
 * directory, pipes, exit codes and the end of whole process trees. The children are win_child.exe,
 * whose first argument picks what it does. RunProcess covers a run from start to end, while Child
 * gives the steps one by one where a test must act in between. The tests on process trees take a
 * grandchild's id from the pipe and then ask the system whether that process still runs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "collector/platform/fs.hpp"
#include "collector/platform/process.hpp"
#include "support.hpp"

namespace {

using platform::PathFromUtf8;
using wintest::TempDir;
using wintest::u8;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path childExe() {
  // win_child.exe has to lie beside the test program; the working directory plays no part.
  return PathFromUtf8(platform::SelfExecutablePath().value()).parent_path() / "win_child.exe";
}

platform::ProcessOptions child(std::vector<std::string> args) {
  platform::ProcessOptions o;
  o.Program = u8(childExe());
  o.Args = std::move(args);
  // Keeps a stuck child from holding up the test run for good. Tests about deadlines set their
  // own.
  o.Timeout = std::chrono::seconds(30);
  return o;
}

std::string run(const platform::ProcessOptions& o) {
  auto r = platform::RunProcess(o);
  // A failed start becomes text, so the caller's comparison fails and shows why. The exit status
  // is not looked at here.
  if (!r) return "start error: " + r.error().Message();
  return r->Output;
}

bool processGone(DWORD pid, DWORD within_ms) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  // An id that no longer names a process cannot be opened, which counts as gone. Otherwise the
  // handle is signalled once the process ends; a wait of 0 just asks for the state now.
  if (h == nullptr) return true;
  bool gone = WaitForSingleObject(h, within_ms) == WAIT_OBJECT_0;
  CloseHandle(h);
  return gone;
}

// Sets an environment variable for the test's duration.
class EnvGuard {
 public:
  // Keeps the pointer to the name, not a copy, so the name must outlive the guard; the callers
  // pass literals. The old value is copied, because setting the new one may overwrite it.
  EnvGuard(const wchar_t* name, const std::wstring& value) : name_(name) {
    const wchar_t* old = _wgetenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    _wputenv_s(name, value.c_str());
  }
  // An empty value removes the variable, which restores one that was not set before.
  ~EnvGuard() { _wputenv_s(name_, had_ ? old_.c_str() : L""); }

 private:
  const wchar_t* name_;
  bool had_ = false;
  std::wstring old_;
};

TEST(WindowsProcess, ArgumentsArriveUnchangedWhateverTheyHold) {
  // Windows passes one command line that the child splits again, so these are the cases where
  // quoting matters. "trail space\" needs quotes for its space, and its last backslash must then
  // be doubled or it would escape the closing quote. The empty argument vanishes unless it is
  // written as "".
  const std::vector<std::string> args = {"plain",      "with space",    "quote\"inside",
                                         "trailing\\", "trail space\\", "",
                                         "中文 參數",  "a\\\\b\"c",     "😀"};
  std::vector<std::string> all = {"args"};
  all.insert(all.end(), args.begin(), args.end());
  std::string want;
  for (const auto& a : args) want += "[" + a + "]\n";
  EXPECT_EQ(run(child(all)), want);
}

TEST(WindowsProcess, ChineseProgramPathAndWorkingDirectory) {
  TempDir dir;
  const fs::path bin = dir / "程式 目錄";
  const fs::path work = dir / "工作 資料夾";
  fs::create_directories(bin);
  fs::create_directories(work);
  fs::copy_file(childExe(), bin / "win_child.exe");
  auto o = child({"cwd"});
  o.Program = u8(bin / "win_child.exe");
  o.Dir = u8(work);
  EXPECT_EQ(run(o), u8(work) + "\n");
  // A relative program is taken relative to the working directory.
  o.Program = "..\\程式 目錄\\win_child.exe";
  EXPECT_EQ(run(o), u8(work) + "\n");
}

TEST(WindowsProcess, NoConsoleWindowWhetherTheParentHasAConsoleOrNot) {
  EXPECT_EQ(run(child({"console"})), "no window\n");
  // The tray has no console: a parent that dropped its own still starts
  // children, reads their pipes and gets their exit codes.
  auto r = platform::RunProcess(child({"detached-run", "console"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Output, "no window\n");
  EXPECT_EQ(r->Status.Code, 0);
  r = platform::RunProcess(child({"detached-run", "exit", "7"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status.Code, 7);
}

TEST(WindowsProcess, PipesCarryStdinAndBothOutputs) {
  std::string big;
  // Over 1 MiB, far more than a pipe usually buffers. Writing all of stdin before reading any
  // output could leave parent and child each waiting for the other.
  for (int i = 0; big.size() < (1 << 20); ++i) big += "行 " + std::to_string(i) + "\n";
  auto o = child({"cat"});
  o.StdinData = big;
  EXPECT_EQ(run(o), big);

  o = child({"streams"});
  o.Output = platform::OutputMode::Separate;
  auto r = platform::RunProcess(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Output, "to stdout\n");
  EXPECT_EQ(r->ErrorOutput, "to stderr\n");
  o.Output = platform::OutputMode::Combined;
  r = platform::RunProcess(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Output, "to stdout\nto stderr\n");

  r = platform::RunProcess(child({"exit", "3"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status.Code, 3);
  EXPECT_EQ(r->Status.String(), "exit status 3");
}

TEST(WindowsProcess, DeadlineKillsTheChildAndWhatItStarted) {
  auto o = child({"sleep", "30000"});
  o.Timeout = std::chrono::milliseconds(300);
  auto start = Clock::now();
  auto r = platform::RunProcess(o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->TimedOut);
  // The child would sleep for 30 s, so an end within 5 s shows that the 300 ms deadline stopped
  // it.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

  // The child ends at once but leaves a grandchild holding the pipe: the
  // run still ends, and the grandchild with it.
  o = child({"grandchild", "30000"});
  start = Clock::now();
  r = platform::RunProcess(o);
  ASSERT_TRUE(r);
  // Both the grandchild's sleep and the default timeout are 30 s, so ending within 8 s shows that
  // the run waited for neither.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
  // The output is the grandchild's id and a newline; stoul stops at the newline.
  DWORD pid = static_cast<DWORD>(std::stoul(r->Output));
  EXPECT_TRUE(processGone(pid, 5000)) << "grandchild " << pid << " still runs";
}

TEST(WindowsProcess, KillFromAnotherThreadUnblocksReadAndWait) {
  auto c = platform::Child::Start(child({"sleep", "30000"}));
  ASSERT_TRUE(c);
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c->Kill();
  });
  char buf[64];
  auto n = c->Read(platform::Child::Stream::Stdout, buf);
  // Joined before any ASSERT, since an early return would destroy a running thread object and end
  // the program.
  killer.join();
  ASSERT_TRUE(n);
  // Zero bytes means the end of the stream: a killed child is not a read error.
  EXPECT_EQ(*n, 0u);
  auto st = c->Wait();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->Success());
}

// Reads the first line the child prints (a process id).
DWORD readPid(platform::Child& c) {
  std::string line;
  char ch;
  while (line.find('\n') == std::string::npos) {
    auto n = c.Read(platform::Child::Stream::Stdout, std::span<char>(&ch, 1));
    // Reads one byte at a time, so nothing after the newline is taken from the pipe. If the pipe
    // ends early with nothing read, the result is 0, which callers treat as no id.
    if (!n || *n == 0) break;
    line += ch;
  }
  return line.empty() ? 0 : static_cast<DWORD>(std::stoul(line));
}

TEST(WindowsProcess, JobObjectEndsGrandchildrenWithTheChild) {
  DWORD grandchild = 0;
  {
    auto c = platform::Child::Start(child({"grandchild", "30000"}));
    ASSERT_TRUE(c);
    grandchild = readPid(*c);
    ASSERT_NE(grandchild, 0u);
    ASSERT_TRUE(c->Wait());  // the child itself has ended; its grandchild runs on
    // Shows that the grandchild outlives Wait, so its end after the block comes from closing the
    // job and not from its own exit.
    EXPECT_FALSE(processGone(grandchild, 0));
  }  // the Child goes: its job is closed
  EXPECT_TRUE(processGone(grandchild, 5000)) << "grandchild " << grandchild << " outlived the job";
}

TEST(WindowsProcess, ChildDiesWhenItsParentIsKilled) {
  // win_child "parent" starts a grandchild with kill_with_parent and sleeps;
  // killing it outright (no cleanup runs) must take the grandchild along.
  auto parent = platform::Child::Start(child({"parent"}));
  ASSERT_TRUE(parent);
  DWORD grandchild = readPid(*parent);
  ASSERT_NE(grandchild, 0u);
  EXPECT_FALSE(processGone(grandchild, 0));
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(parent->Pid()));
  ASSERT_NE(h, nullptr);
  TerminateProcess(h, 9);
  CloseHandle(h);
  ASSERT_TRUE(parent->Wait());
  // parent is still in scope, so it is not its destructor, which closes a job, that ends the
  // grandchild here.
  EXPECT_TRUE(processGone(grandchild, 5000)) << "grandchild " << grandchild << " outlived its parent";
}

TEST(WindowsProcess, LookPathTriesPathextInChineseDirectories) {
  TempDir dir;
  const fs::path bin = dir / "工具";
  fs::create_directories(bin);
  for (const char* name : {"tool.cmd", "tool.txt", "only.txt", "Other.EXE"}) {
    ASSERT_TRUE(platform::WriteFile(bin / PathFromUtf8(name), "x"));
  }
  fs::copy_file(childExe(), bin / "win_child.exe");
  // Fixed so that the machine's own setting does not matter: for "tool" the first three extensions
  // find nothing and .CMD matches.
  EnvGuard pathext(L"PATHEXT", L".COM;.EXE;.BAT;.CMD");
  EnvGuard path(L"PATH", L"C:\\nowhere;" + bin.native());
  EXPECT_EQ(platform::LookPath("tool").value_or("?"), u8(bin) + "\\tool.cmd");
  EXPECT_EQ(platform::LookPath("tool.cmd").value_or("?"), u8(bin) + "\\tool.cmd");
  auto other = platform::LookPath("other");
  ASSERT_TRUE(other);
  // The file is Other.EXE; the spelling that comes back is left open, as long as it names a file
  // that exists.
  EXPECT_TRUE(fs::exists(PathFromUtf8(*other)));
  auto missing = platform::LookPath("only");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Kind(), base::ErrorKind::NotExist);
  EXPECT_FALSE(platform::LookPath("only.txt"));  // not an executable extension
  // A bare name runs through the same lookup.
  platform::ProcessOptions o;
  o.Program = "win_child";
  o.Args = {"args", "找到了"};
  EXPECT_EQ(run(o), "[找到了]\n");
}

TEST(WindowsProcess, LookPathRefusesTheCurrentDirectory) {
  TempDir dir;
  fs::copy_file(childExe(), dir / "win_child.exe");
  fs::path old = fs::current_path();
  fs::current_path(dir.path());
  // The program lies in the current directory and PATH names just that, so a lookup that accepted
  // "." would find it.
  EnvGuard path(L"PATH", L".");
  auto hit = platform::LookPath("win_child");
  // Restored before the assertion and before TempDir removes the directory.
  fs::current_path(old);
  ASSERT_FALSE(hit);
  EXPECT_EQ(hit.error().Kind(), base::ErrorKind::NotExist);
}

TEST(WindowsProcess, EnvironmentIsInheritedInUtf16) {
  EnvGuard v(L"OSTREL_TEST_VALUE", L"\u9673\u5c0f\u660e");
  // Set in wide form and expected back from the child as UTF-8.
  EXPECT_EQ(run(child({"env", "OSTREL_TEST_VALUE"})), "陳小明\n");
}

TEST(WindowsProcess, StartFailureNamesTheProgram) {
  platform::ProcessOptions o;
  o.Program = "C:\\沒有\\這個.exe";
  auto r = platform::RunProcess(o);
  // A program that cannot be started is an error of the call, not a result with an exit code.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind(), base::ErrorKind::NotExist);
  EXPECT_NE(r.error().Message().find("C:\\沒有\\這個.exe"), std::string::npos) << r.error().Message();
}

}  // namespace
