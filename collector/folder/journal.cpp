/*
 * Records the steps of a delivery pass as JSON lines and applies them again to a manifest loaded
 * later. The public record methods format a line and pass it to Append, which puts a header before
 * the first one; Replay checks that header and gives each following line to applyRecord in file
 * order. Writer and reader share the key names and the base size and time, so a change on one side
 * needs the same change on the other.
 */
#include "collector/folder/journal.hpp"

#include <nlohmann/json.hpp>

#include "collector/base/json.hpp"
#include "collector/files/state_file.hpp"
#include "collector/platform/fs.hpp"

namespace collector {
namespace {

// Owner access only, the mode the manifest is saved with, as the lines repeat its paths and
// hashes.
constexpr unsigned kJournalMode = 0600;
// One line of a few hundred bytes per post and take-down of one pass.
constexpr int64_t kMaxJournalBytes = int64_t{256} << 20;

// -1 stands for a manifest that came from no file, which keeps it apart from any real size, zero
// included.
int64_t baseSizeOf(const Manifest& m) {
  return m.Loaded.Path.empty() ? -1 : static_cast<int64_t>(m.Loaded.Size);
}

// The record has to stay on one line, because Replay splits at line feeds. Card and failure fields
// are not written, so a replayed record leaves those of an existing entry as they were loaded.
std::string entryRecord(const char* op, const std::string& path, const ManifestEntry& e, bool delivery) {
  base::JsonWriter w(0);
  w.BeginObject();
  w.Field("op", op);
  w.Field("path", path);
  w.Field("hash", e.ContentHash);
  w.Field("size", e.Size);
  w.Field("mtime", e.Mtime);
  if (delivery) {
    w.Field("ingested", e.IngestedHash);
    w.Field("at", e.IngestedAt);
    w.Field("by", e.ExtractedBy);
  }
  w.EndObject();
  return w.Take();
}

std::string pathRecord(const char* op, const std::string& path) {
  base::JsonWriter w(0);
  w.BeginObject();
  w.Field("op", op);
  w.Field("path", path);
  w.EndObject();
  return w.Take();
}

// A missing key or a wrong type gives an empty string, and 0 in numberOf, so an odd record cannot
// make the JSON library throw.
std::string textOf(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
int64_t numberOf(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// Applies one record; false for a record this program does not know.
bool applyRecord(const nlohmann::json& r, Manifest& m) {
  const std::string op = textOf(r, "op");
  const std::string path = textOf(r, "path");
  if (path.empty()) return false;
  auto fill = [&](ManifestEntry& e) {
    e.ContentHash = textOf(r, "hash");
    e.Size = numberOf(r, "size");
    e.Mtime = numberOf(r, "mtime");
  };
  if (op == "intent") {
    // An entry that exists already is left alone: overwriting its hash before the delivery is
    // accepted would lose what the manifest knew.
    if (!m.Entries.contains(path)) fill(m.Entries[path]);
  } else if (op == "mark") {
    ManifestEntry& e = m.Entries[path];
    fill(e);
    e.IngestedHash = textOf(r, "ingested");
    e.IngestedAt = numberOf(r, "at");
    e.ExtractedBy = textOf(r, "by");
  } else if (op == "unmark") {
    // An unknown path is no error and creates no entry; the record still counts as applied.
    if (auto it = m.Entries.find(path); it != m.Entries.end()) {
      it->second.IngestedHash.clear();
      it->second.IngestedAt = 0;
      it->second.ExtractedBy.clear();
    }
  } else if (op == "gone") {
    m.Entries.erase(path);
    std::erase_if(m.Pending, [&](const PendingTakedown& p) { return p.Path == path; });
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::filesystem::path DeliveryJournal::PathFor(const std::filesystem::path& manifest_path) {
  auto p = manifest_path;
  p += ".journal";
  return p;
}

base::Result<int> DeliveryJournal::Replay(const std::filesystem::path& journal_path, Manifest& manifest) {
  auto text = platform::ReadRegularFile(journal_path, kMaxJournalBytes);
  if (!text) {
    if (text.error().Kind() == base::ErrorKind::NotExist) return 0;
    // Not a regular file, or far too large: what it held is lost (those
    // documents are delivered again), but the folder goes on.
    RETURN_IF_ERROR(SetAsideStateFile(journal_path, text.error()));
    return 0;
  }
  int applied = 0;
  bool header = true;
  size_t pos = 0;
  for (;;) {
    size_t end = text->find('\n', pos);
    // Even a record that would parse is dropped without its line feed, since nothing shows that it
    // was written whole.
    if (end == std::string::npos) break;  // a torn last record, or none
    auto record = nlohmann::json::parse(text->begin() + static_cast<std::ptrdiff_t>(pos),
                                        text->begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
    pos = end + 1;
    // Parsing runs with exceptions off and reports bad input as discarded. Records applied before
    // this point stay in the manifest.
    if (record.is_discarded() || !record.is_object()) break;
    // If the manifest was loaded at 5200 bytes and the header says 5000, the result is 0 and no
    // record has touched it.
    if (header) {
      // Written against another manifest file: that save finished, and
      // these records are in it already.
      if (numberOf(record, "base_size") != baseSizeOf(manifest) ||
          numberOf(record, "base_mtime_ns") != manifest.Loaded.MtimeNsec) {
        return 0;
      }
      header = false;
      continue;
    }
    // An unknown operation is passed over without being counted, and the records after it are
    // still applied.
    if (applyRecord(record, manifest)) ++applied;
  }
  return applied;
}

// Copies the base values now and keeps no reference, so later changes to the manifest do not reach
// the header.
DeliveryJournal::DeliveryJournal(std::filesystem::path journal_path, const Manifest& manifest)
    : path_(std::move(journal_path)),
      base_size_(baseSizeOf(manifest)),
      base_mtime_nsec_(manifest.Loaded.MtimeNsec) {}

base::Status DeliveryJournal::Append(const std::string& line) {
  // Held across opening and writing, so two first callers cannot both create the file and lines
  // cannot interleave.
  std::lock_guard lock(mu_);
  if (!out_) {
    // A journal of an earlier, finished pass is replaced, never extended.
    std::ignore = platform::RemoveFile(path_);
    ASSIGN_OR_RETURN(out_, platform::SyncedAppender::Open(path_, kJournalMode));
    base::JsonWriter w(0);
    w.BeginObject();
    w.Field("journal", 1);
    w.Field("base_size", base_size_);
    w.Field("base_mtime_ns", base_mtime_nsec_);
    w.EndObject();
    // Header and first record go out in one call. On failure the appender is dropped, so the next
    // record starts a new file with its own header instead of following a broken one.
    if (auto s = out_->Append(w.Take() + "\n" + line + "\n"); !s) {
      out_.reset();
      return s;
    }
    return {};
  }
  return out_->Append(line + "\n");
}

base::Status DeliveryJournal::Intent(const std::string& path, const ManifestEntry& entry) {
  return Append(entryRecord("intent", path, entry, false));
}
base::Status DeliveryJournal::Mark(const std::string& path, const ManifestEntry& entry) {
  return Append(entryRecord("mark", path, entry, true));
}
base::Status DeliveryJournal::Unmark(const std::string& path) {
  return Append(pathRecord("unmark", path));
}
base::Status DeliveryJournal::Gone(const std::string& path) {
  return Append(pathRecord("gone", path));
}

// A failed removal is ignored: Replay skips the leftover once the manifest file's size or time
// differs from its header.
void DeliveryJournal::Discard(const std::filesystem::path& journal_path) {
  std::ignore = platform::RemoveFile(journal_path);
}

}  // namespace collector
