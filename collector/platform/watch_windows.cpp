// ReadDirectoryChangesW: one overlapped read per tree (it watches the
// subtree itself), re-armed after every batch.
#include <windows.h>

#include <algorithm>
#include <map>

#include "collector/base/strfmt.hpp"
#include "collector/platform/fs.hpp"
#include "collector/platform/watch.hpp"

namespace platform {
namespace {

constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE |
                          FILE_NOTIFY_CHANGE_ATTRIBUTES;

// FileName in a notification has no terminating null, so the length is passed along, counted in
// wide characters.
std::string utf8Of(const wchar_t* text, size_t length) {
  return SlashedUtf8FromPath(fs::path(std::wstring(text, length)));
}

// Runs without a thread or lock of its own: reads complete in the background and are collected
// inside Wait. Watch, Unwatch and Wait all touch trees_ unguarded, so calls must not overlap.
class DirectoryChangesWatcher : public Watcher {
 public:
  ~DirectoryChangesWatcher() override {
    std::vector<int> ids;
    for (const auto& [id, tree] : trees_) ids.push_back(id);
    for (int id : ids) Unwatch(id);
  }

  base::Result<int> Watch(const fs::path& root, std::function<bool(std::string_view)> skip_dir) override {
    // Shares report only what this machine's redirector sees.
    const std::wstring wide = root.wstring();
    if (wide.starts_with(L"\\\\") && !wide.starts_with(L"\\\\?\\")) {
      return base::Fail(base::Sprintf("%s: network folder, changes are not notified", Utf8FromPath(root)));
    }
    std::wstring drive = root.root_path().wstring();
    if (!drive.empty() && GetDriveTypeW(drive.c_str()) == DRIVE_REMOTE) {
      return base::Fail(base::Sprintf("%s: network folder, changes are not notified", Utf8FromPath(root)));
    }
    // Wait hands one event per tree to WaitForMultipleObjects, which takes at most
    // MAXIMUM_WAIT_OBJECTS handles.
    if (trees_.size() >= MAXIMUM_WAIT_OBJECTS) return base::Fail("too many watched folders");
    auto tree = std::make_unique<Tree>();
    tree->SkipDir = std::move(skip_dir);
    tree->Dir =
        CreateFileW(wide.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (tree->Dir == INVALID_HANDLE_VALUE) {
      return base::Fail(
          base::Sprintf("watch %s: error %d", Utf8FromPath(root), static_cast<int>(GetLastError())));
    }
    tree->Overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!arm(*tree)) {
      DWORD err = GetLastError();
      CloseHandle(tree->Overlapped.hEvent);
      CloseHandle(tree->Dir);
      return base::Fail(base::Sprintf("watch %s: error %d", Utf8FromPath(root), static_cast<int>(err)));
    }
    const int id = next_tree_++;
    trees_[id] = std::move(tree);
    return id;
  }

  void Unwatch(int id) override {
    auto it = trees_.find(id);
    if (it == trees_.end()) return;
    Tree& tree = *it->second;
    CancelIoEx(tree.Dir, &tree.Overlapped);
    DWORD ignored = 0;
    // Cancelling just asks. The kernel may still write to Buffer and Overlapped until the read has
    // ended, so this waits for it before the handles are closed and the Tree is freed.
    GetOverlappedResult(tree.Dir, &tree.Overlapped, &ignored, TRUE);
    CloseHandle(tree.Overlapped.hEvent);
    CloseHandle(tree.Dir);
    trees_.erase(it);
  }

  std::vector<WatchChange> Wait(std::chrono::milliseconds timeout) override {
    std::vector<WatchChange> out;
    if (trees_.empty()) {
      // WaitForMultipleObjects rejects an empty list, so the timeout is slept out here. The clamp
      // to 0 matters in both places: -1 as a DWORD would be INFINITE.
      Sleep(static_cast<DWORD>(std::max<int64_t>(0, timeout.count())));
      return out;
    }
    std::vector<HANDLE> events;
    std::vector<int> ids;
    for (const auto& [id, tree] : trees_) {
      events.push_back(tree->Overlapped.hEvent);
      ids.push_back(id);
    }
    DWORD waited = WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE,
                                          static_cast<DWORD>(std::max<int64_t>(0, timeout.count())));
    // WAIT_TIMEOUT (258) and WAIT_FAILED both lie above the range of at most 64 events, so one
    // test covers them.
    if (waited >= WAIT_OBJECT_0 + events.size()) return out;
    // Collect from every tree whose read finished, not only the first.
    for (int id : ids) {
      Tree& tree = *trees_.at(id);
      DWORD bytes = 0;
      // With FALSE this only polls: trees whose read is still pending are passed over and stay
      // armed. Any other error is reported as lost changes.
      if (!GetOverlappedResult(tree.Dir, &tree.Overlapped, &bytes, FALSE)) {
        if (GetLastError() == ERROR_IO_INCOMPLETE) continue;
        out.push_back(WatchChange{.Tree = id, .RelPath = {}, .MaybeDir = true, .Lost = true});
      } else if (bytes == 0) {
        out.push_back(
            WatchChange{.Tree = id, .RelPath = {}, .MaybeDir = true, .Lost = true});  // the buffer overflowed
      } else {
        collect(id, tree, out);
      }
      // The event is manual-reset, so it is cleared by hand, and before arming: clearing
      // afterwards could erase the signal of a read that had already finished. collect has to be
      // done by now too, since the new read reuses Buffer.
      ResetEvent(tree.Overlapped.hEvent);
      if (!arm(tree)) out.push_back(WatchChange{.Tree = id, .RelPath = {}, .MaybeDir = true, .Lost = true});
    }
    return out;
  }

 private:
  // The kernel writes into Overlapped and Buffer while a read is pending, so a Tree must stay at
  // one address; the unique_ptr in the map sees to that. ReadDirectoryChangesW needs the buffer
  // aligned to a DWORD.
  struct Tree {
    HANDLE Dir = INVALID_HANDLE_VALUE;
    OVERLAPPED Overlapped{};
    alignas(DWORD) char Buffer[64 * 1024];
    std::function<bool(std::string_view)> SkipDir;
  };

  static bool arm(Tree& tree) {
    return ReadDirectoryChangesW(tree.Dir, tree.Buffer, sizeof tree.Buffer, TRUE, kFilter, nullptr,
                                 &tree.Overlapped, nullptr) != 0;
  }

  static void collect(int id, const Tree& tree, std::vector<WatchChange>& out) {
    const char* p = tree.Buffer;
    for (;;) {
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(p);
      std::string rel = utf8Of(info->FileName, info->FileNameLength / sizeof(wchar_t));
      bool skipped = false;
      // Only parts followed by a slash are tested: a/b.txt asks SkipDir about a. An entry for a
      // skipped directory itself is therefore still reported.
      for (size_t start = 0, slash; (slash = rel.find('/', start)) != std::string::npos; start = slash + 1) {
        if (tree.SkipDir(std::string_view(rel).substr(start, slash - start))) skipped = true;
      }
      // A removed entry cannot be told apart: file or directory, it may be either.
      if (!skipped)
        out.push_back(WatchChange{.Tree = id, .RelPath = std::move(rel), .MaybeDir = true, .Lost = false});
      if (info->NextEntryOffset == 0) break;
      p += info->NextEntryOffset;
    }
  }

  int next_tree_ = 1;
  std::map<int, std::unique_ptr<Tree>> trees_;
};

}  // namespace

base::Result<std::unique_ptr<Watcher>> NewWatcher() {
  return std::make_unique<DirectoryChangesWatcher>();
}

}  // namespace platform
