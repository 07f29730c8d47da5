// Files inside a watched folder on Windows. Symbolic links and junctions
// both carry a reparse point; an element that has one is refused rather
// than followed, and only disk files (not pipes or devices) are opened.
#include <windows.h>

#include <random>
#include <utility>
#include <vector>

#include "collector/base/strfmt.hpp"
#include "collector/platform/inside.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

// The one pair of conversions (path.hpp): u8string() would throw on a name
// that is not valid UTF-16.
std::string u8(const fs::path& p) {
  return Utf8FromPath(p);
}

fs::path pathOf(std::string_view utf8) {
  return PathFromUtf8(utf8);
}

base::Error linkRefused(const fs::path& path) {
  return base::Error::New(base::Sprintf("%s：是符號連結，不跟隨", u8(path)), base::ErrorKind::Permission);
}

base::Error notRegular(const fs::path& path) {
  return base::Error::New(
      base::Sprintf("%s：不是一般檔案（FIFO、socket、裝置或資料夾），不讀也不寫", u8(path)),
      base::ErrorKind::Permission);
}

// Plain paths here, not handles: Dir is the directory that was walked to, also used for the
// temporary file, and Path is Dir joined with the last element.
struct Parent {
  fs::path Dir;
  fs::path Path;
};

base::Result<Parent> openParent(const fs::path& root, std::string_view rel, bool create) {
  std::vector<std::string_view> elements;
  for (size_t start = 0; start <= rel.size();) {
    // Windows takes both separators, so both must split: otherwise "a\..\b" would pass as one
    // element and hide its "..".
    size_t slash = rel.find_first_of("/\\", start);
    if (slash == std::string_view::npos) slash = rel.size();
    std::string_view el = rel.substr(start, slash - start);
    // A colon would bring in a drive, as in "C:", which makes path's /= drop the root, or name an
    // alternate stream, as in "a.txt:b".
    if (el == "." || el == ".." || el.find(':') != std::string_view::npos) {
      return base::Fail(base::Sprintf("%s：路徑不可含 . 或 ..", std::string(rel)));
    }
    if (!el.empty()) elements.push_back(el);
    start = slash + 1;
  }
  if (elements.empty()) return base::Fail(base::Sprintf("%s：不是檔案路徑", std::string(rel)));
  Parent out;
  out.Dir = root;
  for (size_t i = 0; i + 1 < elements.size(); ++i) {
    out.Dir /= pathOf(elements[i]);
    // Reports on the name itself rather than on a link's target, which is what makes the reparse
    // bit visible below.
    DWORD attrs = GetFileAttributesW(out.Dir.wstring().c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      DWORD err = GetLastError();
      // Only a missing directory may be created; any other failure, such as denied access, is
      // returned even when create is set.
      if (!create || (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND)) {
        return std::unexpected(PathError("open", out.Dir, static_cast<int>(err)));
      }
      // A directory that someone else made in the meantime is accepted; the attributes are then
      // fetched again so it passes the same tests as one found at first.
      if (!CreateDirectoryW(out.Dir.wstring().c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        return std::unexpected(PathError("mkdir", out.Dir, static_cast<int>(GetLastError())));
      }
      attrs = GetFileAttributesW(out.Dir.wstring().c_str());
    }
    // Tested before the directory bit: a junction carries both bits and would pass the next test.
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
      return std::unexpected(linkRefused(out.Dir));
    }
    // Catches a plain file in the middle of the path, and a second lookup that failed.
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      return std::unexpected(PathError("open", out.Dir, ERROR_DIRECTORY));
    }
  }
  out.Path = out.Dir / pathOf(elements.back());
  return out;
}

// Nothing there, or a regular file; anything else is refused.
base::Status checkRegularOrMissing(const fs::path& path) {
  DWORD attrs = GetFileAttributesW(path.wstring().c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return {};
  // The link test comes first so that a link to a directory is reported as a link, not as a
  // folder.
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return std::unexpected(linkRefused(path));
  if (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) return std::unexpected(notRegular(path));
  return {};
}

// FILETIME counts 100-nanosecond ticks from 1601. The constant is the tick count at the start of
// 1970, so a value 10000000 ticks above it gives 1000000000 nanoseconds, one second. The two
// halves are joined through ULARGE_INTEGER because FILETIME need not be aligned for a 64-bit read.
int64_t unixNanos(FILETIME ft) {
  ULARGE_INTEGER t;
  t.LowPart = ft.dwLowDateTime;
  t.HighPart = ft.dwHighDateTime;
  return (static_cast<int64_t>(t.QuadPart) - 116444736000000000LL) * 100;
}

base::Status writeHandle(HANDLE h, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    // WriteFile takes a 32-bit count, so the size is capped before the cast: 2.5 GiB goes out as
    // 1, 1 and 0.5 GiB. Uncapped, exactly 4 GiB would become 0 and the loop would make no
    // progress.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr)) {
      return std::unexpected(PathError("write", path, static_cast<int>(GetLastError())));
    }
    data.remove_prefix(written);
  }
  return {};
}

}  // namespace

// The source is left at -1, the value of INVALID_HANDLE_VALUE, so its destructor closes nothing.
RegularFile::RegularFile(RegularFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), info_(other.info_), path_(std::move(other.path_)) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  // Assigning a file to itself would otherwise close the handle and go on using it.
  if (this != &other) {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = std::exchange(other.handle_, -1);
    info_ = other.info_;
    path_ = std::move(other.path_);
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

base::Result<size_t> RegularFile::Read(char* buffer, size_t n) {
  DWORD got = 0;
  // One call reads at most 1 GiB, so a larger n can come back short before the end of the file.
  // ReadFile succeeds with 0 bytes at the end, which gives callers their stop signal.
  DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
  if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, want, &got, nullptr)) {
    return std::unexpected(PathError("read", path_, static_cast<int>(GetLastError())));
  }
  return static_cast<size_t>(got);
}

base::Result<RegularFile> OpenRegularBelow(const fs::path& root, std::string_view rel) {
  ASSIGN_OR_RETURN(Parent p, openParent(root, rel, false));
  DWORD attrs = GetFileAttributesW(p.Path.wstring().c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    return std::unexpected(PathError("open", p.Path, static_cast<int>(GetLastError())));
  }
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return std::unexpected(linkRefused(p.Path));
  if (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) return std::unexpected(notRegular(p.Path));
  // The reparse flag opens a link itself instead of its target, so the check on the handle can see
  // it. The share flags let other programs write, rename or delete the file while it is being
  // read.
  HANDLE h = CreateFileW(p.Path.wstring().c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return std::unexpected(PathError("open", p.Path, static_cast<int>(GetLastError())));
  }
  // The handle goes into the RegularFile before the checks, so the refusal below closes it through
  // the destructor.
  RegularFile file;
  file.handle_ = reinterpret_cast<intptr_t>(h);
  file.path_ = p.Path;
  BY_HANDLE_FILE_INFORMATION info;
  // What was opened is checked again: a disk file, not a directory or link.
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    return std::unexpected(notRegular(p.Path));
  }
  // The size arrives in two 32-bit halves: high 1 and low 5 make 4294967301. The high half is
  // widened before the shift, or its bits would be lost.
  file.info_.Size = (static_cast<int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  file.info_.MtimeNsec = unixNanos(info.ftLastWriteTime);
  file.info_.MtimeSec = file.info_.MtimeNsec / 1000000000;
  file.info_.IsRegular = true;
  // Permission bits are modelled from the read-only attribute alone: owner read, or owner read and
  // write.
  file.info_.Mode = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0400 : 0600;
  return file;
}

base::Result<std::string> ReadRegularBelow(const fs::path& root, std::string_view rel, int64_t max_size) {
  ASSIGN_OR_RETURN(RegularFile file, OpenRegularBelow(root, rel));
  const int64_t size = file.Info().Size;
  if (max_size >= 0 && size > max_size) {
    return base::Fail(
        base::Sprintf("%s：檔案 %d 位元組，超過上限 %d 位元組", u8(root / pathOf(rel)), size, max_size));
  }
  std::string out;
  // The size only sets the initial capacity; the loop reads to the actual end, so a file that has
  // shrunk or grown is returned as read.
  out.reserve(static_cast<size_t>(size));
  char buf[1 << 16];
  for (;;) {
    ASSIGN_OR_RETURN(size_t n, file.Read(buf, sizeof buf));
    if (n == 0) break;
    out.append(buf, n);
    // Checked after each chunk, so a growing file overshoots the limit by at most one 64 KiB
    // buffer before it fails.
    if (max_size >= 0 && static_cast<int64_t>(out.size()) > max_size) {
      return base::Fail(base::Sprintf("%s：檔案超過上限 %d 位元組", u8(root / pathOf(rel)), max_size));
    }
  }
  return out;
}

// The mode is ignored on this platform: new files get normal attributes and the directory's
// inherited access rules.
base::Status WriteBelow(const fs::path& root, std::string_view rel, std::string_view data, unsigned /*mode*/,
                        WriteBelowMode how) {
  ASSIGN_OR_RETURN(Parent p, openParent(root, rel, true));
  if (how == WriteBelowMode::CreateOnly) {
    // Gives one error for whatever stands there, be it file, folder or link. CREATE_NEW below
    // still fails if the name appears after this look.
    if (GetFileAttributesW(p.Path.wstring().c_str()) != INVALID_FILE_ATTRIBUTES) {
      return std::unexpected(PathError("open", p.Path, ERROR_FILE_EXISTS));
    }
    HANDLE h = CreateFileW(p.Path.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
      return std::unexpected(PathError("open", p.Path, static_cast<int>(GetLastError())));
    // The result is kept rather than returned at once, so that the handle is closed on success and
    // failure alike.
    auto written = writeHandle(h, data, p.Path);
    CloseHandle(h);
    return written;
  }
  // Refuses a link or folder before any temporary file is made.
  RETURN_IF_ERROR(checkRegularOrMissing(p.Path));
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  fs::path tmp;
  HANDLE h = INVALID_HANDLE_VALUE;
  // Only ERROR_FILE_EXISTS leads to a new random name; any other error ends the attempts at once,
  // since another name would not help.
  for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
    tmp = p.Dir / pathOf("." + u8(p.Path.filename()) + "." + std::to_string(rng() % 1000000000ULL) + ".tmp");
    h = CreateFileW(tmp.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                    nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
      return std::unexpected(PathError("open", tmp, static_cast<int>(GetLastError())));
    }
  }
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(PathError("open", tmp, ERROR_FILE_EXISTS));
  // Errors name the target, which the caller knows, not the temporary file.
  auto written = writeHandle(h, data, p.Path);
  // Must come before the delete and the rename: the file was opened with share mode 0, so both
  // would fail with a sharing violation while the handle is open.
  CloseHandle(h);
  if (!written) {
    DeleteFileW(tmp.wstring().c_str());
    return written;
  }
  // Replaces the name itself; a link standing there is not written through.
  if (!MoveFileExW(tmp.wstring().c_str(), p.Path.wstring().c_str(), MOVEFILE_REPLACE_EXISTING)) {
    // Saved first because DeleteFileW can overwrite the last error.
    DWORD err = GetLastError();
    DeleteFileW(tmp.wstring().c_str());
    return std::unexpected(PathError("rename", p.Path, static_cast<int>(err)));
  }
  return {};
}

base::Status RemoveRegularBelow(const fs::path& root, std::string_view rel) {
  // With create false, a missing directory on the way is an error and nothing is made.
  ASSIGN_OR_RETURN(Parent p, openParent(root, rel, false));
  DWORD attrs = GetFileAttributesW(p.Path.wstring().c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    return std::unexpected(PathError("remove", p.Path, static_cast<int>(GetLastError())));
  }
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return std::unexpected(linkRefused(p.Path));
  if (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) return std::unexpected(notRegular(p.Path));
  if (!DeleteFileW(p.Path.wstring().c_str())) {
    return std::unexpected(PathError("remove", p.Path, static_cast<int>(GetLastError())));
  }
  return {};
}

bool SameFile(const fs::path& a, const fs::path& b) {
  auto identity = [](const fs::path& p, BY_HANDLE_FILE_INFORMATION* info) {
    // Access 0 is enough to query identity, even where reading is denied.
    // FILE_FLAG_BACKUP_SEMANTICS is what allows a directory to be opened, and without the reparse
    // flag links are followed.
    HANDLE h = CreateFileW(p.wstring().c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = GetFileInformationByHandle(h, info) != 0;
    CloseHandle(h);
    return ok;
  };
  BY_HANDLE_FILE_INFORMATION ia, ib;
  if (!identity(a, &ia) || !identity(b, &ib)) return false;
  // The file index, split in two halves, is unique only within a volume, so the volume's serial
  // number must match too.
  return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
         ia.nFileIndexLow == ib.nFileIndexLow;
}

}  // namespace platform
