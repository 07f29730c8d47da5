#include "collector/cmd/ostrel-tray/config_store.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <tuple>
#include <utility>

#include "collector/base/strfmt.hpp"
#include "collector/base/strings.hpp"
#include "collector/platform/fs.hpp"

namespace tray {

namespace fs = std::filesystem;

namespace {

fs::path home() {
  auto h = platform::HomeDir();
  return h ? *h : fs::path();
}

void appendUnique(std::vector<std::string>& out, std::set<std::string>& seen, const std::string& s) {
  if (s.empty() || !seen.insert(s).second) return;
  out.push_back(s);
}

}  // namespace

// Paths are handed around as UTF-8 text (they go into config.json and Qt).
std::string AppDir() {
  fs::path h = home();
  return h.empty() ? std::string(collector::kAppDirName) : platform::Utf8FromPath(h / collector::kAppDirName);
}
std::string ConfigPath() {
  return platform::Utf8FromPath(platform::PathFromUtf8(AppDir()) / "config.json");
}
std::string DefaultManifestPath() {
  return platform::Utf8FromPath(platform::PathFromUtf8(AppDir()) / "manifest.json");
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

std::vector<std::string> TrayConfig::Folders() const {
  if (Accounts.empty()) return LegacyFolders();
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const AccountCfg& a : Accounts) {
    for (const std::string& f : a.WatchFolders) appendUnique(out, seen, f);
  }
  return out;
}

std::optional<collector::ConfigRecord> SalvageConfig(const std::string& text) {
  // The usual slips of a hand edit: a comma before a closing bracket, and
  // comments. Dropped outside strings only.
  std::string mended;
  mended.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      size_t j = i + 1;
      while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      mended.append(text, i, std::min(j + 1, text.size()) - i);
      i = j;
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      while (i < text.size() && text[i] != '\n') ++i;
      mended += '\n';
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      size_t end = text.find("*/", i + 2);
      i = end == std::string::npos ? text.size() : end + 1;
      continue;
    }
    if (c == ',') {
      size_t j = text.find_first_not_of(" \t\r\n", i + 1);
      if (j != std::string::npos && (text[j] == '}' || text[j] == ']')) continue;
    }
    mended += c;
  }
  if (auto decoded = collector::DecodeConfig(mended, collector::ConfigDecoding::Lenient)) return *decoded;

  // Otherwise the folders, wherever a folder key is followed by text or a
  // list of texts: losing them is what hurts on a fresh sign-in.
  collector::ConfigRecord found;
  std::set<std::string> seen;
  auto stringAt = [&](size_t at, size_t* end) -> std::optional<std::string> {
    if (at >= text.size() || text[at] != '"') return std::nullopt;
    size_t j = at + 1;
    while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
    if (j >= text.size()) return std::nullopt;
    *end = j + 1;
    auto v = nlohmann::json::parse(text.substr(at, j + 1 - at), nullptr, false);
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
  };
  auto skipSpace = [&](size_t at) { return std::min(text.find_first_not_of(" \t\r\n", at), text.size()); };
  for (const char* key : {"\"watch_folders\"", "\"watch_folder\""}) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
      size_t p = skipSpace(at + std::strlen(key));
      if (p >= text.size() || text[p] != ':') continue;
      p = skipSpace(p + 1);
      size_t end = 0;
      if (auto one = stringAt(p, &end)) {
        appendUnique(found.WatchFolders, seen, *one);
        continue;
      }
      if (p >= text.size() || text[p] != '[') continue;
      p = skipSpace(p + 1);
      while (auto item = stringAt(p, &end)) {
        appendUnique(found.WatchFolders, seen, *item);
        p = skipSpace(end);
        if (p < text.size() && text[p] == ',') p = skipSpace(p + 1);
      }
    }
  }
  if (found.WatchFolders.empty()) return std::nullopt;
  return found;
}

namespace {

// Why config.json text cannot be used (row and whole story), or nothing.
// Blank text is a first run, not a broken file.
std::optional<std::pair<std::string, std::string>> brokenReason(const std::string& text) {
  if (base::IsBlank(text)) return std::nullopt;
  std::string row, detail;
  if (collector::DecodeConfig(text, collector::ConfigDecoding::Lenient)) {
    // What the collector would refuse, the tray says first, in its words.
    auto strict = collector::DecodeConfig(text, collector::ConfigDecoding::Strict);
    if (strict) return std::nullopt;
    const std::string why = strict.error().Message();
    const size_t colon = why.find("：");
    row = "⚠ " + (colon == std::string::npos ? why : why.substr(0, colon)) + "…";
    detail = "設定檔 " + ConfigPath() + " 有錯：\n" + why;
  } else if (auto at = collector::JsonSyntaxErrorAt(text)) {
    row = base::Sprintf("⚠ 設定檔第 %d 行第 %d 欄有錯…", at->first, at->second);
    detail =
        base::Sprintf("設定檔 %s 第 %d 行第 %d 欄不是正確的 JSON（常見的是多了或少了一個逗號、引號或括號）。",
                      ConfigPath(), at->first, at->second);
  } else {
    row = "⚠ 設定檔有錯…";
    detail = "設定檔 " + ConfigPath() + " 的最外層不是一個 JSON 物件（{…}）。";
  }
  detail +=
      "\n\n改好存檔後這裡會自動重新讀取。在那之前不會啟動同步，也不會動這個檔案；"
      "重新登入會把它另存為 config.json.broken，並留下還讀得出來的資料夾。";
  return std::pair{row, detail};
}

}  // namespace

std::optional<std::pair<std::string, std::string>> ConfigFileProblem() {
  auto text = platform::ReadFile(platform::PathFromUtf8(ConfigPath()));
  if (!text) return std::nullopt;
  return brokenReason(*text);
}

TrayConfig LoadConfig() {
  TrayConfig cfg;
  if (auto text =
          platform::ReadRegularFile(platform::PathFromUtf8(ConfigPath()), collector::kMaxConfigFileBytes)) {
    if (auto decoded = collector::DecodeConfig(*text, collector::ConfigDecoding::Lenient)) {
      static_cast<collector::ConfigRecord&>(cfg) = std::move(*decoded);
    } else if (auto salvaged = SalvageConfig(*text)) {
      static_cast<collector::ConfigRecord&>(cfg) = std::move(*salvaged);
    }
    if (auto broken = brokenReason(*text)) std::tie(cfg.BrokenRow, cfg.BrokenDetail) = *broken;
  }

  // A broken file is mended by its owner: these changes stay in memory.
  const bool may_save = !cfg.Broken();
  if (collector::AddLegacyAccount(cfg, collector::ConfigDecoding::Lenient) && may_save)
    std::ignore = SaveConfig(cfg);
  if (collector::InheritEngineSettings(cfg) && may_save) std::ignore = SaveConfig(cfg);

  // An earlier tray saved the default folder beside the accounts; the
  // collector then laid its template there without ever syncing it, and the
  // menu did not list it.
  if (!cfg.Accounts.empty() && cfg.WatchFolders.empty() && !cfg.WatchFolder.empty() &&
      cfg.WatchFolder == DefaultWatchFolder()) {
    cfg.WatchFolder.clear();
    if (may_save) std::ignore = SaveConfig(cfg);
  }

  if (cfg.Accounts.empty() && cfg.WatchFolder.empty() && cfg.WatchFolders.empty()) {
    cfg.WatchFolder = DefaultWatchFolder();
  }
  if (cfg.Manifest.empty()) cfg.Manifest = DefaultManifestPath();
  return cfg;
}

void AddWatchFolder(TrayConfig& cfg, const std::string& path) {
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

base::Status SaveConfig(TrayConfig& cfg, ConfigSave mode, bool* kept_aside) {
  if (kept_aside != nullptr) *kept_aside = false;
  auto refuse = [](const std::string& row) {
    return base::Fail("設定檔有錯，請先改好再變更（" + row.substr(std::string("⚠ ").size()) + "）",
                      base::ErrorKind::Parse);
  };
  if (cfg.Broken() && mode == ConfigSave::KeepBroken) return refuse(cfg.BrokenRow);
  RETURN_IF_ERROR(platform::MkdirAll(platform::PathFromUtf8(AppDir())));
  // The file as it is now: the user may have edited it since it was read.
  if (auto now = platform::ReadFile(platform::PathFromUtf8(ConfigPath()))) {
    if (auto broken = brokenReason(*now)) {
      if (mode == ConfigSave::KeepBroken) return refuse(broken->first);
      RETURN_IF_ERROR(
          platform::WriteFileAtomic(platform::PathFromUtf8(ConfigPath() + ".broken"), *now, 0600));
      if (kept_aside != nullptr) *kept_aside = true;
    }
  }
  cfg.BrokenRow.clear();
  cfg.BrokenDetail.clear();
  // Replaced in one step, so the collector starting at this moment never
  // reads half a file; owner-only, since it holds the accounts' keys.
  return platform::WriteFileAtomic(platform::PathFromUtf8(ConfigPath()), collector::EncodeConfigAsTray(cfg),
                                   0600);
}

}  // namespace tray
