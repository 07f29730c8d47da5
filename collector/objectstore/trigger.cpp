/*
 * Delivers a scan's changes: contents are uploaded first, then one POST announces them, and the
 * manifest is marked only after that POST succeeds. DeliverScan runs these steps in order and
 * gathers their outcome in an ObjectStoreRun, which WriteObjectStoreRun prints. Events whose
 * upload did not succeed are held back from the POST, so the receiver is not told of content that
 * is not stored. Settings come from the environment, and the trigger URL is required only for a
 * sync.
 */
#include "collector/objectstore/trigger.hpp"

#include <cstdlib>
#include <set>

#include "collector/base/strfmt.hpp"
#include "collector/base/strings.hpp"
#include "collector/base/time.hpp"

namespace collector {

namespace {

// Applies only to the client SendTrigger makes for itself; a client passed in keeps its own
// settings.
constexpr auto kTriggerTimeout = std::chrono::seconds(300);

bool isChange(const Event& e) {
  return e.Type == EventType::Added || e.Type == EventType::Modified;
}

}  // namespace

base::Result<std::string> LoadTriggerURLFromEnv() {
  const char* v = std::getenv("OSTREL_TRIGGER_URL");
  std::string url = v == nullptr ? "" : v;
  if (url.empty()) {
    return base::Fail(
        "sync 缺環境變數：OSTREL_TRIGGER_URL（named-webhook 觸發完整 URL，設定只走環境變數，絕不寫進 "
        "repo/code）");
  }
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return base::Fail(base::Sprintf("OSTREL_TRIGGER_URL 必須是完整 URL（http/https），得到：%s", url));
  }
  return url;
}

const char* DispatchStatusName(DispatchStatus status) {
  switch (status) {
    case DispatchStatus::Planned:
      return "planned";
    case DispatchStatus::Sent:
      return "sent";
    case DispatchStatus::SkippedNoChanges:
      return "skipped_no_changes";
    case DispatchStatus::Failed:
      return "failed";
  }
  return "";
}

void WriteTriggerResult(base::JsonWriter& w, const TriggerResult& r) {
  w.BeginObject();
  w.Field("status", DispatchStatusName(r.Status));
  w.IntOmitZero("http_status", r.HTTPStatus);
  w.StringOmitEmpty("error", r.Error);
  w.Field("marked_count", r.MarkedCount);
  if (!r.DroppedPaths.empty()) {
    w.Key("dropped_paths").BeginArray();
    for (const std::string& p : r.DroppedPaths) w.String(p);
    w.EndArray();
  }
  w.EndObject();
}

std::pair<ChangeSet, std::vector<std::string>> BuildSendablePayload(
    const ChangeSet& payload, const std::vector<UploadResult>& uploads) {
  std::set<std::string> stored;
  for (const UploadResult& u : uploads) {
    if (u.Status == UploadStatus::Uploaded || u.Status == UploadStatus::SkippedExists) stored.insert(u.Path);
  }
  // Copying the whole set keeps the folder, time and warnings; only the events are chosen anew.
  ChangeSet out = payload;
  out.Events.clear();
  std::vector<std::string> dropped;
  for (const Event& e : payload.Events) {
    // Removed and renamed events need no upload and pass through; an added or modified one with no
    // upload result counts as not stored.
    if (isChange(e) && !stored.contains(e.Path)) {
      dropped.push_back(e.Path);
    } else {
      out.Events.push_back(e);
    }
  }
  return {std::move(out), std::move(dropped)};
}

TriggerResponse SendTrigger(const std::string& url, const ChangeSet& payload, platform::HttpClient* client) {
  // Declared outside the branch so that the client made there lives until the request is done.
  std::unique_ptr<platform::HttpClient> own;
  if (client == nullptr) {
    own = std::make_unique<platform::HttpClient>(kTriggerTimeout);
    client = own.get();
  }
  base::JsonWriter w(0);
  WritePayload(w, payload);

  platform::HttpRequest req;
  req.Method = "POST";
  req.Url = url;
  req.Headers.emplace_back("Content-Type", "application/json");
  req.Body = w.Take();
  // The body is used only in the error text for a status outside 200 to 299, so a short piece is
  // enough.
  req.MaxResponseBytes = 512;
  auto res = client->Do(req);
  if (!res) {
    // A URL the client cannot use is not a failed delivery attempt.
    if (res.error().Kind() == base::ErrorKind::Parse) return {0, res.error()};
    return {0, base::Errorf("觸發 POST 失敗（不回寫 manifest，下輪自然重試）：%w", res.error())};
  }
  if (res->Status >= 200 && res->Status <= 299) return {res->Status, std::nullopt};
  return {res->Status, base::Errorf("觸發回 HTTP %d（不回寫 manifest，下輪自然重試）：%s", res->Status,
                                    base::TrimSpace(res->Body))};
}

// Counts only the events for which MarkIngested returns true. Removed events are passed over, and
// so is a path in `dropped`, even when `events` still lists it.
int64_t MarkIngestedEvents(Manifest& manifest, const std::vector<Event>& events,
                           const std::vector<std::string>& dropped, int64_t at) {
  const std::set<std::string> skip(dropped.begin(), dropped.end());
  int64_t marked = 0;
  for (const Event& e : events) {
    if (e.Type != EventType::Added && e.Type != EventType::Modified && e.Type != EventType::Renamed) continue;
    if (skip.contains(e.Path)) continue;
    if (manifest.MarkIngested(e.Path, e.SourceHash, at)) ++marked;
  }
  return marked;
}

void KeepUndispatched(Manifest& manifest, const std::map<std::string, ManifestEntry>& before,
                      const std::vector<Event>& events) {
  auto restore = [&](const std::string& path) {
    if (auto it = before.find(path); it != before.end()) manifest.Entries[path] = it->second;
  };
  for (const Event& e : events) {
    if (e.Type == EventType::Removed) {
      restore(e.Path);
    } else if (e.Type == EventType::Renamed) {
      // The new path is new again, so the next scan pairs it with the old one.
      restore(e.OldPath);
      manifest.Entries.erase(e.Path);
    }
  }
}

base::Result<ObjectStoreSettings> LoadObjectStoreSettings(bool sync) {
  ObjectStoreSettings s;
  ASSIGN_OR_RETURN(R2Config config, LoadR2ConfigFromEnv());
  s.R2 = NewR2Client(std::move(config));
  if (sync) {
    ASSIGN_OR_RETURN(s.TriggerUrl, LoadTriggerURLFromEnv());
  }
  return s;
}

ObjectStoreRun DeliverScan(const std::filesystem::path& root, const ChangeSet& payload, Manifest& manifest,
                           ObjectStoreSettings& settings, bool sync, bool dry_run) {
  ObjectStoreRun run;
  // Stands for a dry run or an upload without sync; a sync replaces it below with what was
  // actually offered to the trigger.
  run.Trigger = payload;
  if (dry_run) {
    run.Uploads = PlannedUploads(payload.Events);
    if (sync) run.Dispatch = TriggerResult{.Status = DispatchStatus::Planned};
    return run;
  }

  run.Uploads = UploadChanged(root, payload.Events, *settings.R2);
  // One failed upload marks the whole run as failed, yet the remaining events are still sent.
  for (const UploadResult& u : run.Uploads) {
    if (u.Status == UploadStatus::Failed) run.Failed = true;
  }
  if (!sync) return run;

  auto [sendable, dropped] = BuildSendablePayload(payload, run.Uploads);
  TriggerResult dispatch;
  dispatch.DroppedPaths = dropped;
  // Warnings alone are enough to send, so a change set whose events were all dropped may still be
  // posted.
  if (sendable.Events.empty() && sendable.Warnings.empty()) {
    dispatch.Status = DispatchStatus::SkippedNoChanges;
  } else {
    TriggerResponse sent = SendTrigger(settings.TriggerUrl, sendable);
    dispatch.HTTPStatus = sent.Status;
    if (sent.Error) {
      dispatch.Status = DispatchStatus::Failed;
      dispatch.Error = sent.Error->Message();
      run.Failed = true;
    } else {
      dispatch.Status = DispatchStatus::Sent;
      // Reached only after a 2xx answer; on a failed POST the manifest stays unmarked, so the
      // changes are not taken as delivered.
      dispatch.MarkedCount = MarkIngestedEvents(manifest, sendable.Events, dropped, base::NowUnix());
    }
  }
  // Moved only here, as sending and marking above still read the events.
  run.Trigger = std::move(sendable);
  run.Dispatch = std::move(dispatch);
  return run;
}

void WriteObjectStoreRun(base::JsonWriter& w, const ObjectStoreRun& run) {
  w.BeginObject();
  w.Key("trigger");
  WritePayload(w, run.Trigger);
  w.Key("uploads").BeginArray();
  for (const UploadResult& u : run.Uploads) WriteUploadResult(w, u);
  w.EndArray();
  if (run.Dispatch) {
    w.Key("dispatch");
    WriteTriggerResult(w, *run.Dispatch);
  }
  w.EndObject();
}

}  // namespace collector
