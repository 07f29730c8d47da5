#include "collector/folder/manifest.hpp"

#include <simdjson.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <functional>

#include "collector/base/json.hpp"
#include "collector/base/sha256.hpp"
#include "collector/base/strfmt.hpp"
#include "collector/base/utf8.hpp"
#include "collector/platform/fs.hpp"

namespace collector {
namespace {

base::Error decodeError(simdjson::error_code code) {
  return base::Error::New(simdjson::error_message(code), base::ErrorKind::Parse);
}

// Reads one entry object; unknown keys are ignored, wrong types are errors.
simdjson::error_code decodeEntry(simdjson::dom::object obj, ManifestEntry& e) {
  for (auto field : obj) {
    std::string_view key = field.key;
    simdjson::error_code err = simdjson::SUCCESS;
    if (key == "content_hash") {
      if (!field.value.is_null()) {
        std::string_view v;
        err = field.value.get_string().get(v);
        e.ContentHash = v;
      }
    } else if (key == "size") {
      if (!field.value.is_null()) err = field.value.get_int64().get(e.Size);
    } else if (key == "mtime") {
      if (!field.value.is_null()) err = field.value.get_int64().get(e.Mtime);
    } else if (key == "ingested_hash") {
      if (!field.value.is_null()) {
        std::string_view v;
        err = field.value.get_string().get(v);
        e.IngestedHash = v;
      }
    } else if (key == "ingested_at") {
      if (!field.value.is_null()) err = field.value.get_int64().get(e.IngestedAt);
    } else if (key == "extracted_by") {
      if (!field.value.is_null()) {
        std::string_view v;
        err = field.value.get_string().get(v);
        e.ExtractedBy = v;
      }
    } else if (key == "card_hash" || key == "card_sum" || key == "failed_hash" || key == "failed_error") {
      if (!field.value.is_null()) {
        std::string_view v;
        err = field.value.get_string().get(v);
        (key == "card_hash"     ? e.CardHash
         : key == "card_sum"    ? e.CardSum
         : key == "failed_hash" ? e.FailedHash
                                : e.FailedError) = v;
      }
    } else if (key == "cards") {
      simdjson::dom::array cards;
      if (!field.value.is_null() && !(err = field.value.get_array().get(cards))) {
        for (auto card : cards) {
          std::string_view v;
          if ((err = card.get_string().get(v))) break;
          e.Cards.emplace_back(v);
        }
      }
    } else if (key == "failures") {
      if (!field.value.is_null()) err = field.value.get_int64().get(e.Failures);
    } else if (key == "retry_at") {
      if (!field.value.is_null()) err = field.value.get_int64().get(e.RetryAt);
    }
    if (err) return err;
  }
  return simdjson::SUCCESS;
}

// `text` is followed by SIMDJSON_PADDING readable bytes; `release` lets it go.
base::Result<Manifest> decodeManifest(std::string_view text, const std::function<void()>& release) {
  // A parser per load: its buffers are as large as the manifest and are not
  // worth keeping between passes of a long-running daemon.
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (auto err = parser.parse(text.data(), text.size(), false).get(doc))
    return std::unexpected(decodeError(err));
  // The parsed document holds its own copy of every string: let the text go
  // before the entries are built, so the two never add up.
  release();
  simdjson::dom::object root;
  if (auto err = doc.get_object().get(root)) return std::unexpected(decodeError(err));
  Manifest m;
  for (auto field : root) {
    std::string_view key = field.key;
    if (field.value.is_null()) continue;
    if (key == "folder_id" || key == "root") {
      std::string_view v;
      if (auto err = field.value.get_string().get(v)) return std::unexpected(decodeError(err));
      (key == "root" ? m.Root : m.FolderID) = v;
    } else if (key == "entries") {
      simdjson::dom::object entries;
      if (auto err = field.value.get_object().get(entries)) return std::unexpected(decodeError(err));
      for (auto item : entries) {
        ManifestEntry entry;
        if (!item.value.is_null()) {
          simdjson::dom::object obj;
          if (auto err = item.value.get_object().get(obj)) return std::unexpected(decodeError(err));
          if (auto err = decodeEntry(obj, entry)) return std::unexpected(decodeError(err));
        }
        // Stored keys are sorted, so the hint makes each insertion constant time.
        m.Entries.insert_or_assign(m.Entries.end(), std::string(item.key), std::move(entry));
      }
    } else if (key == "pending_takedowns") {
      simdjson::dom::array list;
      if (auto err = field.value.get_array().get(list)) return std::unexpected(decodeError(err));
      for (auto item : list) {
        PendingTakedown p;
        simdjson::dom::object obj;
        if (auto err = item.get_object().get(obj)) return std::unexpected(decodeError(err));
        for (auto f : obj) {
          std::string_view v;
          if (f.value.is_null()) continue;
          if (auto err = f.value.get_string().get(v)) return std::unexpected(decodeError(err));
          if (f.key == "path") p.Path = v;
          if (f.key == "page") p.Page = v;
          if (f.key == "after") p.After = v;
        }
        m.Pending.push_back(std::move(p));
      }
    } else if (key == "shared_pages") {
      simdjson::dom::object pages;
      if (auto err = field.value.get_object().get(pages)) return std::unexpected(decodeError(err));
      for (auto item : pages) {
        simdjson::dom::array paths;
        if (auto err = item.value.get_array().get(paths)) return std::unexpected(decodeError(err));
        auto& out = m.SharedPages[std::string(item.key)];
        for (auto p : paths) {
          std::string_view v;
          if (auto err = p.get_string().get(v)) return std::unexpected(decodeError(err));
          out.emplace_back(v);
        }
      }
    }
  }
  return m;
}

}  // namespace

base::Result<Manifest> DecodeManifest(std::string& text) {
  size_t len = text.size();
  text.reserve(len + simdjson::SIMDJSON_PADDING);
  return decodeManifest(std::string_view(text.data(), len), [&] { std::string().swap(text); });
}

base::Result<Manifest> LoadManifest(const std::filesystem::path& path, const std::string& root) {
  // Taken before the read: the delivery journal names the file it extends.
  const int64_t seen_at = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  auto before = platform::Lstat(path);
  // Read, never mapped (a mapping dies with SIGBUS when another program
  // truncates the file), and only a regular file of a sane size.
  auto text = platform::ReadRegularFile(path, kMaxManifestBytes, simdjson::SIMDJSON_PADDING);
  if (!text) {
    if (text.error().Kind() != base::ErrorKind::NotExist) return std::unexpected(text.error());
    Manifest fresh;
    ASSIGN_OR_RETURN(fresh.FolderID, base::NewUUID());
    fresh.Root = root;
    return fresh;
  }
  const size_t file_size = text->size();
  auto decoded =
      decodeManifest(std::string_view(text->data(), file_size), [&] { std::string().swap(*text); });
  if (!decoded) {
    return std::unexpected(base::Errorf("manifest %s 解析失敗（不覆寫、直接報錯）: %w",
                                        platform::Utf8FromPath(path), decoded.error()));
  }
  Manifest m = std::move(*decoded);
  // Taken before the identifier or root is filled in, so either change is seen.
  m.Loaded = {platform::Utf8FromPath(path), file_size, before ? before->MtimeNsec : 0, m.Fingerprint()};
  if (before) {
    m.Loaded.Device = before->Device;
    m.Loaded.Inode = before->Inode;
    m.Loaded.CtimeNsec = before->CtimeNsec;
    m.Loaded.SeenAtNsec = seen_at;
  }
  if (m.FolderID.empty()) {
    ASSIGN_OR_RETURN(m.FolderID, base::NewUUID());
  }
  if (!root.empty()) m.Root = root;
  return m;
}

std::string Manifest::Encode() const {
  base::JsonWriter w(2);
  // Sized up front: a large manifest that outgrew its buffer would be
  // copied into one twice as large, doubling the peak memory of a pass.
  size_t estimate = 256 + FolderID.size() + Root.size();
  for (const auto& [path, e] : Entries) {
    estimate += 2 * path.size() + e.ContentHash.size() + e.IngestedHash.size() + e.ExtractedBy.size() + 200;
  }
  w.Reserve(estimate);
  w.BeginObject();
  w.Field("folder_id", FolderID);
  w.Field("root", Root);
  w.Key("entries").BeginObject();
  for (const auto& [path, e] : Entries) {
    if (!base::IsValidUTF8(path)) continue;
    w.Key(path).BeginObject();
    w.Field("content_hash", e.ContentHash);
    w.Field("size", e.Size);
    w.Field("mtime", e.Mtime);
    w.StringOmitEmpty("ingested_hash", e.IngestedHash);
    w.IntOmitZero("ingested_at", e.IngestedAt);
    w.StringOmitEmpty("extracted_by", e.ExtractedBy);
    if (!e.CardHash.empty()) {
      w.Field("card_hash", e.CardHash);
      w.Key("cards").BeginArray();
      for (const std::string& card : e.Cards) w.String(card);
      w.EndArray();
      w.Field("card_sum", e.CardSum);
    }
    if (!e.FailedHash.empty()) {
      w.Field("failed_hash", e.FailedHash);
      w.Field("failures", e.Failures);
      w.Field("retry_at", e.RetryAt);
      w.StringOmitEmpty("failed_error", e.FailedError);
    }
    w.EndObject();
  }
  w.EndObject();
  if (!Pending.empty()) {
    w.Key("pending_takedowns").BeginArray();
    for (const PendingTakedown& p : Pending) {
      w.BeginObject();
      w.Field("path", p.Path);
      w.Field("page", p.Page);
      w.StringOmitEmpty("after", p.After);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!SharedPages.empty()) {
    w.Key("shared_pages").BeginObject();
    for (const auto& [page, paths] : SharedPages) {
      w.Key(page).BeginArray();
      for (const std::string& p : paths) w.String(p);
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndObject();
  std::string out = w.Take();
  out += '\n';
  return out;
}

bool Manifest::MatchesFile(const std::filesystem::path& path) const {
  if (Rewrite || Loaded.Path.empty() || Loaded.Path != platform::Utf8FromPath(path) ||
      Loaded.Fingerprint != Fingerprint()) {
    return false;
  }
  auto info = platform::Lstat(path);
  return info && info->IsRegular && info->Mode == 0600 && info->Size == static_cast<int64_t>(Loaded.Size);
}

base::Status Manifest::Save(const std::filesystem::path& path) const {
  // Encoding, rewriting and flushing an unchanged manifest on every idle
  // pass would cost more than the scan itself on a large folder.
  if (MatchesFile(path)) return {};
  return platform::WriteFileAtomic(path, Encode(), 0600, ".manifest-");
}

namespace {

// Mixes each field's hash (and every text's length, so no two field
// sequences run together into the same input) into one 64-bit value.
struct Mixer {
  uint64_t H = 1469598103934665603ULL;
  void Number(uint64_t v) {
    H ^= v + 0x9e3779b97f4a7c15ULL + (H << 6) + (H >> 2);
    H *= 0xff51afd7ed558ccdULL;
  }
  // Eight bytes a step: a large manifest is fingerprinted twice a pass,
  // and a general-purpose string hash cost more than the scan's lookups.
  void Text(std::string_view s) {
    Number(s.size());
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      H = std::rotl((H ^ word) * 0x9fb21c651e98df25ULL, 29);
    }
    if (i < s.size()) {
      uint64_t word = 0;
      std::memcpy(&word, s.data() + i, s.size() - i);
      Number(word);
    }
  }
};

}  // namespace

uint64_t Manifest::Fingerprint() const {
  Mixer f;
  f.Text(FolderID);
  f.Text(Root);
  f.Number(Entries.size());
  for (const auto& [path, e] : Entries) {
    f.Text(path);
    f.Text(e.ContentHash);
    f.Number(static_cast<uint64_t>(e.Size));
    f.Number(static_cast<uint64_t>(e.Mtime));
    f.Text(e.IngestedHash);
    f.Number(static_cast<uint64_t>(e.IngestedAt));
    f.Text(e.ExtractedBy);
    f.Text(e.CardHash);
    f.Number(e.Cards.size());
    for (const std::string& card : e.Cards) f.Text(card);
    f.Text(e.CardSum);
    f.Text(e.FailedHash);
    f.Number(static_cast<uint64_t>(e.Failures));
    f.Number(static_cast<uint64_t>(e.RetryAt));
    f.Text(e.FailedError);
  }
  f.Number(Pending.size());
  for (const PendingTakedown& p : Pending) {
    f.Text(p.Path);
    f.Text(p.Page);
    f.Text(p.After);
  }
  f.Number(SharedPages.size());
  for (const auto& [page, paths] : SharedPages) {
    f.Text(page);
    f.Number(paths.size());
    for (const std::string& p : paths) f.Text(p);
  }
  return f.H;
}

bool Manifest::MarkIngestedBy(const std::string& rel_path, const std::string& hash, int64_t at,
                              const std::string& extractor) {
  auto it = Entries.find(rel_path);
  if (it == Entries.end()) return false;
  it->second.IngestedHash = hash;
  it->second.IngestedAt = at;
  it->second.ExtractedBy = extractor;
  return true;
}

}  // namespace collector
