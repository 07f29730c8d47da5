#include "collector/cmd/ostrel-tray/config_store.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>

#include "collector/base/json.hpp"
#include "collector/platform/fs.hpp"

namespace tray {

namespace fs = std::filesystem;

namespace {

fs::path home() {
  auto h = platform::HomeDir();
  return h ? *h : fs::path();
}

bool isBlank(const std::string& s) {
  return s.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
}

using Json = nlohmann::json;

// Lenient readers: a value of another type leaves the field as it was.
void readString(const Json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it != j.end() && it->is_string()) *out = it->get<std::string>();
}
void readStringList(const Json& j, const char* key, std::vector<std::string>* out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return;
  out->clear();
  for (const Json& v : *it) out->push_back(v.is_string() ? v.get<std::string>() : std::string());
}
void readStringMap(const Json& j, const char* key, std::map<std::string, std::string>* out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_object()) return;
  out->clear();
  for (auto e = it->begin(); e != it->end(); ++e) {
    if (e.value().is_string()) (*out)[e.key()] = e.value().get<std::string>();
  }
}

AccountCfg readAccount(const Json& j) {
  AccountCfg a;
  if (!j.is_object()) return a;
  readString(j, "instance_name", &a.InstanceName);
  readString(j, "email", &a.Email);
  readString(j, "cypher_url", &a.CypherURL);
  readString(j, "namespace", &a.Namespace);
  readString(j, "api_key", &a.APIKey);
  readStringList(j, "watch_folders", &a.WatchFolders);
  readStringMap(j, "libraries", &a.Libraries);
  readString(j, "extractor", &a.Extractor);
  readString(j, "gemini_api_key", &a.GeminiAPIKey);
  readString(j, "llm_model", &a.LLMModel);
  return a;
}

void writeList(base::JsonWriter& w, const char* key, const std::vector<std::string>& list) {
  if (list.empty()) return;
  w.Key(key).BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
}
void writeMap(base::JsonWriter& w, const char* key, const std::map<std::string, std::string>& map) {
  if (map.empty()) return;
  w.Key(key).BeginObject();
  for (const auto& [k, v] : map) w.Field(k, v);
  w.EndObject();
}

void appendUnique(std::vector<std::string>& out, std::set<std::string>& seen, const std::string& s) {
  if (s.empty() || !seen.insert(s).second) return;
  out.push_back(s);
}

}  // namespace

// Paths are handed around as UTF-8 text (they go into config.json and Qt).
std::string AppDir() {
  fs::path h = home();
  return h.empty() ? std::string(".ostrel-rag") : platform::Utf8FromPath(h / ".ostrel-rag");
}
std::string ConfigPath() {
  return platform::Utf8FromPath(platform::PathFromUtf8(AppDir()) / "config.json");
}
std::string AppStatusFilePath() {
  return platform::Utf8FromPath(platform::PathFromUtf8(AppDir()) / "status.json");
}
std::string SyncNowSignalPath() {
  return platform::Utf8FromPath(platform::PathFromUtf8(AppDir()) / "sync-now");
}
std::string DefaultManifestPath() {
  return platform::Utf8FromPath(platform::PathFromUtf8(AppDir()) / "manifest.json");
}
std::string ReleaseRemovalsSignalPath() {
  return platform::Utf8FromPath(platform::PathFromUtf8(AppDir()) / "release-removals");
}
std::string PausedFlagPath() {
  return platform::Utf8FromPath(platform::PathFromUtf8(AppDir()) / "paused");
}
std::string CollectorLogPath() {
  return platform::Utf8FromPath(platform::PathFromUtf8(AppDir()) / "collector.log");
}
std::string DefaultWatchFolder() {
  fs::path h = home();
  return h.empty() ? std::string("OstrelRAG") : platform::Utf8FromPath(h / "OstrelRAG");
}

std::vector<std::string> DirectConfig::legacyFolders() const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  appendUnique(out, seen, WatchFolder);
  for (const std::string& f : WatchFolders) appendUnique(out, seen, f);
  return out;
}

std::vector<std::string> DirectConfig::Folders() const {
  if (Accounts.empty()) return legacyFolders();
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const AccountCfg& a : Accounts) {
    for (const std::string& f : a.WatchFolders) appendUnique(out, seen, f);
  }
  return out;
}

bool DecodeConfig(const std::string& text, DirectConfig* cfg) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  if (auto it = j.find("accounts"); it != j.end() && it->is_array()) {
    for (const Json& a : *it) cfg->Accounts.push_back(readAccount(a));
  }
  readString(j, "watch_folder", &cfg->WatchFolder);
  readStringList(j, "watch_folders", &cfg->WatchFolders);
  readString(j, "manifest", &cfg->Manifest);
  readString(j, "cypher_url", &cfg->CypherURL);
  readString(j, "namespace", &cfg->Namespace);
  readString(j, "api_key", &cfg->APIKey);
  readString(j, "email", &cfg->Email);
  readString(j, "instance_name", &cfg->InstanceName);
  readString(j, "library", &cfg->Library);
  readString(j, "extractor", &cfg->Extractor);
  readString(j, "claude_bin", &cfg->ClaudeBin);
  readString(j, "gemini_api_key", &cfg->GeminiAPIKey);
  readString(j, "llm_model", &cfg->LLMModel);
  readString(j, "card_ingest_workflow", &cfg->CardIngestWF);
  readStringMap(j, "libraries", &cfg->Libraries);
  readString(j, "ingest_workflow", &cfg->IngestWF);
  readString(j, "removed_workflow", &cfg->RemovedWF);
  if (auto it = j.find("poll_interval_sec"); it != j.end() && it->is_number_integer()) {
    cfg->PollSec = it->get<int64_t>();
  }
  if (auto it = j.find("max_removed_ratio"); it != j.end() && it->is_number()) {
    cfg->MaxRemoved = it->get<double>();
  }
  return true;
}

std::string EncodeConfig(const DirectConfig& cfg) {
  base::JsonWriter w(2);
  w.BeginObject();
  if (!cfg.Accounts.empty()) {
    w.Key("accounts").BeginArray();
    for (const AccountCfg& a : cfg.Accounts) {
      w.BeginObject();
      w.StringOmitEmpty("instance_name", a.InstanceName);
      w.StringOmitEmpty("email", a.Email);
      w.Field("cypher_url", a.CypherURL);
      w.Field("namespace", a.Namespace);
      w.StringOmitEmpty("api_key", a.APIKey);
      writeList(w, "watch_folders", a.WatchFolders);
      writeMap(w, "libraries", a.Libraries);
      w.StringOmitEmpty("extractor", a.Extractor);
      w.StringOmitEmpty("gemini_api_key", a.GeminiAPIKey);
      w.StringOmitEmpty("llm_model", a.LLMModel);
      w.EndObject();
    }
    w.EndArray();
  }
  w.StringOmitEmpty("watch_folder", cfg.WatchFolder);
  writeList(w, "watch_folders", cfg.WatchFolders);
  w.Field("manifest", cfg.Manifest);
  w.StringOmitEmpty("cypher_url", cfg.CypherURL);
  w.StringOmitEmpty("namespace", cfg.Namespace);
  w.StringOmitEmpty("api_key", cfg.APIKey);
  w.StringOmitEmpty("email", cfg.Email);
  w.StringOmitEmpty("instance_name", cfg.InstanceName);
  w.StringOmitEmpty("library", cfg.Library);
  w.StringOmitEmpty("extractor", cfg.Extractor);
  w.StringOmitEmpty("claude_bin", cfg.ClaudeBin);
  w.StringOmitEmpty("gemini_api_key", cfg.GeminiAPIKey);
  w.StringOmitEmpty("llm_model", cfg.LLMModel);
  w.StringOmitEmpty("card_ingest_workflow", cfg.CardIngestWF);
  writeMap(w, "libraries", cfg.Libraries);
  w.StringOmitEmpty("ingest_workflow", cfg.IngestWF);
  w.StringOmitEmpty("removed_workflow", cfg.RemovedWF);
  w.IntOmitZero("poll_interval_sec", cfg.PollSec);
  w.DoubleOmitZero("max_removed_ratio", cfg.MaxRemoved);
  w.EndObject();
  return w.Take();
}

DirectConfig LoadConfig() {
  DirectConfig cfg;
  if (auto text = platform::ReadFile(platform::PathFromUtf8(ConfigPath()))) {
    if (!DecodeConfig(*text, &cfg)) {
      cfg = DirectConfig();
      if (!isBlank(*text)) cfg.unreadableText = *text;
    }
  }

  if (cfg.Accounts.empty() && !isBlank(cfg.CypherURL)) {
    AccountCfg a;
    a.InstanceName = cfg.InstanceName;
    a.Email = cfg.Email;
    a.CypherURL = cfg.CypherURL;
    a.Namespace = cfg.Namespace;
    a.APIKey = cfg.APIKey;
    a.Libraries = cfg.Libraries;
    a.WatchFolders = cfg.legacyFolders();
    cfg.Accounts.push_back(std::move(a));
    std::ignore = SaveConfig(cfg);
  }

  bool inherited = false;
  auto inherit = [&](std::string& own, const std::string& top) {
    if (isBlank(own) && !isBlank(top)) {
      own = top;
      inherited = true;
    }
  };
  for (AccountCfg& a : cfg.Accounts) {
    inherit(a.Extractor, cfg.Extractor);
    inherit(a.GeminiAPIKey, cfg.GeminiAPIKey);
    inherit(a.LLMModel, cfg.LLMModel);
  }
  if (inherited) std::ignore = SaveConfig(cfg);

  // An earlier tray saved the default folder beside the accounts; the
  // collector then laid its template there without ever syncing it, and the
  // menu did not list it.
  if (!cfg.Accounts.empty() && cfg.WatchFolders.empty() && !cfg.WatchFolder.empty() &&
      cfg.WatchFolder == DefaultWatchFolder()) {
    cfg.WatchFolder.clear();
    std::ignore = SaveConfig(cfg);
  }

  if (cfg.Accounts.empty() && cfg.WatchFolder.empty() && cfg.WatchFolders.empty()) {
    cfg.WatchFolder = DefaultWatchFolder();
  }
  if (cfg.Manifest.empty()) cfg.Manifest = DefaultManifestPath();
  return cfg;
}

void AddWatchFolder(DirectConfig& cfg, const std::string& path) {
  if (path.empty()) return;
  if (cfg.WatchFolders.empty() && !cfg.WatchFolder.empty() && cfg.WatchFolder != DefaultWatchFolder()) {
    cfg.WatchFolders = {cfg.WatchFolder};
  }
  for (const std::string& f : cfg.WatchFolders) {
    if (f == path) return;
  }
  cfg.WatchFolders.push_back(path);
  cfg.WatchFolder = cfg.WatchFolders.front();
}

base::Status SaveConfig(DirectConfig& cfg) {
  RETURN_IF_ERROR(platform::MkdirAll(platform::PathFromUtf8(AppDir())));
  if (!cfg.unreadableText.empty()) {
    RETURN_IF_ERROR(platform::WriteFileAtomic(platform::PathFromUtf8(ConfigPath() + ".broken"),
                                              cfg.unreadableText, 0600));
    cfg.unreadableText.clear();
  }
  // Replaced in one step, so the collector starting at this moment never
  // reads half a file; owner-only, since it holds the accounts' keys.
  return platform::WriteFileAtomic(platform::PathFromUtf8(ConfigPath()), EncodeConfig(cfg), 0600);
}

}  // namespace tray
