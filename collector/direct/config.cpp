// config.json: loading with its defaults and checks, writing, and the rules
// derived from it (folders, library names, per-folder manifest names).
#include <nlohmann/json.hpp>

#include <cctype>
#include <set>

#include "collector/base/json.hpp"
#include "collector/base/sha256.hpp"
#include "collector/base/strfmt.hpp"
#include "collector/base/strings.hpp"
#include "collector/base/utf8.hpp"
#include "collector/direct/direct.hpp"
#include "collector/platform/fs.hpp"

namespace collector {
namespace {

using nlohmann::json;

void trimOneSlash(std::string& url) {
  if (!url.empty() && url.back() == '/') url.pop_back();
}

// Decoding with the type rules of the file: a value of the wrong type is an
// error, null leaves the field as it is, unknown keys are ignored.
struct Decoder {
  std::string error;

  bool fail(const std::string& key, const char* want) {
    if (error.empty()) error = "cannot unmarshal " + key + " into a value of type " + want;
    return false;
  }
  void text(const json& obj, const char* key, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return;
    if (!it->is_string()) return void(fail(key, "string"));
    out = it->get<std::string>();
  }
  void list(const json& obj, const char* key, std::vector<std::string>& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return;
    if (!it->is_array()) return void(fail(key, "[]string"));
    out.clear();
    for (const json& v : *it) {
      if (!v.is_string()) return void(fail(key, "[]string"));
      out.push_back(v.get<std::string>());
    }
  }
  void map(const json& obj, const char* key, std::map<std::string, std::string>& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return;
    if (!it->is_object()) return void(fail(key, "map[string]string"));
    out.clear();
    for (auto& [k, v] : it->items()) {
      if (!v.is_string()) return void(fail(key, "map[string]string"));
      out[k] = v.get<std::string>();
    }
  }
  void integer(const json& obj, const char* key, int64_t& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return;
    if (!it->is_number_integer()) return void(fail(key, "int"));
    out = it->get<int64_t>();
  }
  void number(const json& obj, const char* key, double& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return;
    if (!it->is_number()) return void(fail(key, "float64"));
    out = it->get<double>();
  }
};

base::Result<DirectConfig> DecodeConfig(const std::string& text) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    if (auto at = JsonSyntaxErrorAt(text)) {
      return base::Fail(base::Sprintf("第 %d 行第 %d 欄 JSON 語法錯誤", at->first, at->second),
                        base::ErrorKind::Parse);
    }
    return base::Fail("invalid JSON syntax", base::ErrorKind::Parse);
  }
  if (!doc.is_object())
    return base::Fail("cannot unmarshal a non-object into the configuration", base::ErrorKind::Parse);
  Decoder d;
  DirectConfig c;
  if (auto it = doc.find("accounts"); it != doc.end() && !it->is_null()) {
    if (!it->is_array())
      return base::Fail("cannot unmarshal accounts into []AccountConfig", base::ErrorKind::Parse);
    for (const json& a : *it) {
      AccountConfig acc;
      if (a.is_null()) {
        c.Accounts.push_back(acc);
        continue;
      }
      if (!a.is_object())
        return base::Fail("cannot unmarshal accounts entry into AccountConfig", base::ErrorKind::Parse);
      d.text(a, "instance_name", acc.InstanceName);
      d.text(a, "email", acc.Email);
      d.text(a, "cypher_url", acc.CypherURL);
      d.text(a, "namespace", acc.Namespace);
      d.text(a, "api_key", acc.APIKey);
      d.list(a, "watch_folders", acc.WatchFolders);
      d.map(a, "libraries", acc.Libraries);
      d.text(a, "extractor", acc.Extractor);
      d.text(a, "gemini_api_key", acc.GeminiAPIKey);
      d.text(a, "llm_model", acc.LLMModel);
      c.Accounts.push_back(std::move(acc));
    }
  }
  d.text(doc, "watch_folder", c.WatchFolder);
  d.list(doc, "watch_folders", c.WatchFolders);
  d.text(doc, "manifest", c.Manifest);
  d.text(doc, "cypher_url", c.CypherURL);
  d.text(doc, "namespace", c.Namespace);
  d.text(doc, "api_key", c.APIKey);
  d.text(doc, "email", c.Email);
  d.text(doc, "instance_name", c.InstanceName);
  d.text(doc, "library", c.Library);
  d.map(doc, "libraries", c.Libraries);
  d.text(doc, "ingest_workflow", c.IngestWF);
  d.text(doc, "removed_workflow", c.RemovedWF);
  d.text(doc, "extractor", c.Extractor);
  d.text(doc, "claude_bin", c.ClaudeBin);
  d.text(doc, "gemini_api_key", c.GeminiAPIKey);
  d.text(doc, "llm_model", c.LLMModel);
  d.text(doc, "card_ingest_workflow", c.CardIngestWF);
  d.integer(doc, "poll_interval_sec", c.PollSec);
  d.integer(doc, "extract_workers", c.ExtractWorkers);
  d.number(doc, "max_removed_ratio", c.MaxRemoved);
  if (!d.error.empty()) return base::Fail(d.error, base::ErrorKind::Parse);
  return c;
}

std::string hexPrefix(std::string_view data, size_t bytes) {
  return base::Sha256Hex(data).substr(0, bytes * 2);
}

// The manifest path split into its stem and extension (of the last element).
std::pair<std::string, std::string> splitExt(const std::string& m) {
  size_t slash = m.rfind('/');
  size_t dot = m.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {m, ""};
  return {m.substr(0, dot), m.substr(dot)};
}

void writeStringMap(base::JsonWriter& w, const char* key, const std::map<std::string, std::string>& m) {
  if (m.empty()) return;
  w.Key(key).BeginObject();
  for (const auto& [k, v] : m) w.Field(k, v);
  w.EndObject();
}

void writeStringList(base::JsonWriter& w, const char* key, const std::vector<std::string>& list) {
  if (list.empty()) return;
  w.Key(key).BeginArray();
  for (const auto& v : list) w.String(v);
  w.EndArray();
}

}  // namespace

std::string ExpandHome(const std::string& path) {
  if (path != "~" && !path.starts_with("~/")) return path;
  auto home = platform::HomeDir();
  if (!home || home->empty()) return path;
  if (path == "~") return platform::Utf8FromPath(*home);
  std::string joined =
      platform::Utf8FromPath((*home / platform::PathFromUtf8(path.substr(2))).lexically_normal());
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

std::string InstanceHostOf(const std::string& url) {
  size_t pos = 0;
  // An optional scheme: a letter, then letters, digits, "+", "-", "." up to ":".
  if (!url.empty() && std::isalpha(static_cast<unsigned char>(url[0]))) {
    size_t i = 1;
    while (i < url.size() && (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' ||
                              url[i] == '-' || url[i] == '.'))
      ++i;
    if (i < url.size() && url[i] == ':') pos = i + 1;
  }
  if (url.compare(pos, 2, "//") != 0) return url;
  pos += 2;
  size_t end = url.find_first_of("/?#", pos);
  std::string authority = url.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  for (char ch : authority) {
    if (std::isspace(static_cast<unsigned char>(ch)) || static_cast<unsigned char>(ch) < 0x20) return url;
  }
  return authority.empty() ? url : authority;
}

std::string LibrarySlug(const std::string& folder) {
  // Both separators on every system: a Windows folder (C:\Users\u\Docs)
  // must slug to its last name, as the tray registers it with the portal.
  std::string p = folder;
  while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  size_t sep = p.find_last_of("/\\");
  std::string last = p.substr(sep == std::string::npos ? 0 : sep + 1);
  std::string out;
  bool in_run = false;
  size_t i = 0;
  while (i < last.size()) {
    unsigned char c = static_cast<unsigned char>(last[i]);
    size_t len = 1;
    if (c >= 0x80) {
      char32_t r;
      len = std::max<size_t>(1, base::DecodeRune(last, i, &r));
    }
    bool copy = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
      in_run = false;
    } else if (copy) {
      out += static_cast<char>(c);
      in_run = false;
    } else if (!in_run && !out.empty()) {
      out += '_';
      in_run = true;
    }
    i += len;
  }
  size_t b = out.find_first_not_of('_');
  if (b == std::string::npos) return "";
  size_t e = out.find_last_not_of('_');
  return out.substr(b, e - b + 1);
}

AccountConfig LegacyAccountOf(const DirectConfig& c) {
  AccountConfig a;
  a.InstanceName = c.InstanceName;
  a.Email = c.Email;
  a.CypherURL = c.CypherURL;
  a.Namespace = c.Namespace;
  a.APIKey = c.APIKey;
  a.Libraries = c.Libraries;
  a.WatchFolders = c.Folders();
  return a;
}

std::vector<std::string> DirectConfig::Folders() const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& f) {
    if (!f.empty() && seen.insert(f).second) out.push_back(f);
  };
  add(WatchFolder);
  for (const auto& f : WatchFolders) add(f);
  for (const auto& a : Accounts)
    for (const auto& f : a.WatchFolders) add(ExpandHome(f));
  return out;
}

std::string DirectConfig::libraryFor(const std::string& abs_folder) const {
  if (auto it = Libraries.find(abs_folder); it != Libraries.end() && !base::IsBlank(it->second)) {
    return base::TrimSpace(it->second);
  }
  if (std::string slug = LibrarySlug(abs_folder); !slug.empty()) return slug;
  return "lib_" + hexPrefix(abs_folder, 3);
}

std::filesystem::path DirectConfig::manifestPathFor(const std::string& abs_folder) const {
  auto [stem, ext] = splitExt(Manifest);
  std::string name = stem + "-" + hexPrefix(InstanceHostOf(CypherURL) + "\n" + abs_folder, 4);
  if (SharedFolders.contains(abs_folder)) name += "-" + hexPrefix(Namespace, 4);
  return platform::PathFromUtf8(name + ext);
}

std::vector<std::filesystem::path> DirectConfig::oldManifestPaths(const std::string& abs_folder) const {
  auto [stem, ext] = splitExt(Manifest);
  std::vector<std::filesystem::path> older;
  if (auto shared = SharedFolders.find(abs_folder); shared != SharedFolders.end()) {
    // What the folder's one manifest recorded was delivered to one account
    // only, and which one is unknown: the first keeps it, the others start
    // afresh and so deliver everything (which at worst posts a page twice).
    if (!shared->second) return older;
    older.push_back(platform::PathFromUtf8(
        stem + "-" + hexPrefix(InstanceHostOf(CypherURL) + "\n" + abs_folder, 4) + ext));
  }
  older.push_back(platform::PathFromUtf8(stem + "-" + hexPrefix(abs_folder, 4) + ext));
  older.push_back(platform::PathFromUtf8(Manifest));
  return older;
}

void DirectConfig::migrateManifestIfNeeded(const std::string& abs_folder,
                                           const std::filesystem::path& target) const {
  if (platform::Lstat(target)) return;
  for (const auto& candidate : oldManifestPaths(abs_folder)) {
    if (candidate.native() == target.native()) continue;
    // Only a manifest file is moved. `manifest` may name a directory (the
    // watched folder, the state folder) or a link by mistake; renaming that
    // would move the user's own folder, and does so even in a dry run.
    auto info = platform::Lstat(candidate);
    if (!info || !info->is_regular) continue;
    std::error_code ec;
    std::filesystem::rename(candidate, target, ec);  // a failed move is left for the next pass
    return;
  }
}

base::Result<DirectConfig> LoadDirectConfig(const std::string& path) {
  auto text = platform::ReadFile(platform::PathFromUtf8(path));
  if (!text) return std::unexpected(base::Error::Wrap("讀 config 失敗", text.error()));
  auto decoded = DecodeConfig(*text);
  if (!decoded) return std::unexpected(base::Error::Wrap("config JSON 解析失敗", decoded.error()));
  DirectConfig c = std::move(*decoded);

  c.Manifest = ExpandHome(c.Manifest);
  c.WatchFolder = ExpandHome(c.WatchFolder);
  for (auto& f : c.WatchFolders) f = ExpandHome(f);
  for (auto& a : c.Accounts)
    for (auto& f : a.WatchFolders) f = ExpandHome(f);

  if (c.Accounts.empty() && !c.CypherURL.empty()) c.Accounts.push_back(LegacyAccountOf(c));

  for (auto& a : c.Accounts) {
    if (base::IsBlank(a.Extractor) && !base::IsBlank(c.Extractor)) a.Extractor = c.Extractor;
    if (base::IsBlank(a.GeminiAPIKey) && !base::IsBlank(c.GeminiAPIKey)) a.GeminiAPIKey = c.GeminiAPIKey;
    if (base::IsBlank(a.LLMModel) && !base::IsBlank(c.LLMModel)) a.LLMModel = c.LLMModel;
  }

  std::vector<std::string> missing;
  if (c.Manifest.empty()) missing.push_back("manifest");
  if (c.Accounts.empty()) missing.push_back("accounts（或 cypher_url 連線設定）");
  for (size_t i = 0; i < c.Accounts.size(); ++i) {
    if (c.Accounts[i].CypherURL.empty()) missing.push_back(base::Sprintf("accounts[%d] 缺 cypher_url", i));
    if (c.Accounts[i].Namespace.empty()) missing.push_back(base::Sprintf("accounts[%d] 缺 namespace", i));
  }
  if (!missing.empty()) {
    std::string joined;
    for (size_t i = 0; i < missing.size(); ++i) joined += (i ? ", " : "") + missing[i];
    return base::Fail(base::Sprintf("config 缺必填欄位：%s", joined));
  }

  for (auto& a : c.Accounts) {
    if (a.APIKey.empty()) a.APIKey = a.Namespace;
    trimOneSlash(a.CypherURL);
  }
  if (c.APIKey.empty()) c.APIKey = c.Namespace;
  if (c.Library.empty()) c.Library = "kb";
  if (c.IngestWF.empty()) c.IngestWF = "rag_ingest_direct";
  if (c.RemovedWF.empty()) c.RemovedWF = "rag_takedown_direct";
  if (c.CardIngestWF.empty()) c.CardIngestWF = "rag_ingest_card";
  if (c.LLMModel.empty()) c.LLMModel = "gemma-4-31b-it";

  if (!c.Extractor.empty() && c.Extractor != "claude" && c.Extractor != "gemma") {
    return base::Fail(base::Sprintf("extractor 只能是 claude / gemma（或留空走舊制），got %q", c.Extractor));
  }
  if (c.PollSec < 1) c.PollSec = 5;
  // A day at most: the daemon turns the interval into clock durations, and
  // a huge value overflows them (into a pass every second) differently on
  // each platform.
  if (c.PollSec > kMaxPollSec) c.PollSec = kMaxPollSec;
  if (c.MaxRemoved <= 0) c.MaxRemoved = 0.4;
  trimOneSlash(c.CypherURL);
  return c;
}

std::string EncodeDirectConfig(const DirectConfig& c) {
  base::JsonWriter w(2);
  w.BeginObject();
  if (!c.Accounts.empty()) {
    w.Key("accounts").BeginArray();
    for (const AccountConfig& a : c.Accounts) {
      w.BeginObject();
      w.StringOmitEmpty("instance_name", a.InstanceName);
      w.StringOmitEmpty("email", a.Email);
      w.Field("cypher_url", a.CypherURL);
      w.Field("namespace", a.Namespace);
      w.StringOmitEmpty("api_key", a.APIKey);
      writeStringList(w, "watch_folders", a.WatchFolders);
      writeStringMap(w, "libraries", a.Libraries);
      w.StringOmitEmpty("extractor", a.Extractor);
      w.StringOmitEmpty("gemini_api_key", a.GeminiAPIKey);
      w.StringOmitEmpty("llm_model", a.LLMModel);
      w.EndObject();
    }
    w.EndArray();
  }
  w.StringOmitEmpty("watch_folder", c.WatchFolder);
  writeStringList(w, "watch_folders", c.WatchFolders);
  w.Field("manifest", c.Manifest);
  w.StringOmitEmpty("cypher_url", c.CypherURL);
  w.StringOmitEmpty("namespace", c.Namespace);
  w.StringOmitEmpty("api_key", c.APIKey);
  w.StringOmitEmpty("email", c.Email);
  w.StringOmitEmpty("instance_name", c.InstanceName);
  w.Field("library", c.Library);
  writeStringMap(w, "libraries", c.Libraries);
  w.Field("ingest_workflow", c.IngestWF);
  w.Field("removed_workflow", c.RemovedWF);
  w.StringOmitEmpty("extractor", c.Extractor);
  w.StringOmitEmpty("claude_bin", c.ClaudeBin);
  w.StringOmitEmpty("gemini_api_key", c.GeminiAPIKey);
  w.StringOmitEmpty("llm_model", c.LLMModel);
  w.StringOmitEmpty("card_ingest_workflow", c.CardIngestWF);
  w.Field("poll_interval_sec", c.PollSec);
  w.Field("max_removed_ratio", c.MaxRemoved);
  w.IntOmitZero("extract_workers", c.ExtractWorkers);
  w.EndObject();
  return w.Take();
}

// The file holds API keys: it is replaced in one step (the tray reads it at
// start and must never see half of it) and always left readable by its
// owner alone.
base::Status SaveDirectConfig(const std::string& path, const DirectConfig& config) {
  return platform::WriteFileAtomic(platform::PathFromUtf8(path), EncodeDirectConfig(config), 0600,
                                   ".config-");
}

}  // namespace collector
