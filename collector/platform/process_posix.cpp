/*
 * Starts child processes over pipes and follows them until they are reaped. Start builds the
 * pipes, launches the program in its own process group and, when there is input, hands it to a
 * writer thread. The caller then reads output and waits, or lets RunProcess do both in one poll
 * loop with a deadline. The state of a child lives in a heap-allocated Impl, where a mutex orders
 * Kill against reaping: a signal is sent only while the pid still belongs to the child. Reap also
 * stops and joins the writer thread.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include "collector/base/strfmt.hpp"
#include "collector/platform/process.hpp"

extern char** environ;

namespace platform {

namespace {
// The environment variable that tells a child its parent's pid.
constexpr const char* kParentPidVar = "OSTREL_PARENT_PID";
}  // namespace

namespace {

using Clock = std::chrono::steady_clock;

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  // Lower-case first letter, as OS errors read inside the system's messages.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// ENOTDIR counts as NotExist because it means that a component of the path is not a directory, so
// nothing can exist below it.
base::ErrorKind kindOf(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return base::ErrorKind::NotExist;
    case EACCES:
    case EPERM:
      return base::ErrorKind::Permission;
    default:
      return base::ErrorKind::Other;
  }
}

// The value -1 marks a descriptor as absent. Resetting it makes a second call harmless; closing
// the old number again could hit an unrelated file that has since been given the same number.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A pipe whose ends are not inherited by any child (posix_spawn's dup2
// clears the flag on the copy the child gets).
int makePipe(int fds[2]) {
#if defined(__linux__)
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
#else
  if (::pipe(fds) != 0) return errno;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  return 0;
}

// An exit with code 3 gives Code 3 and Signal 0. A child ended by SIGKILL gives Code -1 and Signal
// 9, which String() prints as "signal: killed".
ExitStatus decodeWaitStatus(int st) {
  ExitStatus status;
  if (WIFEXITED(st)) {
    status.Code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    status.Code = -1;
    status.Signal = WTERMSIG(st);
  }
  return status;
}

}  // namespace

struct Child::Impl {
  pid_t Pid = -1;
  // Read ends of the output pipes, owned by Impl. ErrFd stays -1 in Combined mode, and RunProcess
  // sets either one back to -1 when its stream ends.
  int OutFd = -1;
  int ErrFd = -1;
  // Joined in Reap. Destroying a std::thread that is still joinable would terminate the whole
  // process.
  std::thread StdinWriter;
  std::atomic<bool> StopWriting{false};

  std::mutex Mu;  // guards reaped and status
  bool Reaped = false;
  ExitStatus Status;

  ~Impl() {
    closeFd(OutFd);
    closeFd(ErrFd);
  }

  void Kill() {
    // Set before the lock is taken, so the writer thread is told to stop even if the child has
    // already been reaped.
    StopWriting = true;
    std::lock_guard lock(Mu);
    // Until it is reaped, the child (even as a zombie) keeps its pid and
    // process group id reserved, so these cannot reach a stranger.
    if (Reaped) return;
    ::kill(-Pid, SIGKILL);
    ::kill(Pid, SIGKILL);
  }

  // True when the child has ended (it may not be reaped yet).
  bool HasEnded() {
    {
      std::lock_guard lock(Mu);
      if (Reaped) return true;
    }
    siginfo_t info;
    // With WNOHANG, waitid also returns 0 when the child is still running and then leaves si_pid
    // at 0. The structure is cleared first so that this case can be told apart.
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, static_cast<id_t>(Pid), &info, WEXITED | WNOWAIT | WNOHANG) != 0) {
      // An interrupted call means "not known yet". Other errors count as ended, so that WaitUntil
      // goes on to Reap, which reports the cause, instead of polling forever.
      return errno != EINTR;
    }
    return info.si_pid != 0;
  }

  // Collects the exit status once and keeps it for later calls. waitpid runs with Mu held, so
  // callers first see the child end or kill it; called on a child that is still running, this
  // would make Kill block on the same lock.
  base::Result<ExitStatus> Reap() {
    {
      std::lock_guard lock(Mu);
      if (!Reaped) {
        int st = 0;
        pid_t r;
        do {
          r = ::waitpid(Pid, &st, 0);
        } while (r < 0 && errno == EINTR);
        if (r < 0) return base::Fail("wait: " + errnoText(errno));
        Status = decodeWaitStatus(st);
        Reaped = true;
      }
    }
    // The child is gone, but something it started may still hold the read end of its input. The
    // flag lets the writer leave its loop, so the join below does not depend on that process.
    StopWriting = true;
    if (StdinWriter.joinable() && StdinWriter.get_id() != std::this_thread::get_id()) StdinWriter.join();
    return Status;
  }
};

struct ChildAccess {
  static Child::Impl& Impl(Child& c) { return *c.impl_; }
};

namespace {

// Feeds `data` to the child's standard input, then closes it. The pipe is
// non-blocking so a child that never reads cannot hold this thread past a
// kill; SIGPIPE is blocked here so a child that exits early only makes the
// write fail.
void writeStdin(int fd, std::string data, std::atomic<bool>* stop) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);

  size_t off = 0;
  while (off < data.size() && !*stop) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The wait is limited to 100 ms so that the loop looks at the stop flag again even when the
      // pipe stays full.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    break;  // EPIPE: the child no longer reads
  }
  ::close(fd);

  // A failed write leaves SIGPIPE pending while it is blocked. It is consumed here, because
  // restoring the old mask would otherwise deliver it and by default end this process.
  sigset_t pending;
  sigpending(&pending);
  if (sigismember(&pending, SIGPIPE)) {
    int sig;
    sigwait(&pipe_set, &sig);
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
}

bool hasSlash(const std::string& s) {
  return s.find('/') != std::string::npos;
}

#if defined(__linux__)
// posix_spawn cannot ask for a parent-death signal, so a child that must not
// outlive us is started with fork and exec. Between the two only
// async-signal-safe calls are made; an exec failure comes back through a
// close-on-exec pipe. Returns 0 or the errno of the failed step.
int spawnKilledWithParent(const std::string& path, char* const argv[], char* const envp[], int in_fd,
                          int out_fd, int err_fd, const std::string& dir, pid_t* pid_out) {
  // The read end tells the outcome. A successful exec closes the child's write end, so the parent
  // reads 0 bytes; a failed step sends its errno, so the parent reads a whole int.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  int null_fd = -1;
  if (in_fd < 0) {
    null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0) {
      int e = errno;
      ::close(report[0]);
      ::close(report[1]);
      return e;
    }
  }
  // Taken before the fork so that the child can compare it with getppid() after prctl. If the
  // parent dies before prctl takes effect, no death signal will come, and this comparison is what
  // notices it.
  const pid_t parent = ::getpid();
  const char* dir_c = dir.empty() ? nullptr : dir.c_str();
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    if (null_fd >= 0) ::close(null_fd);
    return e;
  }
  if (pid == 0) {
    int e = 0;
    ::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
      e = errno;
    } else if (::getppid() != parent) {
      ::_exit(127);  // we are already orphaned
    }
    // dup2 gives descriptors 0 to 2 without the close-on-exec flag, so these copies survive execve
    // while the originals are closed by it. Each step runs only while e is 0, so the first failure
    // is the one reported.
    if (e == 0 && ::dup2(in_fd >= 0 ? in_fd : null_fd, 0) < 0) e = errno;
    if (e == 0 && ::dup2(out_fd, 1) < 0) e = errno;
    if (e == 0 && ::dup2(err_fd, 2) < 0) e = errno;
    if (e == 0 && dir_c != nullptr && ::chdir(dir_c) != 0) e = errno;
    if (e == 0) {
      struct sigaction dfl;
      std::memset(&dfl, 0, sizeof dfl);
      dfl.sa_handler = SIG_DFL;
      ::sigaction(SIGPIPE, &dfl, nullptr);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(path.c_str(), argv, envp);
      e = errno;
    }
    ssize_t ignored = ::write(report[1], &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also done by the child; whichever runs first
  ::close(report[1]);
  if (null_fd >= 0) ::close(null_fd);
  // The parent's own write end must be closed before this read. While it is open the pipe never
  // reaches its end, and a successful start would block here forever.
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    // The child that failed to start is reaped here, since the caller gets no pid for it and it
    // would stay a zombie.
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return child_err;
  }
  *pid_out = pid;
  return 0;
}
#endif

}  // namespace

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
// The child held so far is killed and reaped before its Impl is replaced. The moved-from object is
// left with a null impl_, so it may only be destroyed or assigned to.
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (impl_) {
      impl_->Kill();
      std::ignore = impl_->Reap();
    }
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Child::~Child() {
  if (!impl_) return;
  bool reaped;
  {
    std::lock_guard lock(impl_->Mu);
    reaped = impl_->Reaped;
  }
  if (!reaped) impl_->Kill();
  // Or it was already reaped; reap() then only joins the stdin writer.
  std::ignore = impl_->Reap();
}

base::Result<Child> Child::Start(const ProcessOptions& options) {
  std::string path = options.Program;
  if (path.empty()) return base::Fail("exec: no program given", base::ErrorKind::NotExist);
  if (!hasSlash(path)) {
    ASSIGN_OR_RETURN(path, LookPath(path));
  } else if (!options.Dir.empty() && path[0] != '/') {
    path = options.Dir + "/" + path;
  }
  // The directory is checked up front so that a bad one is reported as a chdir error that names
  // it. Otherwise the failure would surface below as a fork/exec error that names the program.
  if (!options.Dir.empty()) {
    struct stat st;
    if (::stat(options.Dir.c_str(), &st) != 0) {
      int err = errno;
      return base::Fail(base::Sprintf("chdir %s: %s", options.Dir, errnoText(err)), kindOf(err));
    }
    if (!S_ISDIR(st.st_mode)) {
      return base::Fail(base::Sprintf("chdir %s: %s", options.Dir, errnoText(ENOTDIR)),
                        base::ErrorKind::NotExist);
    }
  }

  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  int err = 0;
  if (options.StdinData) err = makePipe(in_pipe);
  if (err == 0) err = makePipe(out_pipe);
  if (err == 0 && options.Output == OutputMode::Separate) err = makePipe(err_pipe);
  if (err != 0) {
    closeAll();
    return base::Fail("pipe: " + errnoText(err));
  }

  // On Linux, a start with KillWithParent goes through spawnKilledWithParent, which does not use
  // these actions and attributes but repeats the same steps by hand. A change to one has to be
  // made in the other as well.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.StdinData) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions,
                                   options.Output == OutputMode::Separate ? err_pipe[1] : out_pipe[1], 2);
  if (!options.Dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.Dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so that a kill also reaches what the child starts.
  posix_spawnattr_setpgroup(&attr, 0);
  // Blocked and ignored signals are inherited through exec. The child therefore starts with an
  // empty mask and the default SIGPIPE action, whatever this process has set for itself.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // A child that must die with us learns our pid: where the kernel has no
  // parent-death signal (macOS) it watches for us itself (ParentGone).
  std::vector<std::string> env_own;
  std::vector<char*> envp;
  if (options.KillWithParent) {
    // An inherited copy of the variable is dropped, so the child sees only our pid. The check for
    // '=' keeps variables whose names merely begin the same way, such as OSTREL_PARENT_PID_X.
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, kParentPidVar, std::strlen(kParentPidVar)) != 0 ||
          (*e)[std::strlen(kParentPidVar)] != '=') {
        envp.push_back(*e);
      }
    }
    env_own.push_back(std::string(kParentPidVar) + "=" + std::to_string(::getpid()));
    envp.push_back(env_own.back().data());
  }
  envp.push_back(nullptr);
  char* const* child_env = options.KillWithParent ? envp.data() : environ;

  std::vector<char*> argv;
  // argv[0] is the program as the caller wrote it, while the resolved path is used only to find
  // the file.
  argv.push_back(const_cast<char*>(options.Program.c_str()));
  for (const std::string& a : options.Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
#if defined(__linux__)
  if (options.KillWithParent) {
    err = spawnKilledWithParent(path, argv.data(), child_env, in_pipe[0], out_pipe[1],
                                options.Output == OutputMode::Separate ? err_pipe[1] : out_pipe[1],
                                options.Dir, &pid);
  } else {
    err = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), child_env);
  }
#else
  err = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), child_env);
#endif
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) {
    closeAll();
    return base::Fail(base::Sprintf("fork/exec %s: %s", path, errnoText(err)), kindOf(err));
  }

  auto impl = std::make_unique<Impl>();
  impl->Pid = pid;
  impl->OutFd = out_pipe[0];
  out_pipe[0] = -1;
  impl->ErrFd = err_pipe[0];
  err_pipe[0] = -1;
  // The child has its own copies of these ends. If the parent kept the output write ends, reading
  // would never reach the end of the stream; if it kept the input read end, the writer would not
  // learn that the child stopped reading.
  closeFd(in_pipe[0]);
  closeFd(out_pipe[1]);
  closeFd(err_pipe[1]);
  if (options.StdinData) {
    // From here the writer thread owns the descriptor, and its close is what ends the child's
    // input. The thread gets its own copy of the data, and the flag's address stays valid when the
    // Child is moved because Impl stays in place on the heap.
    int fd = in_pipe[1];
    in_pipe[1] = -1;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    impl->StdinWriter = std::thread(writeStdin, fd, *options.StdinData, &impl->StopWriting);
  }
  return Child(std::move(impl));
}

base::Result<size_t> Child::Read(Stream stream, std::span<char> buf) {
  int fd = stream == Stream::Stdout ? impl_->OutFd : impl_->ErrFd;
  // An absent stream reads as one that has already ended, as Stderr does in Combined mode. An
  // empty buf gives 0 as well, so callers must pass room for at least one byte.
  if (fd < 0) return size_t{0};
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return base::Fail("read: " + errnoText(errno));
  }
}

base::Result<ExitStatus> Child::Wait() {
  {
    std::lock_guard lock(impl_->Mu);
    if (impl_->Reaped) return impl_->Status;
  }
  // Wait without reaping, so that a concurrent Kill never signals a reused pid.
  siginfo_t info;
  while (::waitid(P_PID, static_cast<id_t>(impl_->Pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) break;  // reap() reports the error
  }
  return impl_->Reap();
}

base::Result<std::optional<ExitStatus>> Child::WaitUntil(Clock::time_point deadline) {
  for (;;) {
    // Checked before the deadline, so a child that has already ended gives its status even when
    // the deadline has passed. Otherwise the state is polled every 10 ms, or sooner when less time
    // is left.
    if (impl_->HasEnded()) {
      ASSIGN_OR_RETURN(ExitStatus st, impl_->Reap());
      return st;
    }
    auto now = Clock::now();
    if (now >= deadline) return std::optional<ExitStatus>();
    std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(10)));
  }
}

void Child::Kill() {
  impl_->Kill();
}

long Child::Pid() const {
  return static_cast<long>(impl_->Pid);
}

base::Result<RunResult> RunProcess(const ProcessOptions& options) {
  ASSIGN_OR_RETURN(Child child, Child::Start(options));
  Child::Impl& impl = ChildAccess::Impl(child);

  const bool has_deadline = options.Timeout.count() > 0;
  const auto deadline = has_deadline ? Clock::now() + options.Timeout : Clock::time_point::max();
  // A helper the child left behind may keep the pipe open after the child
  // itself has ended; give it a moment, then end the group.
  constexpr auto kLingerGrace = std::chrono::seconds(1);
  std::optional<Clock::time_point> linger_until;

  RunResult result;
  char buf[16384];
  for (;;) {
    // The three arrays run in parallel and are rebuilt on each turn from the streams still open.
    // The owners pointers let a finished stream be closed in Impl itself, which drops it from the
    // next turn; with none left, the loop ends.
    pollfd fds[2];
    std::string* sinks[2];
    int* owners[2];
    nfds_t n = 0;
    if (impl.OutFd >= 0)
      fds[n] = {impl.OutFd, POLLIN, 0}, sinks[n] = &result.Output, owners[n++] = &impl.OutFd;
    if (impl.ErrFd >= 0)
      fds[n] = {impl.ErrFd, POLLIN, 0}, sinks[n] = &result.ErrorOutput, owners[n++] = &impl.ErrFd;
    if (n == 0) break;

    auto now = Clock::now();
    if (now >= deadline) {
      result.TimedOut = true;
      child.Kill();
      break;
    }
    if (!linger_until && impl.HasEnded()) linger_until = now + kLingerGrace;
    // The child has already ended by now, so this kill stops only what is left of its group and
    // does not change the child's exit status. Output read so far is kept, and the run does not
    // count as timed out.
    if (linger_until && now >= *linger_until) {
      child.Kill();
      break;
    }
    auto wait = std::chrono::milliseconds(100);
    // Rounded up, because 0.4 ms cut down to 0 would make poll return at once and the loop spin
    // until the deadline.
    if (has_deadline) wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    int r = ::poll(fds, n, static_cast<int>(wait.count()));
    if (r < 0 && errno != EINTR) return base::Fail("poll: " + errnoText(errno));
    for (nfds_t i = 0; r > 0 && i < n; ++i) {
      // A closed pipe shows up in revents too, as POLLHUP. The read then returns 0 and the stream
      // is closed below.
      if (fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        closeFd(*owners[i]);
      }
    }
  }

  // A child can close its output and keep running, so the end of both streams does not mean that
  // it has ended. The same deadline still applies to this wait.
  if (!result.TimedOut) {
    ASSIGN_OR_RETURN(std::optional<ExitStatus> st, child.WaitUntil(deadline));
    if (st) {
      result.Status = *st;
    } else {
      result.TimedOut = true;
      child.Kill();
    }
  }
  if (result.TimedOut) {
    ASSIGN_OR_RETURN(result.Status, child.Wait());
  }
  return result;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  // One execute bit is enough: mode 0750 gives 0110 and passes, while 0644 gives 0 and fails.
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

base::Result<std::string> LookPath(const std::string& name) {
  if (name.empty()) return base::Fail("exec: no command", base::ErrorKind::NotExist);
  if (hasSlash(name)) {
    if (IsExecutableFile(name)) return name;
    return base::Fail(base::Sprintf("exec: %q: not an executable file", name), base::ErrorKind::NotExist);
  }
  const char* env = std::getenv("PATH");
  // An unset PATH acts like an empty one. It holds a single empty entry, which stands for the
  // current directory.
  std::string_view rest = env ? env : "";
  for (;;) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // The entry "/usr/bin/" has lost its slash by now and gives "/usr/bin/tool", and "/" gives
    // "/tool" without a doubled slash. For "." the bare name is kept, so the test for a leading
    // '/' below recognises the hit as relative.
    std::string candidate = dir == "." ? name : (dir == "/" ? "/" : dir + "/") + name;
    if (IsExecutableFile(candidate)) {
      if (candidate[0] == '/') return candidate;
      // A relative hit ends the search with an error, even if a later directory holds the same
      // program.
      return base::Fail(
          base::Sprintf("exec: %q: cannot run executable found relative to current directory", name),
          base::ErrorKind::NotExist);
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return base::Fail(base::Sprintf("exec: %q: executable file not found in $PATH", name),
                    base::ErrorKind::NotExist);
}

bool ParentGone() {
  // Read once and kept for the life of the process. Without the variable the value is 0 and the
  // answer is false. With "4120" in it, the answer turns true once getppid() gives another pid.
  static const long parent = [] {
    const char* v = std::getenv(kParentPidVar);
    return v != nullptr ? std::strtol(v, nullptr, 10) : 0L;
  }();
  return parent > 0 && static_cast<long>(::getppid()) != parent;
}

base::Result<std::string> SelfExecutablePath() {
#if defined(__APPLE__)
  uint32_t size = 0;
  // The first call only asks for the buffer size needed; the second one fills the buffer.
  _NSGetExecutablePath(nullptr, &size);
  std::string raw(size, '\0');
  if (_NSGetExecutablePath(raw.data(), &size) != 0) return base::Fail("own executable path: unavailable");
  raw.resize(std::strlen(raw.c_str()));
  char resolved[PATH_MAX];
  if (::realpath(raw.c_str(), resolved) == nullptr) return raw;
  return std::string(resolved);
#else
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return base::Fail("own executable path: " + errnoText(errno));
  // readlink adds no terminating zero, so the length it returns is what cuts the buffer to the
  // path.
  buf.resize(static_cast<size_t>(n));
  return buf;
#endif
}

}  // namespace platform
