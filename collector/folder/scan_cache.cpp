#include "collector/folder/scan_cache.hpp"

#include <bit>
#include <cstring>
#include <limits>

#include "collector/base/time.hpp"
#include "collector/base/utf8.hpp"
#include "collector/folder/walk_filter.hpp"
#include "collector/platform/fs.hpp"

namespace collector {
namespace {

// Layout (host byte order; a cache moved to another machine fails the
// byte-order mark or names another file):
//   Header, then Count records, then the folder identifier, the root and
//   the paths (in path order, back to back).
constexpr char kMagic[8] = {'O', 'S', 'C', 'A', 'N', 'C', 'C', '1'};
constexpr uint32_t kByteOrder = 0x01020304;
constexpr uint32_t kVersion = 1;

struct Header {
  char Magic[8];
  uint32_t ByteOrder;
  uint32_t Version;
  // The manifest file the cache was made from.
  uint64_t Device;
  uint64_t Inode;
  int64_t Size;
  int64_t MtimeNsec;
  int64_t CtimeNsec;
  uint64_t Count;
  uint32_t FolderIDBytes;
  uint32_t RootBytes;
  uint64_t PathBytes;
  uint64_t Checksum;  // of everything after the header
};
static_assert(sizeof(Header) == 88);

enum Delivered : uint8_t { kNever = 0, kThisContent = 1, kOtherContent = 2 };

struct Record {
  int64_t Size;
  int64_t Mtime;
  uint8_t Hash[32];
  uint32_t PathOffset;
  uint32_t PathBytes;
  uint8_t Delivered;
  uint8_t Padding[7];
};
static_assert(sizeof(Record) == 64);

constexpr std::string_view kHashPrefix = "sha256:";

uint64_t checksum(std::string_view s) {
  uint64_t h = 0x84222325cbf29ce4ULL ^ s.size();
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    h = std::rotl((h ^ word) * 0x9fb21c651e98df25ULL, 29);
  }
  uint64_t tail = 0;
  std::memcpy(&tail, s.data() + i, s.size() - i);
  h = std::rotl((h ^ tail) * 0x9fb21c651e98df25ULL, 29);
  h ^= h >> 32;
  h *= 0xff51afd7ed558ccdULL;
  return h ^ (h >> 29);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "sha256:" + 64 lower-case hex digits as 32 bytes; false for any other text.
bool decodeHash(std::string_view text, uint8_t out[32]) {
  if (text.size() != kHashPrefix.size() + 64 || !text.starts_with(kHashPrefix)) return false;
  text.remove_prefix(kHashPrefix.size());
  for (size_t i = 0; i < 32; ++i) {
    int hi = hexValue(text[2 * i]), lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::string encodeHash(const uint8_t hash[32]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(kHashPrefix);
  out.resize(kHashPrefix.size() + 64);
  for (size_t i = 0; i < 32; ++i) {
    out[kHashPrefix.size() + 2 * i] = kDigits[hash[i] >> 4];
    out[kHashPrefix.size() + 2 * i + 1] = kDigits[hash[i] & 15];
  }
  return out;
}

// The file is the manifest the header names.
bool sameFile(const Header& h, const platform::FileInfo& info) {
  return info.Inode != 0 && h.Device == info.Device && h.Inode == info.Inode && h.Size == info.Size &&
         h.MtimeNsec == info.MtimeNsec && h.CtimeNsec == info.CtimeNsec;
}

// A cache read whole and checked: its own checksum and lengths hold.
class Cache {
 public:
  // The cache at `path` when it is the one for the manifest file `manifest`.
  static std::optional<Cache> Read(const std::filesystem::path& path, const platform::FileInfo& manifest) {
    Cache c;
    // Far more than the records of any folder a manifest can describe.
    auto text = platform::ReadRegularFile(path, kMaxManifestBytes);
    if (!text || text->size() < sizeof(Header)) return std::nullopt;
    c.text_ = std::move(*text);
    std::memcpy(&c.header_, c.text_.data(), sizeof(Header));
    const Header& h = c.header_;
    if (std::memcmp(h.Magic, kMagic, sizeof kMagic) != 0 || h.ByteOrder != kByteOrder ||
        h.Version != kVersion || !sameFile(h, manifest))
      return std::nullopt;
    const uint64_t body = c.text_.size() - sizeof(Header);
    if (h.Count > body / sizeof(Record) || h.PathBytes > body ||
        body != h.Count * sizeof(Record) + h.FolderIDBytes + h.RootBytes + h.PathBytes)
      return std::nullopt;
    if (checksum(std::string_view(c.text_).substr(sizeof(Header))) != h.Checksum) return std::nullopt;
    const char* tail = c.text_.data() + sizeof(Header) + h.Count * sizeof(Record);
    c.folder_id_ = std::string_view(tail, h.FolderIDBytes);
    c.root_ = std::string_view(tail + h.FolderIDBytes, h.RootBytes);
    c.paths_ = std::string_view(tail + h.FolderIDBytes + h.RootBytes, h.PathBytes);
    for (size_t i = 0; i < h.Count; ++i) {
      Record r = c.At(i);
      if (r.PathOffset > c.paths_.size() || r.PathBytes > c.paths_.size() - r.PathOffset) return std::nullopt;
    }
    return c;
  }

  const Header& Head() const { return header_; }
  size_t Count() const { return header_.Count; }
  std::string_view FolderID() const { return folder_id_; }
  std::string_view Root() const { return root_; }
  Record At(size_t i) const {
    Record r;
    std::memcpy(&r, text_.data() + sizeof(Header) + i * sizeof(Record), sizeof r);
    return r;
  }
  std::string_view PathOf(const Record& r) const { return paths_.substr(r.PathOffset, r.PathBytes); }
  std::string_view PathAt(size_t i) const { return PathOf(At(i)); }

  // The record of `path`; Count() when there is none.
  size_t Find(std::string_view path) const {
    size_t lo = 0, hi = Count();
    while (lo < hi) {
      size_t mid = lo + (hi - lo) / 2;
      if (PathAt(mid) < path) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo < Count() && PathAt(lo) == path ? lo : Count();
  }

 private:
  std::string text_;
  Header header_{};
  std::string_view folder_id_, root_, paths_;
};

}  // namespace

std::filesystem::path ScanCachePath(const std::filesystem::path& manifest_path) {
  std::filesystem::path name = platform::PathFromUtf8(".");
  name += manifest_path.filename();
  name += platform::PathFromUtf8(".scan-cache");
  return manifest_path.parent_path() / name;
}

CachedScan ScanFromCache(const std::filesystem::path& root, const std::filesystem::path& manifest_path,
                         const std::set<std::string>& ignore_files,
                         const std::set<std::string>& ignore_dirs) {
  CachedScan out;
  auto manifest_info = platform::Lstat(manifest_path);
  if (!manifest_info || !manifest_info->IsRegular || manifest_info->Mode != 0600) return out;
  std::optional<Cache> cache = Cache::Read(ScanCachePath(manifest_path), *manifest_info);
  if (!cache) return out;
  out.CacheCurrent = true;
  // Another root would be written into the manifest.
  const std::string root_text = platform::Utf8FromPath(root);
  if (cache->Root() != root_text) return out;
  auto dir = platform::ResolveDir(root);
  if (!dir) return out;
  auto filter = DocumentFilter::Load(root, *dir, ignore_files, ignore_dirs);
  if (!filter) return out;

  // As Scan: a time as recent as the manifest's proves nothing.
  const int64_t racy_from = cache->Head().MtimeNsec / 1'000'000'000;
  // Documents as the cache has them, by record, in walk order; from the
  // first that is not, everything met, for the scan to take over.
  std::vector<uint32_t> same;
  same.reserve(cache->Count());
  FolderListing rest;
  bool changed = false;
  size_t cursor = 0;
  auto visit = [&](const platform::WalkEntry& entry) -> base::Result<platform::WalkAction> {
    std::optional<ScanFailure> failure;
    DocumentFilter::Verdict verdict = filter->Judge(entry, failure);
    if (failure) {
      changed = true;
      rest.push_back(ListedEntry{.Path = failure->Path, .Failure = std::move(failure)});
    }
    if (verdict != DocumentFilter::Verdict::Document) return DocumentFilter::ActionOf(verdict);
    auto info = entry.Info();
    if (!info) {
      changed = true;
      rest.push_back(
          ListedEntry{.Path = entry.RelPath(), .Failure = ScanFailure{entry.RelPath(), false, info.error()}});
      return platform::WalkAction::Continue;
    }
    if (!info->IsRegular) return platform::WalkAction::Continue;
    const std::string& rel = entry.RelPath();
    if (!changed) {
      size_t i = cursor < cache->Count() && cache->PathAt(cursor) == rel ? cursor : cache->Find(rel);
      if (i < cache->Count()) {
        Record r = cache->At(i);
        if (r.Size == info->Size && r.Mtime == info->MtimeSec && r.Mtime < racy_from) {
          same.push_back(static_cast<uint32_t>(i));
          cursor = i + 1;
          return platform::WalkAction::Continue;
        }
      }
      changed = true;
    }
    rest.push_back(ListedEntry{.Path = rel, .Size = info->Size, .Mtime = info->MtimeSec});
    return platform::WalkAction::Continue;
  };
  if (!platform::Walk(*dir, visit)) return out;
  // Each path is met once, so as many matches as records is every record.
  if (changed || same.size() != cache->Count()) {
    FolderListing listing;
    listing.reserve(same.size() + rest.size());
    for (uint32_t i : same) {
      Record r = cache->At(i);
      listing.push_back(ListedEntry{.Path = std::string(cache->PathOf(r)), .Size = r.Size, .Mtime = r.Mtime});
    }
    for (ListedEntry& e : rest) listing.push_back(std::move(e));
    out.Listing = std::move(listing);
    return out;
  }

  ChangeSet payload;
  std::vector<Event> modified;
  for (size_t i = 0; i < cache->Count(); ++i) {
    Record r = cache->At(i);
    if (r.Delivered == kThisContent) continue;
    Event e;
    e.Type = r.Delivered == kNever ? EventType::Added : EventType::Modified;
    e.Path = cache->PathOf(r);
    e.SourceHash = encodeHash(r.Hash);
    e.Size = r.Size;
    (r.Delivered == kNever ? payload.Events : modified).push_back(std::move(e));
  }
  for (Event& e : modified) payload.Events.push_back(std::move(e));
  payload.FolderID = cache->FolderID();
  payload.Root = root_text;
  payload.GeneratedAt = base::NowUnix();
  out.Payload = std::move(payload);
  return out;
}

base::Status WriteScanCache(const std::filesystem::path& manifest_path, const Manifest& manifest) {
  const Manifest::LoadedFile& loaded = manifest.Loaded;
  if (manifest.FolderID.empty() || !manifest.MatchesFile(manifest_path)) return {};
  auto info = platform::Lstat(manifest_path);
  if (!info || info->Inode == 0 || info->Device != loaded.Device || info->Inode != loaded.Inode ||
      info->MtimeNsec != loaded.MtimeNsec || info->CtimeNsec != loaded.CtimeNsec ||
      info->Size != static_cast<int64_t>(loaded.Size)) {
    return {};
  }
  // A file changed again within one tick of the file system's clock keeps
  // its times (and, replaced, may even get the freed file number back): only
  // a file whose last change was well before it was looked at is vouched
  // for, as any later change then gets a later change time. Ticks are a few
  // milliseconds where times carry fractions of a second, up to two seconds
  // where they do not.
  const bool fine_times = info->MtimeNsec % 1'000'000'000 != 0 && info->CtimeNsec % 1'000'000'000 != 0;
  const int64_t settled = fine_times ? 50'000'000 : 3'000'000'000;
  if (loaded.SeenAtNsec == 0 || info->CtimeNsec > loaded.SeenAtNsec - settled) return {};

  Header h{};
  std::memcpy(h.Magic, kMagic, sizeof kMagic);
  h.ByteOrder = kByteOrder;
  h.Version = kVersion;
  h.Device = info->Device;
  h.Inode = info->Inode;
  h.Size = info->Size;
  h.MtimeNsec = info->MtimeNsec;
  h.CtimeNsec = info->CtimeNsec;
  h.Count = manifest.Entries.size();
  h.FolderIDBytes = static_cast<uint32_t>(manifest.FolderID.size());
  h.RootBytes = static_cast<uint32_t>(manifest.Root.size());
  std::string records, paths;
  records.reserve(h.Count * sizeof(Record));
  for (const auto& [path, e] : manifest.Entries) {
    Record r{};
    // What the file cannot hold, or a digest of another form: left to the
    // manifest.
    if (!decodeHash(e.ContentHash, r.Hash) || !base::IsValidUTF8(path)) return {};
    if (paths.size() + path.size() > std::numeric_limits<uint32_t>::max()) return {};
    r.Size = e.Size;
    r.Mtime = e.Mtime;
    r.PathOffset = static_cast<uint32_t>(paths.size());
    r.PathBytes = static_cast<uint32_t>(path.size());
    r.Delivered = e.IngestedHash.empty()            ? kNever
                  : e.IngestedHash == e.ContentHash ? kThisContent
                                                    : kOtherContent;
    records.append(reinterpret_cast<const char*>(&r), sizeof r);
    paths += path;
  }
  h.PathBytes = paths.size();
  std::string body = std::move(records);
  body += manifest.FolderID;
  body += manifest.Root;
  body += paths;
  h.Checksum = checksum(body);
  std::string text(reinterpret_cast<const char*>(&h), sizeof h);
  text += body;
  return platform::WriteFileAtomic(ScanCachePath(manifest_path), text, 0600, ".scan-cache-");
}

}  // namespace collector
