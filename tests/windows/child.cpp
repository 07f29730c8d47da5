// The child program of the Windows process tests. Its first argument picks
// what it does; everything it prints is UTF-8.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "collector/platform/durable.hpp"
#include "collector/platform/path.hpp"
#include "collector/platform/process.hpp"

namespace {

std::string utf8(const wchar_t* w) {
  return platform::Utf8FromPath(std::filesystem::path(w));
}

void out(const std::string& s) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), s.data(), static_cast<DWORD>(s.size()), &written, nullptr);
}

// Starts this program again with `args`, handing it our standard output so
// that it keeps the parent's pipe open; returns its process id.
DWORD startInheriting(const std::wstring& args) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring cmd = L"win_child " + args;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(self, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 0;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(utf8(wargv[i]));
  if (args.empty()) return 100;
  const std::string& mode = args[0];

  if (mode == "args") {
    for (size_t i = 1; i < args.size(); ++i) out("[" + args[i] + "]\n");
  } else if (mode == "cwd") {
    wchar_t dir[4096];
    GetCurrentDirectoryW(4096, dir);
    out(utf8(dir) + "\n");
  } else if (mode == "console") {
    out(GetConsoleWindow() == nullptr ? "no window\n" : "window\n");
  } else if (mode == "cat") {
    char buf[65536];
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &got, nullptr) && got > 0) {
      out(std::string(buf, got));
    }
  } else if (mode == "streams") {
    out("to stdout\n");
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), "to stderr\n", 10, &written, nullptr);
  } else if (mode == "exit" && args.size() == 2) {
    return std::stoi(args[1]);
  } else if (mode == "sleep" && args.size() == 2) {
    Sleep(static_cast<DWORD>(std::stoul(args[1])));
  } else if (mode == "grandchild" && args.size() == 2) {
    // A grandchild that holds our output pipe and outlives us.
    DWORD pid = startInheriting(L"sleep " + std::wstring(args[1].begin(), args[1].end()));
    out(std::to_string(pid) + "\n");
  } else if (mode == "parent") {
    // Starts a long grandchild that must die with us, prints its pid and
    // waits to be killed.
    platform::ProcessOptions o;
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    o.Program = utf8(self);
    o.Args = {"sleep", "60000"};
    o.KillWithParent = true;
    auto child = platform::Child::Start(o);
    if (!child) return 101;
    out(std::to_string(child->Pid()) + "\n");
    Sleep(60000);
  } else if (mode == "detached-run" && args.size() >= 2) {
    // As the tray does it: a parent without a console starts a child.
    FreeConsole();
    platform::ProcessOptions o;
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    o.Program = utf8(self);
    o.Args.assign(args.begin() + 1, args.end());
    o.Timeout = std::chrono::seconds(20);
    auto r = platform::RunProcess(o);
    if (!r) return 102;
    out(r->Output);
    return r->Status.Code;
  } else if (mode == "lock" && args.size() == 2) {
    // Holds the lock until killed.
    auto lock = platform::FileLock::TryAcquire(platform::PathFromUtf8(args[1]));
    if (!lock || !*lock) return 103;
    out("locked\n");
    Sleep(60000);
  } else if (mode == "env" && args.size() == 2) {
    const wchar_t* v = _wgetenv(platform::PathFromUtf8(args[1]).c_str());
    out(v == nullptr ? "(unset)\n" : utf8(v) + "\n");
  } else {
    return 100;
  }
  return 0;
}
