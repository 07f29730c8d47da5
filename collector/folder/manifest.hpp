// A watched folder's manifest: what was found at the last scan and what
// was last delivered downstream, per document.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "collector/base/error.hpp"

namespace collector {

struct ManifestEntry {
  std::string ContentHash;   // "sha256:" + 64 hex digits at the last scan
  int64_t Size = 0;          // bytes at the last scan
  int64_t Mtime = 0;         // whole seconds since 1970 at the last scan
  std::string IngestedHash;  // last content delivered; empty: never
  int64_t IngestedAt = 0;    // when that delivery succeeded
  std::string ExtractedBy;   // extractor of the last delivered card

  // The local cards and the source bytes they were made from: while the
  // document still has those bytes (and the cards are untouched), a failed
  // post is retried with them, without the model.
  std::string CardHash;            // content hash the cards were made from
  std::vector<std::string> Cards;  // their paths below the folder
  std::string CardSum;             // digest of the cards' bytes as written

  // Back-off after failures of this content: no new try before RetryAt.
  std::string FailedHash;   // the content that failed; another content starts afresh
  int64_t Failures = 0;     // failures in a row
  int64_t RetryAt = 0;      // whole seconds since 1970
  std::string FailedError;  // what the last failure said, told again while it is waited out
};

// A page that must come down (and its local card go) once the service
// accepts the take-down: kept until then, so a failed take-down is retried.
struct PendingTakedown {
  std::string Path;   // the document's relative path when it was last present
  std::string Page;   // its page name
  std::string After;  // a rename's new path: wait until that one is delivered
};

struct Manifest {
  std::string FolderID;
  std::string Root;
  // Relative path ("/"-separated) → entry; iterates in byte order.
  // Paths that are not valid UTF-8 are never written to the file (JSON
  // cannot carry them unchanged, and two of them could collapse into one).
  std::map<std::string, ManifestEntry> Entries;
  // Direct mode only ("pending_takedowns", omitted when empty; other readers
  // ignore it): take-downs not yet accepted, in the order they arose.
  std::vector<PendingTakedown> Pending;
  // Direct mode only ("shared_pages", omitted when empty): page names that
  // several present documents map to, with their paths, as last reported.
  std::map<std::string, std::vector<std::string>> SharedPages;

  // The file's text: two-blank indentation and a final newline.
  std::string Encode() const;
  // Replaces the file in one step; the file ends with mode 0600.
  base::Status Save(const std::filesystem::path& path) const;
  // The file at `path` is the one this manifest was loaded from and holds
  // it unchanged (with mode 0600): Save would leave it alone.
  bool MatchesFile(const std::filesystem::path& path) const;
  // Records a delivery; false when the manifest has no entry for rel_path.
  bool MarkIngestedBy(const std::string& rel_path, const std::string& hash, int64_t at,
                      const std::string& extractor);
  bool MarkIngested(const std::string& rel_path, const std::string& hash, int64_t at) {
    return MarkIngestedBy(rel_path, hash, at, "");
  }

  // What the file held when it was loaded: saving a manifest that still
  // holds exactly that (an idle pass) leaves the file alone.
  struct LoadedFile {
    std::string Path;
    size_t Size = 0;
    int64_t MtimeNsec = 0;
    uint64_t Fingerprint = 0;
    // Which file it was (zero where the platform does not tell).
    uint64_t Device = 0;
    uint64_t Inode = 0;
    int64_t CtimeNsec = 0;
    // The clock just before the file was looked at (nanoseconds since 1970).
    int64_t SeenAtNsec = 0;
  };
  LoadedFile Loaded;
  // Set by a scan that met entries as recent as the file: the next save
  // writes even an unchanged manifest, so that the file's time moves on.
  bool Rewrite = false;

  // A digest of every field and entry, for telling whether anything changed.
  uint64_t Fingerprint() const;
};

// The largest manifest file read: some 2,000 bytes a document at most, so
// far more than any watched folder needs.
inline constexpr int64_t kMaxManifestBytes = int64_t{1} << 30;

// Reads the manifest at `path`. A missing file gives a new manifest (fresh
// folder identifier, nothing written); an unreadable one its read error; a
// damaged one a parse error, leaving the file as it is. A non-empty `root`
// replaces the stored root.
base::Result<Manifest> LoadManifest(const std::filesystem::path& path, const std::string& root);

// Decodes a manifest's text (exposed for tests and benchmarks).
base::Result<Manifest> DecodeManifest(std::string& text_with_padding);

}  // namespace collector
