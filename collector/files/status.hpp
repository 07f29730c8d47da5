// status.json: how the last pass went, written by the collector and read
// back by it and by the tray through the one decoder here; and the signal
// files' locations.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "collector/base/error.hpp"

namespace collector {

struct ExtractFail {
  std::string Path;
  std::string Error;
  std::string RetryAt;  // when the document is tried again; empty: at the next pass

  bool operator==(const ExtractFail&) const = default;
};

struct AccountSyncStatus {
  std::string LastSync;
  std::string CloudVersion;
  bool CloudCheckOK = false;
  int64_t ExtractedOK = 0;
  int64_t ExtractFailed = 0;
  // The knowledge base could not be reached: failures in a row, and when it
  // is looked at again. Both absent while it answers.
  int64_t Unreachable = 0;
  std::string RetryAt;
  // Why it could not be reached, in words a person understands ("error",
  // left out while it answers).
  std::string Error;

  bool operator==(const AccountSyncStatus&) const = default;
};

// A pass under way: written into status.json while a pass runs (at most
// once a second) and absent once it has ended. Readers that do not know it
// see the last finished pass, as before.
struct PassProgress {
  std::string Started;               // when the pass began (time format of the file)
  std::string Updated;               // when this was written
  int64_t Todo = 0;                  // documents the pass has found to handle so far
  int64_t Done = 0;                  // handled: delivered, taken down or failed
  int64_t Failed = 0;                // of those, failed
  std::vector<std::string> Current;  // documents being worked on now
  std::string EstimatedEnd;          // empty until one document has finished
  // Pages being read by OCR: "文字辨識 3/12 頁：<document>"; empty when none.
  std::string Reading;

  bool operator==(const PassProgress&) const = default;
};

// Removals of one folder that the mass-delete guard held back in the pass.
struct HeldRemoval {
  std::string Account;  // the account's host
  std::string Root;
  int64_t RemovedCount = 0;
  int64_t ManifestCount = 0;

  bool operator==(const HeldRemoval&) const = default;
};

// A folder whose agent settings (.claude/, CLAUDE.md) changed from what the
// user approved: the Claude extractor does not run there until approved.
struct UntrustedSettings {
  std::string Account;  // the account's host
  std::string Root;     // absolute
  std::string File;     // the first changed file, relative to Root

  bool operator==(const UntrustedSettings&) const = default;
};

struct SyncStatus {
  std::string LastSync;
  int64_t ExtractedOK = 0;
  int64_t ExtractFailed = 0;
  std::vector<ExtractFail> Failures;
  bool ExtractorOK = false;
  std::string ExtractorError;
  std::string CloudVersion;
  bool CloudCheckOK = false;
  std::map<std::string, AccountSyncStatus> AccountDetails;
  std::optional<PassProgress> Progress;
  std::vector<HeldRemoval> HeldRemovals;     // "held_removals", left out when empty
  std::vector<UntrustedSettings> Untrusted;  // "untrusted_settings", left out when empty

  bool operator==(const SyncStatus&) const = default;
};

std::filesystem::path StatusFilePath(const std::string& manifest);
// status.json is read only up to this size: its failures list is per pass.
inline constexpr int64_t kMaxStatusFileBytes = int64_t{16} << 20;
// Reads and decodes the status file: a regular file only (a FIFO never
// blocks), at most kMaxStatusFileBytes.
base::Result<SyncStatus> ReadSyncStatusFile(const std::filesystem::path& path);
std::filesystem::path SyncNowSignalPath(const std::string& manifest);
// The tray's request to take down, on the next pass, the removals that the
// mass-delete guard holds back; the guard applies again after that pass.
std::filesystem::path ReleaseRemovalsSignalPath(const std::string& manifest);
// The tray's request to deliver every present document again at the next
// pass (the knowledge base lost its pages).
std::filesystem::path RedeliverSignalPath(const std::string& manifest);
std::string EncodeSyncStatus(const SyncStatus& status);
// Reads what EncodeSyncStatus wrote, leniently, since the tray shows
// whatever it can of the file: a value of the wrong type leaves only that key
// empty, a failure or account entry that is no object counts with nothing
// known of it, a held removal that is no object is left out, and unknown
// keys are ignored. Fails only for text that is not a JSON object.
base::Result<SyncStatus> DecodeSyncStatus(const std::string& text);
// Replaces the file in one step (the tray may be reading it); mode 0644.
base::Status SaveSyncStatus(const std::filesystem::path& path, const SyncStatus& status);
// Texts over 120 code points keep their first 120 and gain "…"; a retry
// note at the end (see RetryNote) is kept whole after the shortened cause.
std::string ShortError(const std::string& text);
// "<cause>（連續失敗 N 次，HH:MM 再試）", the time local: a failure that is
// waited out keeps saying what failed.
std::string RetryNote(const std::string& cause, int64_t failures, int64_t retry_at_unix);

}  // namespace collector
