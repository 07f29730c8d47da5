/*
 * Turns a change set into the JSON that is sent out. WritePayload writes the folder's fields and
 * passes each event and warning to its own writer, all on the caller's JsonWriter, so the order of
 * calls is the order of the output. Keys for empty or zero values are mostly left out.
 */
#include "collector/objectstore/payload.hpp"

#include <string_view>

namespace collector {

std::string R2KeyOf(const std::string& content_hash) {
  std::string_view h = content_hash;
  // A digest without the prefix is used whole: "sha256:ab12" and "ab12" both give "raw/ab12".
  if (h.starts_with("sha256:")) h.remove_prefix(std::string_view("sha256:").size());
  return "raw/" + std::string(h);
}

void WriteEvent(base::JsonWriter& w, const Event& e) {
  w.BeginObject();
  w.Field("type", EventTypeName(e.Type));
  w.Field("path", e.Path);
  w.StringOmitEmpty("old_path", e.OldPath);
  w.Field("source_hash", e.SourceHash);
  // Tests whether a size is present, not its value, so an empty file still reports 0.
  if (e.Size) w.Field("size", *e.Size);
  if (e.Type == EventType::Added || e.Type == EventType::Modified) w.Field("r2_key", R2KeyOf(e.SourceHash));
  w.EndObject();
}

void WriteWarning(base::JsonWriter& w, const Warning& warning) {
  w.BeginObject();
  w.Field("code", warning.Code);
  w.Field("message", warning.Message);
  w.IntOmitZero("removed_count", warning.RemovedCount);
  w.IntOmitZero("manifest_count", warning.ManifestCount);
  w.DoubleOmitZero("threshold_ratio", warning.ThresholdRatio);
  w.EndObject();
}

void WritePayload(base::JsonWriter& w, const ChangeSet& p) {
  w.BeginObject();
  w.Field("schema_version", kTriggerSchemaVersion);
  w.Field("folder_id", p.FolderID);
  w.StringOmitEmpty("root", p.Root);
  w.IntOmitZero("generated_at", p.GeneratedAt);
  w.Key("events").BeginArray();
  for (const Event& e : p.Events) WriteEvent(w, e);
  w.EndArray();
  if (!p.Warnings.empty()) {
    w.Key("warnings").BeginArray();
    for (const Warning& warning : p.Warnings) WriteWarning(w, warning);
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace collector
