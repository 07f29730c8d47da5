// Files on Windows: paths are UTF-8 in std::string and wide in the API.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <random>
#include <system_error>
#include <vector>

#include "collector/base/strfmt.hpp"
#include "collector/base/strings.hpp"
#include "collector/platform/fs.hpp"
#include "collector/platform/windows_error.hpp"

namespace platform {

std::string WindowsErrorText(unsigned long err) {
  char* text = nullptr;
  // The system allocates the buffer and stores its address in `text`, hence the cast and the
  // LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 as they are, since no arguments
  // are passed for them. If there is no text for the code, `text` stays null and the result reads
  // like "error 1234".
  FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, err, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message =
      text != nullptr ? base::TrimSpace(text) : base::Sprintf("error %d", static_cast<int>(err));
  if (text != nullptr) LocalFree(text);
  return message;
}

namespace {

std::string u8(const fs::path& p) {
  return Utf8FromPath(p);
}

// A sharing violation counts as Permission along with a plain denial, so a file held open by
// another process is reported as one that cannot be accessed. Codes not listed become Other.
base::ErrorKind kindOf(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return base::ErrorKind::NotExist;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return base::ErrorKind::Exist;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return base::ErrorKind::Permission;
    default:
      return base::ErrorKind::Other;
  }
}

// Builds texts of the form "open C:\a.txt: reason". The code is passed in rather than fetched
// here, so that formatting the message cannot overwrite the thread's last error first.
base::Error winError(std::string_view op, const fs::path& path, DWORD err) {
  return base::Error::New(base::Sprintf("%s %s: %s", op, u8(path), WindowsErrorText(err)), kindOf(err));
}

base::Error codeError(std::string_view op, const fs::path& path, const std::error_code& ec) {
  return winError(op, path, static_cast<DWORD>(ec.value()));
}

// Both results count from the Unix epoch: `nanos` gets the whole time in nanoseconds, not just the
// fraction. For 1.5 s after the epoch it gets 1500000000 and the function returns 1. Flooring
// keeps times before 1970 consistent: -0.5 s gives -1, not 0.
int64_t unixSeconds(fs::file_time_type t, int64_t* nanos) {
  auto sys = fs::file_time_type::clock::to_sys(t);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count();
  *nanos = ns;
  return std::chrono::floor<std::chrono::seconds>(sys.time_since_epoch()).count();
}

// Symbolic links and junctions both carry a reparse point; neither is followed.
bool isReparsePoint(const fs::path& path) {
  // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a path that cannot be
  // queried would pass for a reparse point.
  DWORD attrs = GetFileAttributesW(path.wstring().c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Shared by Stat and Lstat. With `follow` the result describes what a link leads to, without it
// the link itself.
base::Result<FileInfo> infoOf(const fs::path& path, bool follow) {
  std::error_code ec;
  fs::file_status st = follow ? fs::status(path, ec) : fs::symlink_status(path, ec);
  if (ec) return std::unexpected(codeError(follow ? "stat" : "lstat", path, ec));
  // A missing path can also show up as a status type with `ec` clear, so it is turned into an
  // error here and callers get NotExist.
  if (st.type() == fs::file_type::not_found)
    return std::unexpected(winError("lstat", path, ERROR_FILE_NOT_FOUND));
  FileInfo info;
  // A junction need not have the symlink type, so the attribute is checked too, but only when not
  // following: with `follow` the target is described. IsDir depends on this value, so a junction
  // comes out as a link and not as a directory.
  info.IsSymlink = st.type() == fs::file_type::symlink || (!follow && isReparsePoint(path));
  info.IsDir = st.type() == fs::file_type::directory && !info.IsSymlink;
  info.IsRegular = st.type() == fs::file_type::regular;
  // Just two modes are possible: 0600 when the owner may write, 0400 when not.
  info.Mode = (st.permissions() & fs::perms::owner_write) != fs::perms::none ? 0600 : 0400;
  if (info.IsRegular) info.Size = static_cast<int64_t>(fs::file_size(path, ec));
  auto t = fs::last_write_time(path, ec);
  // An unreadable time is not a failure; the two time fields then keep their initial values.
  if (!ec) info.MtimeSec = unixSeconds(t, &info.MtimeNsec);
  return info;
}

}  // namespace

// Gives code outside this file the same error texts and kinds; `err` is a Win32 error code.
base::Error PathError(std::string_view op, const fs::path& path, int err) {
  return winError(op, path, static_cast<DWORD>(err));
}

// Read, not mapped: a mapping would keep the file from being replaced.
base::Result<FileView> ViewFile(const fs::path& path, size_t padding) {
  FileView view;
  // The view owns a full copy of the content. `padding` becomes reserved capacity behind it and
  // does not count in the size.
  ASSIGN_OR_RETURN(view.owned_, ReadFile(path, padding));
  return view;
}

base::Result<std::string> ReadRegularFile(const fs::path& path, int64_t max_size, size_t spare_capacity) {
  // Stat follows links, so a link to a regular file is accepted. The type is checked before
  // opening because reading a device could block or never end.
  ASSIGN_OR_RETURN(FileInfo info, Stat(path));
  if (!info.IsRegular) {
    return base::Fail(base::Sprintf("%s：不是一般檔案（裝置或資料夾），不讀", Utf8FromPath(path)),
                      base::ErrorKind::Permission);
  }
  if (info.Size > max_size) {
    return base::Fail(base::Sprintf("%s：檔案超過上限 %d 位元組，不讀", Utf8FromPath(path), max_size));
  }
  ASSIGN_OR_RETURN(std::string out, ReadFile(path, spare_capacity));
  // The file may have grown between Stat and the read, so the limit is checked again on what was
  // really read. The limit is inclusive: with a `max_size` of 10, 10 bytes pass and 11 fail.
  if (static_cast<int64_t>(out.size()) > max_size) {
    return base::Fail(base::Sprintf("%s：檔案超過上限 %d 位元組，不讀", Utf8FromPath(path), max_size));
  }
  return out;
}

base::Result<std::string> ReadFile(const fs::path& path, size_t spare_capacity) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(winError("open", path, GetLastError()));
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  std::string out;
  // The size is only a hint to avoid regrowing the string; if it cannot be had, 0 is used and
  // reading still works. The spare capacity lets the caller append without a new allocation: 100
  // bytes with 64 spare reserve 164.
  out.reserve((ec ? 0 : static_cast<size_t>(size)) + spare_capacity);
  // The last, short read sets the stream's fail bit but still delivers bytes, which is why the
  // loop also looks at gcount. A file of 70000 bytes gives 65536, then 4464 with the stream
  // failed, then 0, which ends the loop.
  char buf[1 << 16];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) out.append(buf, static_cast<size_t>(in.gcount()));
  // End of file sets the eof and fail bits as a matter of course; only the bad bit means a real
  // read error.
  if (in.bad()) return std::unexpected(winError("read", path, GetLastError()));
  return out;
}

// Overwrites in place, so a failure midway leaves a partly written file; WriteFileAtomic is the
// choice where readers must not see that.
base::Status WriteFile(const fs::path& path, std::string_view data, unsigned /*mode*/) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(winError("open", path, GetLastError()));
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closing flushes the buffered rest, so the stream is tested after it; a full disk may show up
  // only here.
  out.close();
  if (!out) return std::unexpected(winError("write", path, GetLastError()));
  return {};
}

// Windows has no owner-only mode bits: the user's profile folders are private
// already, so `mode` is not applied here.
base::Status WriteFileAtomic(const fs::path& path, std::string_view data, unsigned /*mode*/,
                             std::string_view temp_prefix) {
  fs::path dir = path.parent_path();
  // A bare file name has an empty parent. The temporary file must sit in the target's own folder,
  // because the final move does not copy between volumes.
  if (dir.empty()) dir = ".";
  RETURN_IF_ERROR(MkdirAll(dir));
  // One generator per thread, so no lock is needed.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  fs::path tmp;
  HANDLE h = INVALID_HANDLE_VALUE;
  // Only a name collision is retried, up to 100 times; other errors end the call at once.
  // CREATE_NEW makes the check and the creation one step, so two writers cannot get the same
  // temporary file.
  for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
    tmp = dir / PathFromUtf8(std::string(temp_prefix) + std::to_string(rng() % 10000000000ULL) + ".tmp");
    h = CreateFileW(tmp.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                    nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
      return std::unexpected(winError("open", tmp, GetLastError()));
    }
  }
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(winError("open", tmp, ERROR_FILE_EXISTS));
  // Closes before deleting, because the file was opened with no sharing and could not be deleted
  // while open. `h` is captured by reference, so after the normal close below it is seen as
  // invalid and not closed twice.
  auto discard = [&](base::Error e) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    DeleteFileW(tmp.wstring().c_str());
    return std::unexpected(std::move(e));
  };
  while (!data.empty()) {
    // The API takes a 32-bit length, so large data goes in pieces of at most 1 GiB: 2.5 GiB takes
    // 1, 1 and 0.5. Advancing by `written` also covers short writes. Empty data skips the loop and
    // yields an empty file.
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr))
      return discard(winError("write", tmp, GetLastError()));
    data.remove_prefix(written);
  }
  // The content must reach the disk before the rename, or a crash could leave the final name on
  // incomplete data.
  if (!FlushFileBuffers(h)) return discard(winError("sync", tmp, GetLastError()));
  // The open handle shares nothing, so the move would fail while it exists.
  CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
  if (!MoveFileExW(tmp.wstring().c_str(), path.wstring().c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return discard(winError("rename", tmp, GetLastError()));  // the temporary file goes too
  }
  return {};
}

base::Status MkdirAll(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(codeError("mkdir", path, ec));
  // Catches a path that exists but is no directory, in case the call above reported no error for
  // it. An existing directory is a success.
  if (!fs::is_directory(path, ec)) return std::unexpected(winError("mkdir", path, ERROR_DIRECTORY));
  return {};
}

// A missing file is an error of kind NotExist, not a success. Directories are not removed.
base::Status RemoveFile(const fs::path& path) {
  if (!DeleteFileW(path.wstring().c_str())) return std::unexpected(winError("remove", path, GetLastError()));
  return {};
}

base::Status TouchFile(const fs::path& path) {
  // OPEN_ALWAYS creates an empty file if there is none and leaves existing content alone. Full
  // sharing lets this work beside others who have the file open.
  HANDLE h = CreateFileW(path.wstring().c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(winError("open", path, GetLastError()));
  CloseHandle(h);
  return {};
}

base::Result<FileInfo> Lstat(const fs::path& path) {
  return infoOf(path, false);
}
base::Result<FileInfo> Stat(const fs::path& path) {
  return infoOf(path, true);
}

// Errors count as "no", and links are followed, so a link whose target is gone does not exist
// here.
bool Exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

base::Result<fs::path> Absolute(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return std::unexpected(codeError("abs", path, ec));
  // Purely textual: "." and ".." are folded without looking at the disk, so the path need not
  // exist. "C:\a\b\.." becomes "C:\a\", and the next line drops the trailing separator to give
  // "C:\a". A root such as "C:\" keeps its separator, since "C:" means something else.
  fs::path clean = abs.lexically_normal();
  if (clean.has_filename() == false && clean != clean.root_path()) clean = clean.parent_path();
  return clean;
}

base::Result<fs::path> ResolveDir(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) {
    // Some file systems (cloud drives, some network shares) give no final
    // path; a directory they show is still the user's folder.
    std::error_code is_dir_ec;
    if (!fs::is_directory(path, is_dir_ec)) return std::unexpected(codeError("realpath", path, ec));
    ASSIGN_OR_RETURN(resolved, Absolute(path));
  }
  // `canonical` also succeeds for plain files, so the type is still checked.
  if (!fs::is_directory(resolved, ec)) return std::unexpected(winError("open", path, ERROR_DIRECTORY));
  return resolved;
}

base::Result<fs::path> HomeDir() {
  // An empty variable is treated like a missing one. The folder itself is not checked.
  if (const wchar_t* profile = _wgetenv(L"USERPROFILE"); profile != nullptr && *profile != L'\0') {
    return fs::path(profile);
  }
  return base::Fail("%USERPROFILE% is not defined");
}

namespace {

// One such object serves a whole walk and is overwritten between callbacks, so a visitor must copy
// names or paths it wants to keep. Info queries the disk only when asked, and for a failed entry
// returns the stored error.
class WinWalkEntry : public WalkEntry {
 public:
  const std::string& Name() const override { return BaseName; }
  const std::string& RelPath() const override { return Rel; }
  bool IsDir() const override { return Directory; }
  base::Result<FileInfo> Info() const override {
    if (Failed) return std::unexpected(*Failed);
    return infoOf(Full, false);
  }
  const base::Error* Failure() const override { return Failed ? &*Failed : nullptr; }

  std::string BaseName;
  std::string Rel;
  fs::path Full;
  bool Directory = false;
  std::optional<base::Error> Failed;
};

using Visit = std::function<base::Result<WalkAction>(const WalkEntry&)>;

// Reports the entry as one that could not be read; the walk goes on unless
// the callback fails.
base::Status reportFailure(WinWalkEntry& entry, bool is_dir, base::Error error, const Visit& visit) {
  entry.Directory = is_dir;
  entry.Failed = std::move(error);
  auto action = visit(entry);
  // The entry is reused, so a failure left in place would make the next item look unreadable too.
  entry.Failed.reset();
  if (!action) return std::unexpected(action.error());
  return {};
}

// Lists `dir` (the entry last visited) and walks what it holds. A directory
// below the root that cannot be listed (wholly) is reported once more with
// its failure and the walk goes on; only the root's failure stops it.
base::Status walkDir(const fs::path& dir, bool is_root, WinWalkEntry& entry, const Visit& visit) {
  std::error_code ec;
  // Names in UTF-8 byte order, as on POSIX (UTF-16 order differs past U+E000).
  std::vector<std::pair<std::string, fs::directory_entry>> items;
  // The whole listing is collected before anything is visited, so it can be sorted. `ec` is shared
  // by opening and advancing: an error at either point ends the loop, and the partial list is
  // dropped unvisited.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    items.emplace_back(u8(it->path().filename()), *it);
  }
  if (ec) {
    base::Error error = codeError("open", dir, ec);
    if (is_root) return std::unexpected(error);
    return reportFailure(entry, true, std::move(error), visit);
  }
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::string base_rel = entry.Rel;
  const std::string dir_name = entry.BaseName;
  for (auto& [name, item] : items) {
    entry.BaseName = std::move(name);
    // The root's relative path is empty, so its children get "a" and not "/a"; one level down it
    // is "a/b", with forward slashes.
    entry.Rel = base_rel.empty() ? entry.BaseName : base_rel + "/" + entry.BaseName;
    entry.Full = item.path();
    // Links and junctions are reported as they are, never entered.
    auto st = item.symlink_status(ec);
    // One unreadable item does not end the listing: it is reported and the next sibling follows.
    if (ec) {
      RETURN_IF_ERROR(reportFailure(entry, false, codeError("lstat", item.path(), ec), visit));
      continue;
    }
    entry.Directory = st.type() == fs::file_type::directory && !isReparsePoint(item.path());
    // A directory is visited before its content, so the callback can prune it with SkipDir. For
    // other entries SkipDir has no effect, and an error from the callback ends the whole walk.
    ASSIGN_OR_RETURN(WalkAction action, visit(entry));
    if (entry.Directory && action != WalkAction::SkipDir)
      RETURN_IF_ERROR(walkDir(item.path(), false, entry, visit));
  }
  entry.Rel = base_rel;
  entry.BaseName = dir_name;
  entry.Full = dir;
  return {};
}

}  // namespace

base::Status Walk(const fs::path& root,
                  const std::function<base::Result<WalkAction>(const WalkEntry&)>& visit) {
  // Lstat, so a root that is a link is visited but not entered. If it fails, the error is returned
  // and the callback is not called at all.
  ASSIGN_OR_RETURN(FileInfo info, Lstat(root));
  WinWalkEntry entry;
  entry.BaseName = u8(root.filename());
  entry.Full = root;
  entry.Directory = info.IsDir;
  ASSIGN_OR_RETURN(WalkAction action, visit(entry));
  if (!entry.Directory || action == WalkAction::SkipDir) return {};
  return walkDir(root, true, entry, visit);
}

}  // namespace platform
