// The trigger of a sync run: the payload of one scan, minus the changes
// whose content did not reach the object store, posted to the downstream
// service; and the recording of what it accepted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collector/base/error.hpp"
#include "collector/base/json.hpp"
#include "collector/folder/manifest.hpp"
#include "collector/folder/scan.hpp"
#include "collector/objectstore/payload.hpp"
#include "collector/objectstore/upload.hpp"
#include "collector/platform/http.hpp"

namespace collector {

// OSTREL_TRIGGER_URL; it must begin with "http://" or "https://".
base::Result<std::string> LoadTriggerURLFromEnv();

// What became of the trigger: planned (a dry run), sent, not needed, or
// not accepted.
enum class DispatchStatus { Planned, Sent, SkippedNoChanges, Failed };
// "planned", "sent", "skipped_no_changes", "failed", as the run prints it.
const char* DispatchStatusName(DispatchStatus status);

struct TriggerResult {
  DispatchStatus Status = DispatchStatus::Planned;
  int HTTPStatus = 0;
  std::string Error;
  int64_t MarkedCount = 0;
  std::vector<std::string> DroppedPaths;
};

void WriteTriggerResult(base::JsonWriter& w, const TriggerResult& r);

// The payload to announce: every event of `payload` except the "added" and
// "modified" ones whose upload neither succeeded nor found the object
// already there; their paths come back as the dropped paths, in event order.
std::pair<ChangeSet, std::vector<std::string>> BuildSendablePayload(const ChangeSet& payload,
                                                                    const std::vector<UploadResult>& uploads);

struct TriggerResponse {
  int Status = 0;  // 0 when no response came
  std::optional<base::Error> Error;
};

// POSTs the payload as compact JSON. `client` null: a client with a
// 300-second time-out is made for the call.
TriggerResponse SendTrigger(const std::string& url, const ChangeSet& payload,
                            platform::HttpClient* client = nullptr);

// Records the delivery of every "added", "modified" and "renamed" event whose
// path was not dropped; returns how many manifest entries were marked.
int64_t MarkIngestedEvents(Manifest& manifest, const std::vector<Event>& events,
                           const std::vector<std::string>& dropped, int64_t at);

// After a trigger that failed: puts the moves and removals of `events` back
// as they were before the scan (`before`: the entries of the manifest as
// loaded), so that the next scan reports them again. Additions and changes
// come back by themselves, as nothing marked them.
void KeepUndispatched(Manifest& manifest, const std::map<std::string, ManifestEntry>& before,
                      const std::vector<Event>& events);

// What an upload or sync run needs from the environment, read before the scan.
struct ObjectStoreSettings {
  std::unique_ptr<R2Client> R2;
  std::string TriggerUrl;  // sync only
};
base::Result<ObjectStoreSettings> LoadObjectStoreSettings(bool sync);

// The uploads and, for sync, the dispatch of one scan, and the printed result.
struct ObjectStoreRun {
  ChangeSet Trigger;  // the scan's payload; for a sent sync, the sent one
  std::vector<UploadResult> Uploads;
  std::optional<TriggerResult> Dispatch;  // sync only
  bool Failed = false;                    // an upload or the trigger failed
};

// Uploads (or, in a dry run, plans) the payload's changes and, for sync,
// announces them and marks the manifest. `settings` is unused in a dry run.
ObjectStoreRun DeliverScan(const std::filesystem::path& root, const ChangeSet& payload, Manifest& manifest,
                           ObjectStoreSettings& settings, bool sync, bool dry_run);

void WriteObjectStoreRun(base::JsonWriter& w, const ObjectStoreRun& run);

}  // namespace collector
