#include "collector/files/status.hpp"

#include "collector/base/json.hpp"
#include "collector/base/utf8.hpp"
#include "collector/platform/fs.hpp"

namespace collector {

std::filesystem::path StatusFilePath(const std::string& manifest) {
  return std::filesystem::path(manifest).parent_path() / "status.json";
}

std::filesystem::path SyncNowSignalPath(const std::string& manifest) {
  return std::filesystem::path(manifest).parent_path() / "sync-now";
}

std::string EncodeSyncStatus(const SyncStatus& s) {
  base::JsonWriter w(2);
  w.BeginObject();
  w.StringOmitEmpty("last_sync", s.LastSync);
  w.Field("extracted_ok", s.ExtractedOK);
  w.Field("extract_failed", s.ExtractFailed);
  if (!s.Failures.empty()) {
    w.Key("failures").BeginArray();
    for (const ExtractFail& f : s.Failures)
      w.BeginObject().Field("path", f.Path).Field("error", f.Error).EndObject();
    w.EndArray();
  }
  w.Field("extractor_ok", s.ExtractorOK);
  w.StringOmitEmpty("extractor_error", s.ExtractorError);
  w.StringOmitEmpty("cloud_version", s.CloudVersion);
  w.Field("cloud_check_ok", s.CloudCheckOK);
  if (!s.AccountDetails.empty()) {
    w.Key("account_details").BeginObject();
    for (const auto& [key, a] : s.AccountDetails) {
      w.Key(key).BeginObject();
      w.StringOmitEmpty("last_sync", a.LastSync);
      w.StringOmitEmpty("cloud_version", a.CloudVersion);
      w.Field("cloud_check_ok", a.CloudCheckOK);
      w.Field("extracted_ok", a.ExtractedOK);
      w.Field("extract_failed", a.ExtractFailed);
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

base::Status SaveSyncStatus(const std::filesystem::path& path, const SyncStatus& status) {
  RETURN_IF_ERROR(platform::MkdirAll(path.parent_path().empty() ? "." : path.parent_path()));
  return platform::WriteFileAtomic(path, EncodeSyncStatus(status), 0644, ".status-");
}

std::string shortError(const std::string& text) {
  if (base::RuneCount(text) <= 120) return text;
  return std::string(base::TruncateRunes(text, 120)) + "…";
}

}  // namespace collector
