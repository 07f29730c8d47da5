#include "collector/cmd/ostrel-tray/config_store.hpp"

#include <filesystem>
#include <set>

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
std::string RedeliverSignalPath() {
  return platform::Utf8FromPath(platform::PathFromUtf8(AppDir()) / "redeliver");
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

std::vector<std::string> DirectConfig::Folders() const {
  if (Accounts.empty()) return LegacyFolders();
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const AccountCfg& a : Accounts) {
    for (const std::string& f : a.WatchFolders) appendUnique(out, seen, f);
  }
  return out;
}

DirectConfig LoadConfig() {
  DirectConfig cfg;
  if (auto text =
          platform::ReadRegularFile(platform::PathFromUtf8(ConfigPath()), collector::kMaxConfigFileBytes)) {
    if (auto decoded = collector::DecodeConfig(*text, collector::ConfigDecoding::Lenient)) {
      static_cast<collector::ConfigRecord&>(cfg) = std::move(*decoded);
    } else if (!base::IsBlank(*text)) {
      cfg.UnreadableText = *text;
    }
  }

  if (collector::AddLegacyAccount(cfg, collector::ConfigDecoding::Lenient)) std::ignore = SaveConfig(cfg);
  if (collector::InheritEngineSettings(cfg)) std::ignore = SaveConfig(cfg);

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
  if (!cfg.UnreadableText.empty()) {
    RETURN_IF_ERROR(platform::WriteFileAtomic(platform::PathFromUtf8(ConfigPath() + ".broken"),
                                              cfg.UnreadableText, 0600));
    cfg.UnreadableText.clear();
  }
  // Replaced in one step, so the collector starting at this moment never
  // reads half a file; owner-only, since it holds the accounts' keys.
  return platform::WriteFileAtomic(platform::PathFromUtf8(ConfigPath()), collector::EncodeConfigAsTray(cfg),
                                   0600);
}

}  // namespace tray
