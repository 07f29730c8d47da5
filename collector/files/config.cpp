/*
 * Turns the text of config.json into a ConfigRecord and back, and derives settings from the
 * record. DecodeConfig passes one FieldReader over the accounts and then the top-level keys; a
 * strict reader remembers the first wrong type, which is tested once at the end. The two encoders
 * share writeHead and writeEngine but differ in key order and in which empty values they leave
 * out. After decoding, AddLegacyAccount should run before InheritEngineSettings, because the
 * account it builds has no engine settings until they are inherited. The remaining functions
 * expand "~", locate syntax errors and name libraries after folders.
 */
#include "collector/files/config.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "collector/base/json.hpp"
#include "collector/base/json_syntax.hpp"
#include "collector/base/sha256.hpp"
#include "collector/base/strfmt.hpp"
#include "collector/base/strings.hpp"
#include "collector/base/utf8.hpp"
#include "collector/platform/fs.hpp"

namespace collector {
namespace {

using nlohmann::json;

// What a person reads when a key holds the wrong kind of value: the key and
// the kind it takes, in the words the file's own syntax uses.
std::string wrongTypeMessage(const std::string& key, std::string_view want) {
  std::string kind;
  if (want == "string") {
    kind = "文字（用雙引號括起來，例如 \"abc\"）";
  } else if (want == "[]string") {
    kind = "文字清單（例如 [\"/path/a\", \"/path/b\"]）";
  } else if (want == "map[string]string") {
    kind = "文字對照表（例如 {\"/path/a\": \"kb\"}）";
  } else if (want == "int") {
    kind = "整數（例如 5，不加引號、沒有小數點）";
  } else if (want == "float64") {
    kind = "數字（例如 0.4，不加引號）";
  } else if (want == "[]AccountConfig") {
    kind = "帳號清單（[{…}, {…}]）";
  } else if (want == "AccountConfig") {
    kind = "帳號（{…}）";
  } else {
    // A kind without its own wording is shown under its plain name.
    kind = std::string(want);
  }
  return base::Sprintf("設定「%s」的值型別不對：應該是%s", key, kind);
}

// Reads one key at a time with the rules of the decoding mode; a strict
// reader keeps the first wrong type it met.
class FieldReader {
 public:
  explicit FieldReader(ConfigDecoding mode) : strict_(mode == ConfigDecoding::Strict) {}

  // Empty means no wrong type was kept; outside strict mode it stays empty.
  const std::string& Error() const { return error_; }
  // Set while an account is read: "accounts[2]." names the key's place.
  void SetPlace(std::string place) { prefix_ = std::move(place); }

  // `out` is left untouched when the key is missing, null or of the wrong type, so the caller's
  // default survives. The other readers treat such a value as a whole in the same way.
  void Text(const json& obj, const char* key, std::string& out) {
    const json* v = Find(obj, key);
    if (v == nullptr) return;
    if (!v->is_string()) return WrongType(key, "string");
    out = v->get<std::string>();
  }
  void List(const json& obj, const char* key, std::vector<std::string>& out) {
    const json* v = Find(obj, key);
    if (v == nullptr) return;
    if (!v->is_array()) return WrongType(key, "[]string");
    // The file's list replaces what `out` held, so an explicit [] empties it.
    out.clear();
    for (const json& e : *v) {
      if (e.is_string()) {
        out.push_back(e.get<std::string>());
      } else if (strict_) {
        return WrongType(key, "[]string");
      } else {
        // Outside strict mode an element of another type becomes an empty string, which keeps the
        // others in place: ["a", 5, "b"] gives "a", "", "b".
        out.emplace_back();
      }
    }
  }
  // Unlike List, this drops an entry whose value is not a string when the mode is not strict:
  // {"/a": "kb", "/b": 7} keeps "/a" alone.
  void Map(const json& obj, const char* key, std::map<std::string, std::string>& out) {
    const json* v = Find(obj, key);
    if (v == nullptr) return;
    if (!v->is_object()) return WrongType(key, "map[string]string");
    out.clear();
    for (auto& [k, e] : v->items()) {
      if (e.is_string()) {
        out[k] = e.get<std::string>();
      } else if (strict_) {
        return WrongType(key, "map[string]string");
      }
    }
  }
  void Integer(const json& obj, const char* key, int64_t& out) {
    const json* v = Find(obj, key);
    if (v == nullptr) return;
    // The test goes by how the number is written: 5 passes, while 5.0 is a floating-point value
    // and is refused.
    if (!v->is_number_integer()) return WrongType(key, "int");
    out = v->get<int64_t>();
  }
  void Number(const json& obj, const char* key, double& out) {
    const json* v = Find(obj, key);
    if (v == nullptr) return;
    // Whole numbers pass too, so a ratio may be written as 1.
    if (!v->is_number()) return WrongType(key, "float64");
    out = v->get<double>();
  }

 private:
  // nullptr for a missing key and for null: both leave the field as it is.
  static const json* Find(const json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() || it->is_null() ? nullptr : &*it;
  }
  void WrongType(const char* key, const char* want) {
    // "First" means the order in which the keys are read, not their order in the file: if both
    // "manifest" and "email" are wrong, "manifest" is reported, since DecodeConfig reads it
    // earlier.
    if (strict_ && error_.empty()) error_ = wrongTypeMessage(prefix_ + key, want);
  }

  bool strict_;
  std::string error_;
  std::string prefix_;
};

// Starts from a fresh AccountConfig, so nothing carries over from the account before. A wrong type
// is left in the reader, and the account may then be only partly filled.
AccountConfig readAccount(FieldReader& r, const json& a) {
  AccountConfig acc;
  r.Text(a, "instance_name", acc.InstanceName);
  r.Text(a, "email", acc.Email);
  r.Text(a, "cypher_url", acc.CypherURL);
  r.Text(a, "namespace", acc.Namespace);
  r.Text(a, "api_key", acc.APIKey);
  r.List(a, "watch_folders", acc.WatchFolders);
  r.Map(a, "libraries", acc.Libraries);
  r.Text(a, "extractor", acc.Extractor);
  r.Text(a, "gemini_api_key", acc.GeminiAPIKey);
  r.Text(a, "llm_model", acc.LLMModel);
  return acc;
}

// A missing or null "accounts" gives an empty list, the state in which UsesLegacyAccount goes on
// to look at the top-level keys.
base::Result<std::vector<AccountConfig>> readAccounts(FieldReader& r, const json& doc, bool strict) {
  std::vector<AccountConfig> accounts;
  auto it = doc.find("accounts");
  if (it == doc.end() || it->is_null()) return accounts;
  if (!it->is_array()) {
    if (!strict) return accounts;
    return base::Fail(wrongTypeMessage("accounts", "[]AccountConfig"), base::ErrorKind::Parse);
  }
  for (const json& a : *it) {
    // The size serves as the index because each element either adds exactly one account or ends
    // the function.
    const std::string place = base::Sprintf("accounts[%d]", accounts.size());
    if (a.is_object()) {
      r.SetPlace(place + ".");
      accounts.push_back(readAccount(r, a));
      // The same reader goes on to the top-level keys; without this reset their errors would be
      // named as part of the last account.
      r.SetPlace("");
    } else if (a.is_null() || !strict) {
      // An empty account holds the element's place, so in [{…}, null, {…}] the last one is still
      // accounts[2].
      accounts.emplace_back();
    } else {
      // This returns at once, ahead of any wrong type the reader already holds.
      return base::Fail(wrongTypeMessage(place, "AccountConfig"), base::ErrorKind::Parse);
    }
  }
  return accounts;
}

// The parse in DecodeConfig says only that it failed, so the strict message gets its line and
// column from a second scan. If that scan finds no error, the general message is used.
base::Error notJson(const std::string& text, bool strict) {
  if (!strict) return base::Error::New("config.json: not a JSON object", base::ErrorKind::Parse);
  if (auto at = JsonSyntaxErrorAt(text)) {
    return base::Error::New(base::Sprintf("第 %d 行第 %d 欄 JSON 語法錯誤", at->first, at->second),
                            base::ErrorKind::Parse);
  }
  return base::Error::New("invalid JSON syntax", base::ErrorKind::Parse);
}

void writeStringList(base::JsonWriter& w, const char* key, const std::vector<std::string>& list) {
  // An empty list writes no key at all; decoding then leaves the field at its default.
  if (list.empty()) return;
  w.Key(key).BeginArray();
  for (const std::string& v : list) w.String(v);
  w.EndArray();
}

void writeStringMap(base::JsonWriter& w, const char* key, const std::map<std::string, std::string>& m) {
  if (m.empty()) return;
  w.Key(key).BeginObject();
  // std::map iterates in key order, so the same map is written the same way each time.
  for (const auto& [k, v] : m) w.Field(k, v);
  w.EndObject();
}

// The accounts and the keys that open the file, the same in both writers.
void writeHead(base::JsonWriter& w, const ConfigRecord& c) {
  if (!c.Accounts.empty()) {
    w.Key("accounts").BeginArray();
    for (const AccountConfig& a : c.Accounts) {
      w.BeginObject();
      w.StringOmitEmpty("instance_name", a.InstanceName);
      w.StringOmitEmpty("email", a.Email);
      // Inside an account these two keys are written even when empty; at the top level they are
      // left out when empty.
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
}

// The card-making keys, a run that both writers keep together.
void writeEngine(base::JsonWriter& w, const ConfigRecord& c) {
  w.StringOmitEmpty("extractor", c.Extractor);
  w.StringOmitEmpty("claude_bin", c.ClaudeBin);
  w.StringOmitEmpty("gemini_api_key", c.GeminiAPIKey);
  w.StringOmitEmpty("llm_model", c.LLMModel);
  w.StringOmitEmpty("card_ingest_workflow", c.CardIngestWF);
}

}  // namespace

// Puts the single folder first, then the list, skipping empty strings and repeats. With "/a" as
// WatchFolder and {"/b", "/a", ""} as WatchFolders the result is "/a", "/b". Paths are compared as
// text, so "/a" and "/a/" both stay.
std::vector<std::string> ConfigRecord::LegacyFolders() const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& f) {
    if (!f.empty() && seen.insert(f).second) out.push_back(f);
  };
  add(WatchFolder);
  for (const std::string& f : WatchFolders) add(f);
  return out;
}

base::Result<ConfigRecord> DecodeConfig(const std::string& text, ConfigDecoding mode) {
  const bool strict = mode == ConfigDecoding::Strict;
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::unexpected(notJson(text, strict));
  if (!doc.is_object()) {
    if (!strict) return std::unexpected(notJson(text, strict));
    // The text is valid JSON here, so there is no error position to give and the message explains
    // the expected shape instead.
    return base::Fail("設定檔的最外層應該是一個物件（{…}），不是清單或單一個值", base::ErrorKind::Parse);
  }
  FieldReader r(mode);
  ConfigRecord c;
  ASSIGN_OR_RETURN(c.Accounts, readAccounts(r, doc, strict));
  r.Text(doc, "watch_folder", c.WatchFolder);
  r.List(doc, "watch_folders", c.WatchFolders);
  r.Text(doc, "manifest", c.Manifest);
  r.Text(doc, "cypher_url", c.CypherURL);
  r.Text(doc, "namespace", c.Namespace);
  r.Text(doc, "api_key", c.APIKey);
  r.Text(doc, "email", c.Email);
  r.Text(doc, "instance_name", c.InstanceName);
  r.Text(doc, "library", c.Library);
  r.Map(doc, "libraries", c.Libraries);
  r.Text(doc, "ingest_workflow", c.IngestWF);
  r.Text(doc, "removed_workflow", c.RemovedWF);
  r.Text(doc, "extractor", c.Extractor);
  r.Text(doc, "claude_bin", c.ClaudeBin);
  r.Text(doc, "gemini_api_key", c.GeminiAPIKey);
  r.Text(doc, "llm_model", c.LLMModel);
  r.Text(doc, "card_ingest_workflow", c.CardIngestWF);
  r.Integer(doc, "poll_interval_sec", c.PollSec);
  r.Integer(doc, "extract_workers", c.ExtractWorkers);
  r.Text(doc, "ocr_languages", c.OcrLanguages);
  r.Integer(doc, "ocr_max_pages", c.OcrMaxPages);
  r.Number(doc, "max_removed_ratio", c.MaxRemoved);
  // One test after all keys is enough, because the reader keeps its error; a partly filled record
  // is not returned.
  if (!r.Error().empty()) return base::Fail(r.Error(), base::ErrorKind::Parse);
  return c;
}

// The two writers side by side. Each program has written its order for
// long enough that people diff and hand-edit the files; neither changes.

std::string EncodeConfigAsCollector(const ConfigRecord& c) {
  // This writer always writes the library, the two workflows, the poll interval and the removal
  // ratio, so an empty or zero value is read back as such.
  base::JsonWriter w(2);
  w.BeginObject();
  writeHead(w, c);
  w.Field("library", c.Library);
  writeStringMap(w, "libraries", c.Libraries);
  w.Field("ingest_workflow", c.IngestWF);
  w.Field("removed_workflow", c.RemovedWF);
  writeEngine(w, c);
  w.Field("poll_interval_sec", c.PollSec);
  w.Field("max_removed_ratio", c.MaxRemoved);
  w.IntOmitZero("extract_workers", c.ExtractWorkers);
  w.StringOmitEmpty("ocr_languages", c.OcrLanguages);
  w.IntOmitZero("ocr_max_pages", c.OcrMaxPages);
  w.EndObject();
  return w.Take();
}

// Leaves out the library, workflows, interval and ratio when they are empty or zero. A key left
// out keeps the record's default at the next decode, so a change to a default affects such files.
std::string EncodeConfigAsTray(const ConfigRecord& c) {
  base::JsonWriter w(2);
  w.BeginObject();
  writeHead(w, c);
  w.StringOmitEmpty("library", c.Library);
  writeEngine(w, c);
  writeStringMap(w, "libraries", c.Libraries);
  w.StringOmitEmpty("ingest_workflow", c.IngestWF);
  w.StringOmitEmpty("removed_workflow", c.RemovedWF);
  w.IntOmitZero("poll_interval_sec", c.PollSec);
  w.DoubleOmitZero("max_removed_ratio", c.MaxRemoved);
  w.IntOmitZero("extract_workers", c.ExtractWorkers);
  w.StringOmitEmpty("ocr_languages", c.OcrLanguages);
  w.IntOmitZero("ocr_max_pages", c.OcrMaxPages);
  w.EndObject();
  return w.Take();
}

// Merges both folder keys through LegacyFolders. Extractor, GeminiAPIKey and LLMModel are not
// copied; InheritEngineSettings can fill them in once the account is in the list.
AccountConfig LegacyAccountOf(const ConfigRecord& c) {
  AccountConfig a;
  a.InstanceName = c.InstanceName;
  a.Email = c.Email;
  a.CypherURL = c.CypherURL;
  a.Namespace = c.Namespace;
  a.APIKey = c.APIKey;
  a.Libraries = c.Libraries;
  a.WatchFolders = c.LegacyFolders();
  return a;
}

// One listed account is enough to rule the top-level one out. The modes differ on a URL made of
// white space: strict mode takes it as set, the other as absent.
bool UsesLegacyAccount(const ConfigRecord& c, ConfigDecoding mode) {
  if (!c.Accounts.empty()) return false;
  return mode == ConfigDecoding::Strict ? !c.CypherURL.empty() : !base::IsBlank(c.CypherURL);
}

// A second call returns false, since the list is no longer empty. The top-level fields stay in the
// record, so an encoder writes them beside the new account.
bool AddLegacyAccount(ConfigRecord& c, ConfigDecoding mode) {
  if (!UsesLegacyAccount(c, mode)) return false;
  c.Accounts.push_back(LegacyAccountOf(c));
  return true;
}

// A value of white space counts as unset. A value that is set is returned as it stands, untrimmed.
std::string InheritedSetting(const std::string& own, const std::string& top) {
  return base::IsBlank(own) ? top : own;
}

// Returns true when at least one account value changed. A second run on the result changes
// nothing, because an inherited value is no longer blank.
bool InheritEngineSettings(ConfigRecord& c) {
  bool changed = false;
  // A blank top-level value is not written into the account: the file keeps
  // what the user wrote there.
  auto inherit = [&](std::string& own, const std::string& top) {
    std::string value = InheritedSetting(own, top);
    if (!base::IsBlank(value) && value != own) {
      own = std::move(value);
      changed = true;
    }
  };
  for (AccountConfig& a : c.Accounts) {
    inherit(a.Extractor, c.Extractor);
    inherit(a.GeminiAPIKey, c.GeminiAPIKey);
    inherit(a.LLMModel, c.LLMModel);
  }
  return changed;
}

// Expands "~" and "~/…" alone; "~name/x" comes back unchanged, and so does any path when the home
// directory is unknown.
std::string ExpandHome(const std::string& path) {
  if (path != "~" && !path.starts_with("~/")) return path;
  auto home = platform::HomeDir();
  if (!home || home->empty()) return path;
  if (path == "~") return platform::Utf8FromPath(*home);
  // With the home /home/u, "~/a/../b/" becomes "/home/u/b/" after normalising, and the loop then
  // drops the final slash. Its size test keeps a bare "/" whole.
  std::string joined =
      platform::Utf8FromPath((*home / platform::PathFromUtf8(path.substr(2))).lexically_normal());
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

std::optional<std::pair<int64_t, int64_t>> JsonSyntaxErrorAt(const std::string& text) {
  const auto error = base::FindJsonSyntaxError(text);
  if (!error) return std::nullopt;
  // The parser stops on the last character of the token it could not take.
  size_t at = std::min(error->Position > 0 ? error->Position - 1 : 0, text.size());
  int64_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // Columns count characters, not bytes, so a three-byte Chinese character moves the column by
  // one.
  const int64_t column =
      static_cast<int64_t>(base::RuneCount(std::string_view(text).substr(line_start, at - line_start))) + 1;
  return std::make_pair(line, column);
}

// Lowers ASCII letters, keeps digits, "-" and "_", and turns each run of other characters into one
// "_". "My Docs (2024)" becomes "my_docs_2024_" in the loop and "my_docs_2024" after trimming. A
// name with nothing to keep gives an empty string.
std::string LibrarySlugOfName(std::string_view name) {
  std::string out;
  bool in_run = false;
  size_t i = 0;
  while (i < name.size()) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    size_t len = 1;
    if (c >= 0x80) {
      char32_t r;
      // Steps over the whole character; the minimum of 1 makes the loop advance even if decoding
      // reports no length.
      len = std::max<size_t>(1, base::DecodeRune(name, i, &r));
    }
    bool copy = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
      in_run = false;
    } else if (copy) {
      out += static_cast<char>(c);
      // A copied "_" ends the run as well, so "a _b" gives "a__b".
      in_run = false;
    } else if (!in_run && !out.empty()) {
      // The test for an empty `out` means separators at the start add nothing.
      out += '_';
      in_run = true;
    }
    i += len;
  }
  // Underscores copied from the name are trimmed at both ends too: "__x_" gives "x", and a name of
  // underscores alone gives "".
  size_t b = out.find_first_not_of('_');
  if (b == std::string::npos) return "";
  size_t e = out.find_last_not_of('_');
  return out.substr(b, e - b + 1);
}

std::string LibrarySlug(const std::string& folder) {
  std::string_view p = folder;
  while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
  // Both kinds of slash separate parts on every platform: "/data/My Docs/" loses its last slash,
  // "My Docs" is cut out and the slug is "my_docs". A bare "/" gives an empty slug.
  size_t sep = p.find_last_of("/\\");
  return LibrarySlugOfName(p.substr(sep == std::string_view::npos ? 0 : sep + 1));
}

// A configured name comes first, then the folder's slug, then a digest, so the result is never
// empty. The lookup needs the exact key: an entry for "/data/a" does not serve "/data/a/". A
// configured name is trimmed but not turned into a slug, and a blank one counts as none.
std::string LibraryNameFor(const std::map<std::string, std::string>& libraries,
                           const std::string& abs_folder) {
  if (auto it = libraries.find(abs_folder); it != libraries.end() && !base::IsBlank(it->second)) {
    return base::TrimSpace(it->second);
  }
  if (std::string slug = LibrarySlug(abs_folder); !slug.empty()) return slug;
  // Reached when the last part of the path leaves no slug, as with "/data/文件". Hashing the whole
  // path gives the same folder the same name on each run.
  return "lib_" + base::Sha256Hex(abs_folder).substr(0, 6);
}

}  // namespace collector
