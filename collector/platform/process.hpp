// Child processes: start a program directly (never through a shell), feed
// its standard input, read its output, kill it at a deadline, read how it
// ended. One interface; process_posix.cpp and process_windows.cpp implement it.
//
// On POSIX the child leads a new process group and a kill reaches the whole
// group, so helpers it started die with it. On Windows the child runs in a
// job object that is killed as a whole, with a hidden window and
// CREATE_NO_WINDOW so that no console appears.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "collector/base/error.hpp"

namespace platform {

// How the child's standard output and standard error are captured.
enum class OutputMode {
  Combined,  // one pipe for both, in the order written; read it as Stream::Stdout
  Separate,  // one pipe each
};

struct ProcessOptions {
  // A path, or a bare name that is looked up with LookPath. A relative path
  // is taken relative to `dir` when `dir` is set.
  std::string Program;
  std::vector<std::string> Args;  // arguments after the program name
  std::string Dir;                // working directory; empty: the caller's
  // Bytes handed to the child's standard input, which then ends. Without
  // them standard input is the null device. The environment is always the
  // caller's own.
  std::optional<std::string> StdinData;
  OutputMode Output = OutputMode::Combined;
  // RunProcess only: kill the child (and its group) when it runs longer.
  // Zero means no deadline.
  std::chrono::milliseconds Timeout{0};
  // The child is killed when the thread that started it ends, also when this
  // process dies without cleaning up (Linux: parent-death signal; Windows:
  // the job object does so always). macOS has no such signal: the child gets
  // OSTREL_PARENT_PID in its environment and, if it is the collector, leaves
  // by itself (ParentGone). Keep the starting thread alive for as long as the
  // child should run.
  bool KillWithParent = false;
};

// How a child ended.
struct ExitStatus {
  int Code = 0;    // exit code; -1 when ended by a signal
  int Signal = 0;  // POSIX: the signal that ended it, else 0

  bool Success() const { return Code == 0 && Signal == 0; }
  // "exit status 3" or "signal: killed" (empty text on success).
  std::string String() const;
  // The same text as an error (call only when !Success()).
  base::Error AsError() const;
};

// A running child. Move-only. The destructor kills the child (and its group)
// and waits for it when it has not been waited for yet.
//
// Threads: Read of Stdout and Read of Stderr may run on two threads while a
// third calls Wait; Kill may be called from any thread at any time, also
// while another thread is blocked in Read or Wait.
class Child {
 public:
  enum class Stream { Stdout, Stderr };

  // Starts the program. Fails when it cannot be found or started (the error
  // names the program; kind NotExist or Permission where that is the reason).
  static base::Result<Child> Start(const ProcessOptions& options);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  // Blocks until some output is available and copies up to buf.size()
  // bytes; returns 0 at the end of the stream (every writer has closed it).
  // With OutputMode::Combined only Stream::Stdout carries data.
  base::Result<size_t> Read(Stream stream, std::span<char> buf);

  // Blocks until the child has ended and returns how. Later calls return the
  // same status.
  base::Result<ExitStatus> Wait();
  // Like Wait, but gives up at `deadline` and returns nullopt then.
  base::Result<std::optional<ExitStatus>> WaitUntil(std::chrono::steady_clock::time_point deadline);

  // Kills the child and its group forcibly (SIGKILL / TerminateJobObject).
  // Harmless after the child has ended or been waited for.
  void Kill();

  // Process identifier of the child.
  long Pid() const;

  struct Impl;

 private:
  friend struct ChildAccess;  // RunProcess polls the pipes directly
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct RunResult {
  std::string Output;       // Combined: everything; Separate: standard output
  std::string ErrorOutput;  // Separate only: standard error
  ExitStatus Status;        // meaningful unless timed_out
  bool TimedOut = false;    // the deadline passed and the child was killed
};

// Runs the program to its end, or until options.timeout passes (then the
// child and its group are killed and timed_out is set). The error is only for
// a program that could not be started; a non-zero exit is in status.
base::Result<RunResult> RunProcess(const ProcessOptions& options);

// Looks a program up as the platform's executable search does. A name with a
// path separator is tested as it stands; otherwise each directory of PATH is
// tried (on Windows with the PATHEXT extensions too). The first hit wins; a
// hit that is relative to the current directory (an empty or relative PATH
// entry) is refused, so that a program lying in the current folder is never
// picked up by accident. Fails with kind NotExist.
base::Result<std::string> LookPath(const std::string& name);

// True when `path` exists (symbolic links followed), is not a directory and
// can be executed (POSIX: any execute bit set).
bool IsExecutableFile(const std::string& path);

// True when this process was started with kill_with_parent and the parent
// that started it has ended since (its pid in OSTREL_PARENT_PID is no longer
// our parent's). A daemon checks it between its passes and exits, so that it
// never outlives a killed parent where the system would not kill it (macOS).
bool ParentGone();

// Absolute path of the running program's own executable.
base::Result<std::string> SelfExecutablePath();

}  // namespace platform
