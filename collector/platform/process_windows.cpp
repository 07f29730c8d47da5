/*
 * Starts a child process with its standard streams on pipes, collects its output and exit code,
 * and looks up programs on PATH. RunProcess drives the whole path: Start builds pipes, command
 * line and job, one thread per pipe drains output through Read, WaitUntil watches the deadline,
 * and the readers are joined before the final Wait. The process state sits in Child::Impl, which
 * the stdin writer thread also touches through its stop flag. Text is UTF-8 outside and is
 * converted to UTF-16 at the system calls that take strings.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "collector/base/strfmt.hpp"
#include "collector/platform/process.hpp"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

std::wstring widen(const std::string& s) {
  // A zero length is an error to MultiByteToWideChar, so the empty string is answered here. The
  // first call below only measures; as the length is passed explicitly, no terminator is counted
  // or written.
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Takes the code as an argument because calls made in between, CloseHandle among them, may replace
// the thread's last error. A code without a system message becomes "error N".
std::string winErrorText(DWORD err) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      err, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n ? std::wstring(buf, n) : L"error " + std::to_wstring(err);
  if (buf) LocalFree(buf);
  // System messages usually end in a full stop and a line break; both go, so that the text can
  // stand inside a longer message.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L'.'))
    text.pop_back();
  return narrow(text);
}

base::ErrorKind kindOf(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DIRECTORY:
      return base::ErrorKind::NotExist;
    case ERROR_ACCESS_DENIED:
      return base::ErrorKind::Permission;
    default:
      return base::ErrorKind::Other;
  }
}

// Clears the variable after closing, so a second call on it does nothing. Both empty values are
// checked because CreateFileW reports failure as INVALID_HANDLE_VALUE, not null.
void closeHandle(HANDLE& h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  h = nullptr;
}

// Quotes one argument so that the child's C runtime reads it back unchanged.
void appendQuoted(std::wstring& cmd, const std::wstring& arg) {
  // An empty argument must go on to the quoting below and become "", or it would vanish from the
  // child's argument list.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  // Backslashes are special only in front of a quote, so each run is counted first and written
  // once the next character is known. For example, a"b becomes "a\"b", while a b\c keeps its
  // single backslash.
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      cmd.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      // Doubles the run and adds one backslash for the quote itself: one backslash and a quote
      // become three backslashes and a quote.
      cmd.append(backslashes * 2 + 1, L'\\');
      cmd += L'"';
    } else {
      cmd.append(backslashes, L'\\');
      cmd += arg[i];
    }
  }
  cmd += L'"';
}

// An environment variable as UTF-8: getenv would give the ANSI code page,
// where a PATH entry such as C:\Users\陳小明\bin does not survive.
std::optional<std::string> envUtf8(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  if (value == nullptr) return std::nullopt;
  return narrow(value);
}

// The colon counts too, so a drive-relative name such as C:tool is taken as a path and not
// searched for on PATH.
bool hasSeparator(const std::string& s) {
  return s.find_first_of("\\/:") != std::string::npos;
}

// Accepts a drive with a separator (C:\x, C:/x) and a double separator (\\server\share). C:x and
// \x are not absolute, as they still depend on the current directory or drive.
bool isAbsolute(const std::string& p) {
  return (p.size() >= 3 && p[1] == ':' && (p[2] == '\\' || p[2] == '/')) ||
         (p.size() >= 2 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/'));
}

// Keeps the list's order, which decides the winner when several files match. Entries are
// lower-cased, given a dot if they lack one, and dropped when empty: ".COM;EXE;;" gives .com and
// .exe.
std::vector<std::string> pathExts() {
  std::string list = envUtf8(L"PATHEXT").value_or("");
  if (list.empty()) list = ".com;.exe;.bat;.cmd";
  std::vector<std::string> exts;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    std::string e = list.substr(start, end - start);
    for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!e.empty()) exts.push_back(e[0] == '.' ? e : "." + e);
    start = end + 1;
  }
  return exts;
}

std::string lowerExt(const std::string& p) {
  size_t slash = p.find_last_of("\\/");
  size_t dot = p.rfind('.');
  // A dot before the last separator belongs to a directory: C:\v1.2\tool has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string e = p.substr(dot);
  for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

// The file itself when its extension is executable, else the first of
// file + each PATHEXT extension that exists.
std::optional<std::string> findWithExt(const std::string& file, const std::vector<std::string>& exts) {
  std::string ext = lowerExt(file);
  if (!ext.empty() && std::find(exts.begin(), exts.end(), ext) != exts.end() && IsExecutableFile(file))
    return file;
  // A name with an unlisted extension gets here as well: tool.v2 is tried as tool.v2.com,
  // tool.v2.exe and so on.
  for (const std::string& e : exts) {
    if (IsExecutableFile(file + e)) return file + e;
  }
  return std::nullopt;
}

}  // namespace

// Owns the handles of one started child. ErrRead stays null when stderr shares the stdout pipe,
// and Job is null when no job could be made or assigned. StdinWriter holds a pointer to
// StopWriting, so the thread has to be joined before this object goes.
struct Child::Impl {
  HANDLE Process = nullptr;
  HANDLE Job = nullptr;
  HANDLE OutRead = nullptr;
  HANDLE ErrRead = nullptr;
  DWORD Pid = 0;
  std::thread StdinWriter;
  std::atomic<bool> StopWriting{false};

  // Guards Waited and Status and the joining of StdinWriter, so that two waits cannot both join
  // the thread.
  std::mutex Mu;
  bool Waited = false;
  ExitStatus Status;

  ~Impl() {
    closeHandle(OutRead);
    closeHandle(ErrRead);
    closeHandle(Process);
    closeHandle(Job);
  }

  void Kill() {
    StopWriting = true;
    // Closing the Job would also kill it (KILL_ON_JOB_CLOSE); terminating
    // it ends the child and everything it started, now.
    if (Job) TerminateJobObject(Job, 1);
  }

  // Call only after the process has ended: a running one would yield STILL_ACTIVE (259), which
  // would then be kept as its exit code. Later calls return the stored status.
  base::Result<ExitStatus> Collect() {
    std::lock_guard lock(Mu);
    if (!Waited) {
      DWORD code = 0;
      if (!GetExitCodeProcess(Process, &code)) return base::Fail("wait: " + winErrorText(GetLastError()));
      Status.Code = static_cast<int>(code);
      Waited = true;
    }
    if (StdinWriter.joinable()) StdinWriter.join();
    return Status;
  }
};

// Gives RunProcess, a free function, the Impl behind a Child; it needs it to see whether there is
// a separate stderr pipe.
struct ChildAccess {
  static Child::Impl& impl(Child& c) { return *c.impl_; }
};

namespace {

// Runs on its own thread, because a write to a full pipe blocks until the child reads. It has its
// own copy of the data and owns the handle.
void writeStdin(HANDLE h, std::string data, std::atomic<bool>* stop) {
  size_t off = 0;
  while (off < data.size() && !*stop) {
    // Pieces of at most 1 MiB let the stop flag be checked between writes: 2.5 MiB goes out as 1,
    // 1 and 0.5 MiB.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1 << 20));
    DWORD written = 0;
    if (!WriteFile(h, data.data() + off, chunk, &written, nullptr)) break;  // the child closed its end
    off += written;
  }
  // Closing the write end is what tells the child that its input is over.
  CloseHandle(h);
}

}  // namespace

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child held so far is ended and collected first; otherwise its Impl would be destroyed
    // with a writer thread possibly still joinable.
    if (impl_) {
      impl_->Kill();
      std::ignore = Wait();
    }
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Child::~Child() {
  // A moved-from Child has no Impl and nothing to end.
  if (!impl_) return;
  impl_->Kill();
  std::ignore = Wait();
}

base::Result<Child> Child::Start(const ProcessOptions& options) {
  std::string path = options.Program;
  if (path.empty()) return base::Fail("exec: no program given", base::ErrorKind::NotExist);
  if (!hasSeparator(path)) {
    ASSIGN_OR_RETURN(path, LookPath(path));
  } else if (!options.Dir.empty() && !isAbsolute(path)) {
    // Resolves the program against the child's directory, not the parent's: with Dir C:\work,
    // bin\tool.exe becomes C:\work\bin\tool.exe.
    path = options.Dir + "\\" + path;
  }

  // Pipes are created with both ends inheritable; the parent's end then has the flag removed. If
  // the child inherited the write end of its own stdin, it would never see end of input.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr, err_read = nullptr,
         err_write = nullptr;
  auto closeAll = [&] {
    for (HANDLE* h : {&in_read, &in_write, &out_read, &out_write, &err_read, &err_write}) closeHandle(*h);
  };
  bool ok = true;
  if (options.StdinData) {
    ok = CreatePipe(&in_read, &in_write, &inherit, 0) &&
         SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
  } else {
    in_read = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                          0, nullptr);
    ok = in_read != INVALID_HANDLE_VALUE;
  }
  // The ok && chain stops at the first failure, so GetLastError below still belongs to the call
  // that failed.
  ok = ok && CreatePipe(&out_read, &out_write, &inherit, 0) &&
       SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  if (ok && options.Output == OutputMode::Separate) {
    ok = CreatePipe(&err_read, &err_write, &inherit, 0) &&
         SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  }
  if (!ok) {
    DWORD err = GetLastError();
    closeAll();
    return base::Fail("pipe: " + winErrorText(err));
  }
  HANDLE child_err = options.Output == OutputMode::Separate ? err_write : out_write;

  // Hand the child exactly its three handles, not every inheritable handle
  // that another thread may have open at this moment.
  HANDLE handles[3] = {in_read, out_write, child_err};
  // With merged output the third slot repeats out_write, so only the first two handles are passed.
  DWORD handle_count = child_err == out_write ? 2 : 3;
  SIZE_T attr_size = 0;
  // This call is expected to fail: it only reports the buffer size needed for one attribute.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size);
  // The list keeps a pointer to the handles array, not a copy, so the array must live until
  // CreateProcessW has returned.
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                            handle_count * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = in_read;
  si.StartupInfo.hStdOutput = out_write;
  si.StartupInfo.hStdError = child_err;
  si.lpAttributeList = attrs;

  std::wstring cmd;
  // The child sees the name as the caller gave it as its first argument, while the resolved path
  // decides which file runs.
  appendQuoted(cmd, widen(options.Program));
  for (const std::string& a : options.Args) {
    cmd += L' ';
    appendQuoted(cmd, widen(a));
  }
  std::wstring wpath = widen(path);
  std::wstring wdir = widen(options.Dir);

  PROCESS_INFORMATION pi{};
  // The child starts suspended so that it is in the job before it runs any code; a process it
  // started earlier would escape the job.
  DWORD flags =
      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED;
  // CreateProcessW may write into the command line, hence the mutable cmd.data(). The null
  // environment means the child gets the parent's.
  BOOL created = CreateProcessW(wpath.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, nullptr,
                                wdir.empty() ? nullptr : wdir.c_str(), &si.StartupInfo, &pi);
  DWORD create_err = created ? 0 : GetLastError();
  DeleteProcThreadAttributeList(attrs);
  // The parent must drop its copies of the child's ends. A remaining out_write would keep the
  // readers from ever seeing end of file, and a remaining in_read would keep writeStdin from
  // noticing that the child is gone.
  closeHandle(in_read);
  closeHandle(out_write);
  closeHandle(err_write);
  if (!created) {
    closeHandle(in_write);
    closeHandle(out_read);
    closeHandle(err_read);
    return base::Fail(base::Sprintf("fork/exec %s: %s", path, winErrorText(create_err)), kindOf(create_err));
  }

  auto impl = std::make_unique<Impl>();
  impl->Process = pi.hProcess;
  impl->Pid = pi.dwProcessId;
  impl->OutRead = out_read;
  impl->ErrRead = err_read;
  // A job holds the child and everything it starts, so one kill ends them all.
  impl->Job = CreateJobObjectW(nullptr, nullptr);
  if (impl->Job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(impl->Job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    // A null Job is how Child::Kill knows that it has to terminate the process directly.
    if (!AssignProcessToJobObject(impl->Job, pi.hProcess)) closeHandle(impl->Job);
  }
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  if (options.StdinData) {
    // The thread takes over in_write and closes it when done.
    impl->StdinWriter = std::thread(writeStdin, in_write, *options.StdinData, &impl->StopWriting);
  }
  return Child(std::move(impl));
}

base::Result<size_t> Child::Read(Stream stream, std::span<char> buf) {
  HANDLE h = stream == Stream::Stdout ? impl_->OutRead : impl_->ErrRead;
  // Without a separate stderr pipe its stream reads as already ended.
  if (h == nullptr) return size_t{0};
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), 1 << 30));
  if (!ReadFile(h, buf.data(), want, &got, nullptr)) {
    DWORD err = GetLastError();
    // A broken pipe means that all write ends are closed, the normal end of output. The aborted
    // case comes from RunProcess cancelling a stuck read; both are reported as 0 bytes.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_OPERATION_ABORTED) return size_t{0};
    return base::Fail("read: " + winErrorText(err));
  }
  return static_cast<size_t>(got);
}

base::Result<ExitStatus> Child::Wait() {
  WaitForSingleObject(impl_->Process, INFINITE);
  return impl_->Collect();
}

base::Result<std::optional<ExitStatus>> Child::WaitUntil(Clock::time_point deadline) {
  auto now = Clock::now();
  DWORD ms = 0;
  if (deadline == Clock::time_point::max()) {
    ms = INFINITE;
  } else if (deadline > now) {
    // Rounds up, so that 0.4 ms left waits 1 ms instead of returning before the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    // INFINITE is the largest DWORD, so a long finite wait is capped one below it, at about 49.7
    // days, and does not become endless.
    ms = static_cast<DWORD>(std::min<long long>(left, INFINITE - 1));
  }
  if (WaitForSingleObject(impl_->Process, ms) == WAIT_TIMEOUT) return std::optional<ExitStatus>();
  ASSIGN_OR_RETURN(ExitStatus st, impl_->Collect());
  return st;
}

void Child::Kill() {
  impl_->Kill();
  // Without a job (assignment refused) a kill reaches the child only.
  if (!impl_->Job) TerminateProcess(impl_->Process, 1);
}

long Child::Pid() const {
  return static_cast<long>(impl_->Pid);
}

base::Result<RunResult> RunProcess(const ProcessOptions& options) {
  ASSIGN_OR_RETURN(Child child, Child::Start(options));
  Child::Impl& impl = ChildAccess::impl(child);

  // Anonymous pipes cannot be polled here: one reader thread per pipe.
  RunResult result;
  std::mutex mu;
  std::condition_variable cv;
  int readers_left = 0;
  std::vector<DWORD> reader_ids;
  std::vector<std::thread> readers;
  // The reservation keeps the addresses of the elements fixed: each reader writes its thread id
  // through a pointer into reader_ids, which a reallocation would leave dangling.
  readers.reserve(2);
  reader_ids.reserve(2);
  auto startReader = [&](Child::Stream stream, std::string* sink) {
    ++readers_left;
    reader_ids.push_back(0);
    DWORD* id_slot = &reader_ids.back();
    readers.emplace_back([&, stream, sink, id_slot] {
      {
        std::lock_guard lock(mu);
        *id_slot = GetCurrentThreadId();
      }
      char buf[16384];
      std::string local;
      for (;;) {
        auto n = child.Read(stream, buf);
        if (!n || *n == 0) break;
        local.append(buf, *n);
      }
      std::lock_guard lock(mu);
      *sink = std::move(local);
      --readers_left;
      cv.notify_all();
    });
  };
  startReader(Child::Stream::Stdout, &result.Output);
  if (impl.ErrRead) startReader(Child::Stream::Stderr, &result.ErrorOutput);

  const bool has_deadline = options.Timeout.count() > 0;
  // A zero or negative Timeout means no limit; WaitUntil turns the maximum time point into an
  // endless wait.
  const auto deadline = has_deadline ? Clock::now() + options.Timeout : Clock::time_point::max();
  auto ended = child.WaitUntil(deadline);
  if (!ended || !*ended) {
    // An empty status inside a successful result means the deadline passed. A failed wait also
    // kills the child but is not reported as a timeout.
    result.TimedOut = ended.has_value();
    child.Kill();
  }
  {
    // A helper the child left behind may keep a pipe open; give it a
    // moment, then end the job and unblock the readers.
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(1), [&] { return readers_left == 0; })) {
      std::vector<DWORD> ids = reader_ids;
      // The readers need this mutex to store their output and finish, so it is released before
      // they are woken and joined.
      lock.unlock();
      child.Kill();
      for (DWORD id : ids) {
        // An id of 0 means the reader has not recorded its id yet. THREAD_TERMINATE is the access
        // right CancelSynchronousIo asks for; the thread itself is not terminated.
        HANDLE t = id ? OpenThread(THREAD_TERMINATE, FALSE, id) : nullptr;
        if (t) {
          CancelSynchronousIo(t);
          CloseHandle(t);
        }
      }
    }
  }
  for (std::thread& t : readers) t.join();
  // Returned only after the joins, since the readers use local variables of this function.
  if (!ended) return base::Fail(ended.error());
  ASSIGN_OR_RETURN(result.Status, child.Wait());
  return result;
}

bool IsExecutableFile(const std::string& path) {
  DWORD attrs = GetFileAttributesW(widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

base::Result<std::string> LookPath(const std::string& name) {
  if (name.empty()) return base::Fail("exec: no command", base::ErrorKind::NotExist);
  std::vector<std::string> exts = pathExts();
  // A name with a separator is checked where it points, with extensions added, and PATH is not
  // consulted.
  if (hasSeparator(name)) {
    if (auto hit = findWithExt(name, exts)) return *hit;
    return base::Fail(base::Sprintf("exec: %q: file does not exist", name), base::ErrorKind::NotExist);
  }
  std::string list = envUtf8(L"PATH").value_or("");
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    std::string dir = list.substr(start, end - start);
    // PATH entries may be quoted: "C:\My Tools" is searched as C:\My Tools.
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    if (!dir.empty()) {
      if (auto hit = findWithExt(dir + "\\" + name, exts)) {
        // A match through a relative PATH entry ends the search with an error; later entries are
        // not tried.
        if (isAbsolute(*hit)) return *hit;
        return base::Fail(
            base::Sprintf("exec: %q: cannot run executable found relative to current directory", name),
            base::ErrorKind::NotExist);
      }
    }
    start = end + 1;
  }
  return base::Fail(base::Sprintf("exec: %q: executable file not found in %%PATH%%", name),
                    base::ErrorKind::NotExist);
}

// The job object ends a child with its parent; nothing to watch here.
bool ParentGone() {
  return false;
}

base::Result<std::string> SelfExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return base::Fail("own executable path: " + winErrorText(GetLastError()));
    // A result that does not fit is cut and reported as the full buffer size, so only a smaller n
    // is a complete path. Otherwise the buffer doubles, 260 to 520 and on, and the call is
    // repeated.
    if (n < buf.size()) {
      buf.resize(n);
      return narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace platform
