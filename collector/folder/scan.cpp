#include "collector/folder/scan.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_map>

#include "collector/base/sha256.hpp"
#include "collector/base/strfmt.hpp"
#include "collector/base/strings.hpp"
#include "collector/base/time.hpp"
#include "collector/base/utf8.hpp"
#include "collector/convert/convert.hpp"
#include "collector/folder/ignore.hpp"
#include "collector/folder/page_name.hpp"
#include "collector/platform/fs.hpp"
#include "collector/platform/inside.hpp"

namespace collector {
namespace {

constexpr std::string_view kHashPrefix = "sha256:";

// Hidden files, and the lock files office programs keep beside an open
// document ("~$report.docx"), come and go on their own; reporting them
// would make a small folder trip the mass-delete guard on every pass.
bool isIgnoredName(std::string_view name) {
  return name.starts_with(".") || name.starts_with("~$");
}

Event changeEvent(EventType type, const std::string& path, const FileState& st) {
  Event e;
  e.Type = type;
  e.Path = path;
  e.SourceHash = st.Hash;
  e.Size = st.Size;
  return e;
}

// A document found on disk, with its manifest entry when it had one (found
// once during the walk, so later steps need no second lookup by path).
struct Found : FileState {
  const ManifestEntry* Old = nullptr;
};

using Visit = std::function<base::Result<platform::WalkAction>(const platform::WalkEntry&)>;

// One path below the root, named by a notification rather than met by a walk.
class NamedEntry : public platform::WalkEntry {
 public:
  NamedEntry(const std::filesystem::path& root, std::string rel, bool is_dir,
             std::optional<base::Error> failure = std::nullopt)
      : root_(root), rel_(std::move(rel)), is_dir_(is_dir), failure_(std::move(failure)) {
    size_t slash = rel_.rfind('/');
    name_ = slash == std::string::npos ? rel_ : rel_.substr(slash + 1);
  }
  const std::string& Name() const override { return name_; }
  const std::string& RelPath() const override { return rel_; }
  bool IsDir() const override { return is_dir_; }
  base::Result<platform::FileInfo> Info() const override {
    if (failure_) return std::unexpected(*failure_);
    return platform::Lstat(root_ / rel_);
  }
  const base::Error* Failure() const override { return failure_ ? &*failure_ : nullptr; }

 private:
  const std::filesystem::path& root_;
  std::string rel_, name_;
  bool is_dir_;
  std::optional<base::Error> failure_;
};

// An entry of a walk below a subdirectory, with its path made relative to
// the folder's root.
class PrefixedEntry : public platform::WalkEntry {
 public:
  PrefixedEntry(const platform::WalkEntry& inner, const std::string& prefix)
      : inner_(inner), rel_(prefix + "/" + inner.RelPath()) {}
  const std::string& Name() const override { return inner_.Name(); }
  const std::string& RelPath() const override { return rel_; }
  bool IsDir() const override { return inner_.IsDir(); }
  base::Result<platform::FileInfo> Info() const override { return inner_.Info(); }
  const base::Error* Failure() const override { return inner_.Failure(); }

 private:
  const platform::WalkEntry& inner_;
  std::string rel_;
};

// Notified paths that stand for the whole folder: a lost notification ("")
// or a changed ignore file, which may name anything.
bool walksWhole(const std::vector<std::string>& only) {
  return std::find(only.begin(), only.end(), "") != only.end() ||
         std::find(only.begin(), only.end(), kIgnoreFileName) != only.end();
}

bool isUnder(std::string_view path, std::string_view dir) {
  return path == dir || (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
}

// Visits only the notified paths (a directory with its subtree) and takes
// every other document to be as the manifest has it.
base::Status visitOnly(const std::filesystem::path& root, const std::map<std::string, ManifestEntry>& old,
                       std::vector<std::string> only, const std::set<std::string>& ignore_dirs,
                       const IgnoreRules& rules, const Visit& visit,
                       std::vector<std::pair<std::string, Found>>& current) {
  // A path below another reported one is covered by that one's walk.
  std::sort(only.begin(), only.end());
  only.erase(std::unique(only.begin(), only.end()), only.end());
  if (walksWhole(only)) return platform::Walk(root, visit);
  std::vector<std::string> scope;
  for (std::string& p : only) {
    if (!scope.empty() && isUnder(p, scope.back())) continue;
    scope.push_back(std::move(p));
  }

  for (const std::string& rel : scope) {
    // A path inside a directory the walk never enters is nothing.
    bool hidden = false;
    for (size_t start = 0, slash; (slash = rel.find('/', start)) != std::string::npos; start = slash + 1) {
      std::string dir = rel.substr(start, slash - start);
      if (dir.starts_with(".") || (start == 0 && ignore_dirs.contains(dir))) hidden = true;
      if (!hidden && rules.Excludes(rel.substr(0, slash), true)) hidden = true;
    }
    if (ignore_dirs.contains(rel)) hidden = true;
    if (hidden) continue;
    auto info = platform::Lstat(root / rel);
    if (!info) {
      // Gone since (or a parent became a file): its entries go with it.
      if (info.error().Kind() == base::ErrorKind::NotExist) continue;
      // Unreadable: kept as it was, like an entry the walk cannot read.
      RETURN_IF_ERROR(visit(NamedEntry(root, rel, false, info.error())));
      continue;
    }
    ASSIGN_OR_RETURN(platform::WalkAction action, visit(NamedEntry(root, rel, info->IsDir)));
    if (!info->IsDir || action == platform::WalkAction::SkipDir) continue;
    auto walked = platform::Walk(root / rel,
                                 [&](const platform::WalkEntry& inner) -> base::Result<platform::WalkAction> {
                                   if (inner.RelPath().empty())
                                     return platform::WalkAction::Continue;  // visited above
                                   return visit(PrefixedEntry(inner, rel));
                                 });
    if (!walked) RETURN_IF_ERROR(visit(NamedEntry(root, rel, true, walked.error())));
  }

  // Everything outside the scope stays as it was.
  auto inScope = [&](std::string_view p) { return std::binary_search(scope.begin(), scope.end(), p); };
  for (const auto& [path, entry] : old) {
    bool covered = inScope(path);
    for (size_t slash = path.find('/'); !covered && slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      covered = inScope(std::string_view(path).substr(0, slash));
    }
    if (!covered) {
      Found found;
      found.Hash = entry.ContentHash;
      found.Size = entry.Size;
      found.Mtime = entry.Mtime;
      found.Old = &entry;
      current.emplace_back(path, std::move(found));
    }
  }
  return {};
}

}  // namespace

const char* EventTypeName(EventType type) {
  switch (type) {
    case EventType::Added:
      return "added";
    case EventType::Modified:
      return "modified";
    case EventType::Removed:
      return "removed";
    case EventType::Renamed:
      return "renamed";
    case EventType::Redelivered:
      return "redelivered";
  }
  return "";
}

base::Result<std::string> HashFileBelow(const std::filesystem::path& root, std::string_view rel) {
  ASSIGN_OR_RETURN(platform::RegularFile file, platform::OpenRegularBelow(root, rel));
  base::Sha256 digest;
  static thread_local std::vector<char> buffer(1 << 18);
  for (;;) {
    ASSIGN_OR_RETURN(size_t n, file.Read(buffer.data(), buffer.size()));
    if (n == 0) break;
    digest.Update(buffer.data(), n);
  }
  return std::string(kHashPrefix) + digest.HexDigest();
}

base::Result<std::string> HashFile(const std::filesystem::path& path) {
  return HashFileBelow(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path(),
                       platform::Utf8FromPath(path.filename()));
}

base::Result<ChangeSet> Scan(const std::filesystem::path& root, Manifest& manifest,
                             const std::set<std::string>& ignore_files,
                             const std::set<std::string>& ignore_dirs, double ratio,
                             const std::vector<std::string>* only) {
  if (!(ratio > 0)) ratio = kDefaultMaxRemovedRatio;
  // The root is the user's choice: a link standing for it (or for a folder
  // above it) is followed, links below it are not. A root that names no
  // directory fails the scan: an empty walk would read as "every document
  // removed".
  ASSIGN_OR_RETURN(const std::filesystem::path dir, platform::ResolveDir(root));
  const auto& old = manifest.Entries;
  const int64_t previous_count = static_cast<int64_t>(old.size());

  // Walk: current documents by relative path (the walk yields them in
  // byte order within each directory; sorted once below).
  std::vector<std::pair<std::string, Found>> current;
  // The walk meets paths in (nearly) the manifest's order, so the next entry
  // is tried before a full lookup.
  auto cursor = old.begin();
  // A file modified in the second its manifest was written may have changed
  // again within that second, keeping its size: its time proves nothing, so
  // it is hashed (as git treats "racily clean" entries).
  const int64_t racy_from = manifest.Loaded.Path.empty() ? std::numeric_limits<int64_t>::max()
                                                         : manifest.Loaded.MtimeNsec / 1'000'000'000;
  current.reserve(old.size() + 16);
  std::vector<ScanFailure> failures;
  // Ignored files as keys relative to the root, "/"-separated like the
  // walk's RelPath on every system (on Windows the caller's absolute paths
  // carry "\\" and the root may be spelt with either separator).
  std::set<std::string, std::less<>> ignore_rel;
  for (const std::string& file : ignore_files) {
    std::filesystem::path rel =
        platform::PathFromUtf8(file).lexically_normal().lexically_relative(root.lexically_normal());
    if (rel.empty() || *rel.begin() == "..") continue;
    ignore_rel.insert(platform::SlashedUtf8FromPath(rel));
  }
  // What the person keeps out of the sync, read afresh on every walk: a
  // document it comes to name vanishes from the change set like a removed
  // one (and so comes down, under the mass-delete guard).
  ASSIGN_OR_RETURN(const IgnoreRules rules, IgnoreRules::Load(dir));
  auto visit = [&](const platform::WalkEntry& entry) -> base::Result<platform::WalkAction> {
    if (entry.RelPath().empty()) return platform::WalkAction::Continue;  // the root itself
    const std::string& name = entry.Name();
    if (!rules.Empty() && rules.Excludes(entry.RelPath(), entry.IsDir())) {
      return entry.IsDir() ? platform::WalkAction::SkipDir : platform::WalkAction::Continue;
    }
    if (const base::Error* failure = entry.Failure()) {
      // Directories reach here only when they were entered, so they are
      // not ignored ones; files only when their type could not be read.
      if (entry.IsDir() || (!isIgnoredName(name) && IsSupportedDocument(name))) {
        failures.push_back({entry.RelPath(), entry.IsDir(), *failure});
      }
      return platform::WalkAction::Continue;
    }
    if (entry.IsDir()) {
      // Ignored directories are the root's own (the workspace folder): a
      // folder of that name deeper down is the user's.
      if (name.starts_with(".") || ignore_dirs.contains(entry.RelPath()))
        return platform::WalkAction::SkipDir;
      return platform::WalkAction::Continue;
    }
    if (isIgnoredName(name) || !IsSupportedDocument(name)) return platform::WalkAction::Continue;
    if (!ignore_rel.empty() && ignore_rel.contains(entry.RelPath())) {
      return platform::WalkAction::Continue;
    }
    // Paths are kept as UTF-8 text (the manifest, the records, the page
    // names); a name in another encoding could not be matched again on
    // the next pass, and would be posted and taken down on every pass.
    if (!base::IsValidUTF8(entry.RelPath())) {
      failures.push_back(
          {entry.RelPath(), false,
           base::Error::New(base::Sprintf("檔名不是有效的 UTF-8，請改名：%q", entry.RelPath()))});
      return platform::WalkAction::Continue;
    }
    auto info = entry.Info();
    if (!info) {
      failures.push_back({entry.RelPath(), false, info.error()});
      return platform::WalkAction::Continue;
    }
    // Only regular files are documents. A link is never followed (its
    // target may lie outside the folder, or be an endless device), and
    // a FIFO, socket or device is passed over like an unsupported file.
    if (!info->IsRegular) return platform::WalkAction::Continue;
    Found st;
    st.Size = info->Size;
    st.Mtime = info->MtimeSec;
    auto it = cursor != old.end() && cursor->first == entry.RelPath() ? cursor : old.find(entry.RelPath());
    if (it != old.end()) {
      cursor = std::next(it);
      st.Old = &it->second;
    }
    if (it != old.end() && !it->second.ContentHash.empty() && it->second.Mtime == st.Mtime &&
        it->second.Size == st.Size && it->second.Mtime < racy_from) {
      st.Hash = it->second.ContentHash;
    } else {
      // Saving again gives the file a later time, after which this
      // entry's time can be trusted.
      if (it != old.end() && it->second.Mtime >= racy_from) manifest.Rewrite = true;
      auto hash = HashFileBelow(dir, entry.RelPath());
      if (!hash) {
        failures.push_back({entry.RelPath(), false, hash.error()});
        return platform::WalkAction::Continue;
      }
      st.Hash = std::move(*hash);
    }
    current.emplace_back(entry.RelPath(), std::move(st));
    return platform::WalkAction::Continue;
  };
  auto status = only == nullptr ? platform::Walk(dir, visit)
                                : visitOnly(dir, old, *only, ignore_dirs, rules, visit, current);
  if (!status) return std::unexpected(status.error());
  auto by_path = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (!std::is_sorted(current.begin(), current.end(), by_path))
    std::sort(current.begin(), current.end(), by_path);

  // Gone paths (in the manifest, not on disk), grouped by content.
  std::unordered_map<std::string_view, std::vector<const std::string*>> gone_by_hash;
  std::vector<const std::string*> gone;
  // Entries that are there but could not be read are kept as they were:
  // never taken for removals nor for the source of a move.
  std::set<std::string_view> failed_files;
  std::vector<std::string> failed_dirs;
  for (const ScanFailure& f : failures) {
    if (f.IsDir) {
      failed_dirs.push_back(f.Path + "/");
    } else {
      failed_files.insert(f.Path);
    }
  }
  auto keptAsIs = [&](const std::string& path) {
    if (failed_files.contains(path)) return true;
    for (const std::string& dir : failed_dirs)
      if (path.starts_with(dir)) return true;
    return false;
  };
  std::vector<std::pair<std::string, ManifestEntry>> kept;
  {
    auto cur = current.begin();
    for (const auto& [path, entry] : old) {
      while (cur != current.end() && cur->first < path) ++cur;
      if (cur != current.end() && cur->first == path) continue;
      if ((!failed_files.empty() || !failed_dirs.empty()) && keptAsIs(path)) {
        kept.emplace_back(path, entry);
        continue;
      }
      gone.push_back(&path);
      gone_by_hash[entry.ContentHash].push_back(&path);
    }
  }
  for (auto& [hash, paths] : gone_by_hash) std::reverse(paths.begin(), paths.end());  // pop_back = first

  std::vector<Event> renamed, added, modified, removed;
  std::unordered_map<std::string_view, const std::string*> move_source;  // new path → old path
  std::set<std::string_view> consumed;
  for (const auto& [path, st] : current) {
    if (st.Old != nullptr) continue;
    auto group = gone_by_hash.find(st.Hash);
    if (group == gone_by_hash.end() || group->second.empty()) continue;
    const std::string* old_path = group->second.back();
    group->second.pop_back();
    move_source[path] = old_path;
    consumed.insert(*old_path);
    renamed.push_back(
        Event{.Type = EventType::Renamed, .Path = path, .OldPath = *old_path, .SourceHash = st.Hash});
  }

  for (const auto& [path, st] : current) {
    if (auto mv = move_source.find(path); mv != move_source.end()) {
      if (old.at(*mv->second).IngestedHash.empty()) added.push_back(changeEvent(EventType::Added, path, st));
      continue;
    }
    if (st.Old == nullptr || st.Old->IngestedHash.empty()) {
      added.push_back(changeEvent(EventType::Added, path, st));
    } else if (st.Old->IngestedHash != st.Hash) {
      modified.push_back(changeEvent(EventType::Modified, path, st));
    }
  }

  std::vector<const std::string*> vanished;
  for (const std::string* path : gone)
    if (!consumed.contains(*path)) vanished.push_back(path);
  const int64_t removed_count = static_cast<int64_t>(vanished.size());
  // A scan of notified paths only takes nothing down: deletions spread over
  // several such scans would each stay under the guard. They are kept until
  // a whole walk counts them together.
  const bool defer = only != nullptr && !walksWhole(*only) && removed_count > 0;
  const bool guard = !defer && previous_count > 0 &&
                     ratio * static_cast<double>(previous_count) < static_cast<double>(removed_count);

  ChangeSet payload;
  if (guard) {
    Warning w;
    w.Code = "mass_delete_guard";
    w.Message = base::Sprintf(
        "本輪偵測到 %d/%d 個檔案消失（超過 %.0f%% "
        "門檻）——可能是資料夾未掛載或同步半途。本輪全部「不」下架，請確認資料夾完好後再放行。",
        removed_count, previous_count, ratio * 100);
    w.RemovedCount = removed_count;
    w.ManifestCount = previous_count;
    w.ThresholdRatio = ratio;
    payload.Warnings.push_back(std::move(w));
  } else if (defer) {
    payload.Deferred = removed_count;
  } else {
    for (const std::string* path : vanished) {
      removed.push_back(
          Event{.Type = EventType::Removed, .Path = *path, .SourceHash = old.at(*path).ContentHash});
    }
  }

  // New entries. Nodes of unchanged paths are moved over from the old map
  // rather than copied: on a warm pass that is nearly every entry.
  std::map<std::string, ManifestEntry> entries;
  std::vector<std::pair<std::string, ManifestEntry>> held_back;
  if (guard || defer) {
    for (const std::string* path : vanished) held_back.emplace_back(*path, old.at(*path));
  }
  // New path → the old entry's delivery; its cards too when the page name
  // (and so the card file) stays the same, as when a folder is renamed: the
  // cards then need no new model call.
  std::vector<std::pair<std::string, ManifestEntry>> moved_ingest;
  for (const auto& [new_path, old_path] : move_source) {
    const ManifestEntry& src = old.at(*old_path);
    ManifestEntry carried{.IngestedHash = src.IngestedHash, .IngestedAt = src.IngestedAt};
    if (PageNameOf(new_path) == PageNameOf(*old_path)) {
      carried.CardHash = src.CardHash;
      carried.Cards = src.Cards;
      carried.CardSum = src.CardSum;
    }
    moved_ingest.emplace_back(std::string(new_path), std::move(carried));
  }
  std::sort(moved_ingest.begin(), moved_ingest.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  auto& old_entries = manifest.Entries;
  auto next_move = moved_ingest.begin();
  auto old_cursor = old_entries.begin();  // both sides are in path order: a merge
  for (auto& [path, st] : current) {
    ManifestEntry e;
    while (old_cursor != old_entries.end() && old_cursor->first < path) ++old_cursor;
    std::map<std::string, ManifestEntry>::node_type node;
    if (old_cursor != old_entries.end() && old_cursor->first == path)
      node = old_entries.extract(old_cursor++);
    if (next_move != moved_ingest.end() && next_move->first == path) {
      e = std::move(next_move->second);
      ++next_move;
    } else if (!node.empty()) {
      ManifestEntry& was = node.mapped();
      e.IngestedHash = std::move(was.IngestedHash);
      e.IngestedAt = was.IngestedAt;
      // The cards made, and the back-off, stay with the path; the pass
      // compares them with the content.
      e.CardHash = std::move(was.CardHash);
      e.Cards = std::move(was.Cards);
      e.CardSum = std::move(was.CardSum);
      e.FailedHash = std::move(was.FailedHash);
      e.Failures = was.Failures;
      e.RetryAt = was.RetryAt;
      e.FailedError = std::move(was.FailedError);
    }
    e.ContentHash = std::move(st.Hash);
    e.Size = st.Size;
    e.Mtime = st.Mtime;
    if (node.empty()) {
      entries.emplace_hint(entries.end(), path, std::move(e));
    } else {
      node.mapped() = std::move(e);
      entries.insert(entries.end(), std::move(node));
    }
  }
  for (auto& [path, entry] : held_back) entries.emplace(std::move(path), std::move(entry));
  for (auto& [path, entry] : kept) entries.emplace(std::move(path), std::move(entry));

  payload.FolderID = manifest.FolderID;
  const std::string root_text = platform::Utf8FromPath(root);
  payload.Root = root_text;
  payload.Events.reserve(renamed.size() + added.size() + modified.size() + removed.size());
  for (auto* list : {&renamed, &added, &modified, &removed})
    for (Event& e : *list) payload.Events.push_back(std::move(e));
  payload.Failures = std::move(failures);
  manifest.Entries = std::move(entries);
  manifest.Root = root_text;
  payload.GeneratedAt = base::NowUnix();
  return payload;
}

}  // namespace collector
