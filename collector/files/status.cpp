#include "collector/files/status.hpp"

#include <nlohmann/json.hpp>

#include "collector/base/control_chars.hpp"
#include "collector/base/json.hpp"
#include "collector/base/strfmt.hpp"
#include "collector/base/time.hpp"
#include "collector/base/utf8.hpp"
#include "collector/platform/fs.hpp"

namespace collector {

std::filesystem::path StatusFilePath(const std::string& manifest) {
  return platform::PathFromUtf8(manifest).parent_path() / "status.json";
}

std::filesystem::path SyncNowSignalPath(const std::string& manifest) {
  return platform::PathFromUtf8(manifest).parent_path() / "sync-now";
}

std::filesystem::path ReleaseRemovalsSignalPath(const std::string& manifest) {
  return platform::PathFromUtf8(manifest).parent_path() / "release-removals";
}

std::filesystem::path RedeliverSignalPath(const std::string& manifest) {
  return platform::PathFromUtf8(manifest).parent_path() / "redeliver";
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
      w.BeginObject()
          .Field("path", f.Path)
          .Field("error", f.Error)
          .StringOmitEmpty("retry_at", f.RetryAt)
          .EndObject();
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
      w.IntOmitZero("unreachable", a.Unreachable);
      w.StringOmitEmpty("retry_at", a.RetryAt);
      w.StringOmitEmpty("error", a.Error);
      w.EndObject();
    }
    w.EndObject();
  }
  if (s.Progress) {
    const PassProgress& p = *s.Progress;
    w.Key("progress").BeginObject();
    w.Field("started", p.Started);
    w.Field("updated", p.Updated);
    w.Field("todo", p.Todo);
    w.Field("done", p.Done);
    w.Field("failed", p.Failed);
    w.Key("current").BeginArray();
    for (const std::string& c : p.Current) w.String(c);
    w.EndArray();
    w.StringOmitEmpty("estimated_end", p.EstimatedEnd);
    w.StringOmitEmpty("reading", p.Reading);
    w.EndObject();
  }
  if (!s.HeldRemovals.empty()) {
    w.Key("held_removals").BeginArray();
    for (const HeldRemoval& h : s.HeldRemovals) {
      w.BeginObject()
          .Field("account", h.Account)
          .Field("root", h.Root)
          .Field("removed_count", h.RemovedCount)
          .Field("manifest_count", h.ManifestCount)
          .EndObject();
    }
    w.EndArray();
  }
  if (!s.Untrusted.empty()) {
    w.Key("untrusted_settings").BeginArray();
    for (const UntrustedSettings& u : s.Untrusted) {
      w.BeginObject().Field("account", u.Account).Field("root", u.Root).Field("file", u.File).EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

base::Result<SyncStatus> DecodeSyncStatus(const std::string& text) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return base::Fail("status.json: not a JSON object", base::ErrorKind::Parse);
  // A value of the wrong type leaves only that key empty (find() on
  // something that is no object finds nothing).
  auto str = [](const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto num = [](const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_number_integer() ? it->get<int64_t>() : int64_t{0};
  };
  auto flag = [](const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_boolean() && it->get<bool>();
  };
  SyncStatus s;
  s.LastSync = str(doc, "last_sync");
  s.ExtractedOK = num(doc, "extracted_ok");
  s.ExtractFailed = num(doc, "extract_failed");
  // An entry of the wrong type still counts as one, with nothing known of it.
  if (auto it = doc.find("failures"); it != doc.end() && it->is_array()) {
    for (const auto& f : *it) s.Failures.push_back({str(f, "path"), str(f, "error"), str(f, "retry_at")});
  }
  s.ExtractorOK = flag(doc, "extractor_ok");
  s.ExtractorError = str(doc, "extractor_error");
  // A version is shown as it is: no control characters or terminal
  // sequences, whoever wrote the file.
  auto version = [&](const nlohmann::json& o) {
    return base::StripControlChars(str(o, "cloud_version"), false);
  };
  s.CloudVersion = version(doc);
  s.CloudCheckOK = flag(doc, "cloud_check_ok");
  if (auto it = doc.find("account_details"); it != doc.end() && it->is_object()) {
    for (const auto& [key, a] : it->items()) {
      s.AccountDetails[key] = AccountSyncStatus{.LastSync = str(a, "last_sync"),
                                                .CloudVersion = version(a),
                                                .CloudCheckOK = flag(a, "cloud_check_ok"),
                                                .ExtractedOK = num(a, "extracted_ok"),
                                                .ExtractFailed = num(a, "extract_failed"),
                                                .Unreachable = num(a, "unreachable"),
                                                .RetryAt = str(a, "retry_at"),
                                                .Error = str(a, "error")};
    }
  }
  if (auto it = doc.find("progress"); it != doc.end() && it->is_object()) {
    PassProgress p{.Started = str(*it, "started"),
                   .Updated = str(*it, "updated"),
                   .Todo = num(*it, "todo"),
                   .Done = num(*it, "done"),
                   .Failed = num(*it, "failed"),
                   .Current = {},
                   .EstimatedEnd = str(*it, "estimated_end"),
                   .Reading = str(*it, "reading")};
    if (auto c = it->find("current"); c != it->end() && c->is_array()) {
      for (const auto& path : *c) {
        if (path.is_string()) p.Current.push_back(path.get<std::string>());
      }
    }
    s.Progress = std::move(p);
  }
  if (auto it = doc.find("held_removals"); it != doc.end() && it->is_array()) {
    for (const auto& h : *it) {
      if (!h.is_object()) continue;
      s.HeldRemovals.push_back({.Account = str(h, "account"),
                                .Root = str(h, "root"),
                                .RemovedCount = num(h, "removed_count"),
                                .ManifestCount = num(h, "manifest_count")});
    }
  }
  if (auto it = doc.find("untrusted_settings"); it != doc.end() && it->is_array()) {
    for (const auto& u : *it) {
      if (!u.is_object()) continue;
      s.Untrusted.push_back({.Account = str(u, "account"), .Root = str(u, "root"), .File = str(u, "file")});
    }
  }
  return s;
}

base::Result<SyncStatus> ReadSyncStatusFile(const std::filesystem::path& path) {
  ASSIGN_OR_RETURN(std::string text, platform::ReadRegularFile(path, kMaxStatusFileBytes));
  return DecodeSyncStatus(text);
}

base::Status SaveSyncStatus(const std::filesystem::path& path, const SyncStatus& status) {
  RETURN_IF_ERROR(platform::MkdirAll(path.parent_path().empty() ? "." : path.parent_path()));
  return platform::WriteFileAtomic(path, EncodeSyncStatus(status), 0644, ".status-");
}

namespace {

constexpr std::string_view kNoteStart = "（連續失敗 ";
constexpr std::string_view kNoteEnd = " 再試）";

}  // namespace

std::string ShortError(const std::string& text) {
  std::string_view cause = text;
  std::string_view note;
  if (text.ends_with(kNoteEnd)) {
    if (size_t at = text.rfind(kNoteStart); at != std::string::npos) {
      cause = std::string_view(text).substr(0, at);
      note = std::string_view(text).substr(at);
    }
  }
  if (base::RuneCount(cause) <= 120) return text;
  return std::string(base::TruncateRunes(cause, 120)) + "…" + std::string(note);
}

std::string RetryNote(const std::string& cause, int64_t failures, int64_t retry_at_unix) {
  return cause +
         base::Sprintf("（連續失敗 %d 次，%s 再試）", failures, base::FormatLocalHourMinute(retry_at_unix));
}

}  // namespace collector
