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
#include "collector/folder/walk_filter.hpp"
#include "collector/platform/fs.hpp"
#include "collector/platform/inside.hpp"

namespace collector {
namespace {

constexpr std::string_view kHashPrefix = "sha256:";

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

namespace {

// Step 1: what is in the folder now, with each document's hash (read again
// only when its size or time moved, or when its time proves nothing).
struct Walked {
  // Current documents by relative path, in path order.
  std::vector<std::pair<std::string, Found>> Current;
  // Entries that failed alone, in walk order.
  std::vector<ScanFailure> Failures;
  // Entries as recent as the manifest file were met: save it even unchanged.
  bool Rewrite = false;
};

base::Result<Walked> walkAndHash(const std::filesystem::path& root, const std::filesystem::path& dir,
                                 const Manifest& manifest, const std::set<std::string>& ignore_files,
                                 const std::set<std::string>& ignore_dirs,
                                 const std::vector<std::string>* only, const FolderListing* listing) {
  const auto& old = manifest.Entries;
  Walked out;
  auto& current = out.Current;
  auto& failures = out.Failures;
  // The walk meets paths in (nearly) the manifest's order, so the next entry
  // is tried before a full lookup.
  auto cursor = old.begin();
  // A file modified in the second its manifest was written may have changed
  // again within that second, keeping its size: its time proves nothing, so
  // it is hashed (as git treats "racily clean" entries).
  const int64_t racy_from = manifest.Loaded.Path.empty() ? std::numeric_limits<int64_t>::max()
                                                         : manifest.Loaded.MtimeNsec / 1'000'000'000;
  current.reserve(old.size() + 16);
  ASSIGN_OR_RETURN(const DocumentFilter filter, DocumentFilter::Load(root, dir, ignore_files, ignore_dirs));
  // A document met: its hash is the manifest's while its size and time are.
  auto takeDocument = [&](const std::string& rel, int64_t size, int64_t mtime) {
    Found st;
    st.Size = size;
    st.Mtime = mtime;
    auto it = cursor != old.end() && cursor->first == rel ? cursor : old.find(rel);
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
      if (it != old.end() && it->second.Mtime >= racy_from) out.Rewrite = true;
      auto hash = HashFileBelow(dir, rel);
      if (!hash) {
        failures.push_back({rel, false, hash.error()});
        return;
      }
      st.Hash = std::move(*hash);
    }
    current.emplace_back(rel, std::move(st));
  };
  auto visit = [&](const platform::WalkEntry& entry) -> base::Result<platform::WalkAction> {
    std::optional<ScanFailure> failure;
    DocumentFilter::Verdict verdict = filter.Judge(entry, failure);
    if (failure) failures.push_back(std::move(*failure));
    if (verdict != DocumentFilter::Verdict::Document) return DocumentFilter::ActionOf(verdict);
    auto info = entry.Info();
    if (!info) {
      failures.push_back({entry.RelPath(), false, info.error()});
      return platform::WalkAction::Continue;
    }
    // Only regular files are documents. A link is never followed (its
    // target may lie outside the folder, or be an endless device), and
    // a FIFO, socket or device is passed over like an unsupported file.
    if (!info->IsRegular) return platform::WalkAction::Continue;
    takeDocument(entry.RelPath(), info->Size, info->MtimeSec);
    return platform::WalkAction::Continue;
  };
  if (listing != nullptr) {
    for (const ListedEntry& e : *listing) {
      if (e.Failure) {
        failures.push_back(*e.Failure);
      } else {
        takeDocument(e.Path, e.Size, e.Mtime);
      }
    }
  } else {
    auto status = only == nullptr ? platform::Walk(dir, visit)
                                  : visitOnly(dir, old, *only, ignore_dirs, filter.Rules(), visit, current);
    if (!status) return std::unexpected(status.error());
  }
  auto by_path = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (!std::is_sorted(current.begin(), current.end(), by_path))
    std::sort(current.begin(), current.end(), by_path);
  return out;
}

// Step 2: manifest entries not found again, and which of them moved: a new
// path with the content of a gone one is that document renamed.
struct Pairing {
  // Gone and not moved, in path order: the removals, unless held back.
  std::vector<const std::string*> Vanished;
  // There but unreadable: kept as they were, never removals nor the source
  // of a move.
  std::vector<std::pair<std::string, ManifestEntry>> Kept;
  // New path → old path.
  std::unordered_map<std::string_view, const std::string*> MoveSource;
  std::vector<Event> Renamed;
};

Pairing pairRenames(const std::map<std::string, ManifestEntry>& old,
                    const std::vector<std::pair<std::string, Found>>& current,
                    const std::vector<ScanFailure>& failures) {
  Pairing out;
  // Gone paths (in the manifest, not on disk), grouped by content.
  std::unordered_map<std::string_view, std::vector<const std::string*>> gone_by_hash;
  std::vector<const std::string*> gone;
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
  {
    auto cur = current.begin();
    for (const auto& [path, entry] : old) {
      while (cur != current.end() && cur->first < path) ++cur;
      if (cur != current.end() && cur->first == path) continue;
      if ((!failed_files.empty() || !failed_dirs.empty()) && keptAsIs(path)) {
        out.Kept.emplace_back(path, entry);
        continue;
      }
      gone.push_back(&path);
      gone_by_hash[entry.ContentHash].push_back(&path);
    }
  }
  for (auto& [hash, paths] : gone_by_hash) std::reverse(paths.begin(), paths.end());  // pop_back = first

  std::set<std::string_view> consumed;
  for (const auto& [path, st] : current) {
    if (st.Old != nullptr) continue;
    auto group = gone_by_hash.find(st.Hash);
    if (group == gone_by_hash.end() || group->second.empty()) continue;
    const std::string* old_path = group->second.back();
    group->second.pop_back();
    out.MoveSource[path] = old_path;
    consumed.insert(*old_path);
    out.Renamed.push_back(
        Event{.Type = EventType::Renamed, .Path = path, .OldPath = *old_path, .SourceHash = st.Hash});
  }
  for (const std::string* path : gone)
    if (!consumed.contains(*path)) out.Vanished.push_back(path);
  return out;
}

// Documents to deliver: never delivered (a move of a never-delivered one
// too), or delivered with other content.
void changeEvents(const std::map<std::string, ManifestEntry>& old,
                  const std::vector<std::pair<std::string, Found>>& current, const Pairing& pairing,
                  std::vector<Event>& added, std::vector<Event>& modified) {
  for (const auto& [path, st] : current) {
    if (auto mv = pairing.MoveSource.find(path); mv != pairing.MoveSource.end()) {
      if (old.at(*mv->second).IngestedHash.empty()) added.push_back(changeEvent(EventType::Added, path, st));
      continue;
    }
    if (st.Old == nullptr || st.Old->IngestedHash.empty()) {
      added.push_back(changeEvent(EventType::Added, path, st));
    } else if (st.Old->IngestedHash != st.Hash) {
      modified.push_back(changeEvent(EventType::Modified, path, st));
    }
  }
}

// Step 3: the mass-delete guard. Too many removals at once (or any, in a
// scan of notified paths only) are held back; otherwise they are events.
// True when the vanished entries stay in the manifest.
bool guardRemovals(const std::map<std::string, ManifestEntry>& old,
                   const std::vector<const std::string*>& vanished, int64_t previous_count, double ratio,
                   const std::vector<std::string>* only, ChangeSet& payload, std::vector<Event>& removed) {
  const int64_t removed_count = static_cast<int64_t>(vanished.size());
  // A scan of notified paths only takes nothing down: deletions spread over
  // several such scans would each stay under the guard. They are kept until
  // a whole walk counts them together.
  const bool defer = only != nullptr && !walksWhole(*only) && removed_count > 0;
  const bool guard = !defer && previous_count > 0 &&
                     ratio * static_cast<double>(previous_count) < static_cast<double>(removed_count);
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
  return guard || defer;
}

// Step 4: the new entries. Nodes of unchanged paths are moved over from the
// old map rather than copied: on a warm pass that is nearly every entry.
// What a moved document had delivered goes with it; held-back and kept
// entries stay as they were.
std::map<std::string, ManifestEntry> mergeEntries(std::map<std::string, ManifestEntry>& old_entries,
                                                  std::vector<std::pair<std::string, Found>>& current,
                                                  const Pairing& pairing, bool hold_vanished) {
  std::map<std::string, ManifestEntry> entries;
  std::vector<std::pair<std::string, ManifestEntry>> held_back;
  if (hold_vanished) {
    for (const std::string* path : pairing.Vanished) held_back.emplace_back(*path, old_entries.at(*path));
  }
  // New path → the old entry's delivery; its cards too when the page name
  // (and so the card file) stays the same, as when a folder is renamed: the
  // cards then need no new model call.
  std::vector<std::pair<std::string, ManifestEntry>> moved_ingest;
  for (const auto& [new_path, old_path] : pairing.MoveSource) {
    const ManifestEntry& src = old_entries.at(*old_path);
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
  return entries;
}

}  // namespace

base::Result<ChangeSet> Scan(const std::filesystem::path& root, Manifest& manifest,
                             const std::set<std::string>& ignore_files,
                             const std::set<std::string>& ignore_dirs, double ratio,
                             const std::vector<std::string>* only, const FolderListing* listing) {
  if (!(ratio > 0)) ratio = kDefaultMaxRemovedRatio;
  // The root is the user's choice: a link standing for it (or for a folder
  // above it) is followed, links below it are not. A root that names no
  // directory fails the scan: an empty walk would read as "every document
  // removed".
  ASSIGN_OR_RETURN(const std::filesystem::path dir, platform::ResolveDir(root));
  const int64_t previous_count = static_cast<int64_t>(manifest.Entries.size());

  ASSIGN_OR_RETURN(Walked walked, walkAndHash(root, dir, manifest, ignore_files, ignore_dirs, only, listing));
  if (walked.Rewrite) manifest.Rewrite = true;
  Pairing pairing = pairRenames(manifest.Entries, walked.Current, walked.Failures);
  std::vector<Event> added, modified, removed;
  changeEvents(manifest.Entries, walked.Current, pairing, added, modified);
  ChangeSet payload;
  const bool hold_vanished =
      guardRemovals(manifest.Entries, pairing.Vanished, previous_count, ratio, only, payload, removed);
  std::map<std::string, ManifestEntry> entries =
      mergeEntries(manifest.Entries, walked.Current, pairing, hold_vanished);
  for (auto& [path, entry] : pairing.Kept) entries.emplace(std::move(path), std::move(entry));

  payload.FolderID = manifest.FolderID;
  const std::string root_text = platform::Utf8FromPath(root);
  payload.Root = root_text;
  payload.Events.reserve(pairing.Renamed.size() + added.size() + modified.size() + removed.size());
  for (auto* list : {&pairing.Renamed, &added, &modified, &removed})
    for (Event& e : *list) payload.Events.push_back(std::move(e));
  payload.Failures = std::move(walked.Failures);
  manifest.Entries = std::move(entries);
  manifest.Root = root_text;
  payload.GeneratedAt = base::NowUnix();
  return payload;
}

}  // namespace collector
