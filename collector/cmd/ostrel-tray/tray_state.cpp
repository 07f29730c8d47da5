#include "collector/cmd/ostrel-tray/tray_state.hpp"

#include "collector/base/strfmt.hpp"
#include "collector/base/utf8.hpp"
#include "collector/cmd/ostrel-tray/portal.hpp"
#include "collector/cmd/ostrel-tray/settings.hpp"

namespace tray {

namespace {

// Error texts come from other programs; a menu row must stay one short line.
std::string shortLine(const std::string& text) {
  constexpr size_t kMax = 120;
  if (base::RuneCount(text) <= kMax) return text;
  return std::string(base::TruncateRunes(text, kMax)) + "…";
}

bool passUnderWay(const TraySyncStatus& sync) {
  return sync.Progress.has_value();
}

bool extractionTrouble(const DirectConfig& cfg, const TraySyncStatus& sync) {
  if (cfg.Extractor.empty()) return false;
  return sync.ExtractFailed > 0 || (!sync.ExtractorOK && !sync.ExtractorError.empty());
}

}  // namespace

std::string_view TrayIconName(TrayIcon icon) {
  switch (icon) {
    case TrayIcon::Synced:
      return "synced";
    case TrayIcon::Syncing:
      return "syncing";
    case TrayIcon::Attention:
      return "attention";
    case TrayIcon::Offline:
      return "offline";
    case TrayIcon::Paused:
      return "paused";
    case TrayIcon::Stopped:
      return "stopped";
  }
  return "stopped";
}

std::vector<std::string> UnreachableHosts(const DirectConfig& cfg, const TraySyncStatus& sync) {
  std::vector<std::string> hosts;
  // Before the first pass there is no answer to go by.
  if (!sync.Present) return hosts;
  if (sync.AccountDetails.empty()) {
    if (!cfg.Accounts.empty() && !sync.CloudCheckOK)
      hosts.push_back(ShortCypherHost(cfg.Accounts[0].CypherURL));
    return hosts;
  }
  for (const AccountCfg& a : cfg.Accounts) {
    auto it = sync.AccountDetails.find(ShortCypherHost(a.CypherURL));
    if (it != sync.AccountDetails.end() && !it->second.CloudCheckOK) hosts.push_back(it->first);
  }
  return hosts;
}

TrayIcon ChooseTrayIcon(const DirectConfig& cfg, const supervisor::SupervisorStatus& st,
                        const TraySyncStatus& sync, const TrayFacts& facts) {
  if (facts.Paused) return TrayIcon::Paused;
  if (st.FailedRuns > 0 || st.State == supervisor::kError) return TrayIcon::Attention;
  if (st.State != supervisor::kStarting && st.State != supervisor::kWatching) return TrayIcon::Stopped;
  // A child that has not reported yet is in its first pass.
  if (st.State == supervisor::kStarting || passUnderWay(sync) || facts.SyncRequested)
    return TrayIcon::Syncing;
  if (!UnreachableHosts(cfg, sync).empty()) return TrayIcon::Offline;
  if (extractionTrouble(cfg, sync) || !sync.HeldRemovals.empty() || !sync.Untrusted.empty())
    return TrayIcon::Attention;
  return TrayIcon::Synced;
}

std::vector<std::string> TroubleLines(const DirectConfig& cfg, const supervisor::SupervisorStatus& st,
                                      const TraySyncStatus& sync, const TrayFacts& facts) {
  std::vector<std::string> lines;
  if (facts.Paused) lines.push_back("同步已暫停——資料夾的變動會在繼續後補上");
  if (st.FailedRuns > 0 && !st.LastFailure.empty()) {
    lines.push_back("⚠ 同步程式無法啟動：" + shortLine(st.LastFailure));
  }
  for (const std::string& host : UnreachableHosts(cfg, sync)) {
    lines.push_back("⚠ 連不上知識庫（" + host + "）——恢復後會自動補送");
  }
  for (const collector::HeldRemoval& h : sync.HeldRemovals) {
    lines.push_back(base::Sprintf("⚠ 「%s」有 %d/%d 個檔案不見了，先不下架", FolderBaseName(h.Root),
                                  h.RemovedCount, h.ManifestCount));
  }
  for (const collector::UntrustedSettings& u : sync.Untrusted) {
    lines.push_back(base::Sprintf("⚠ 「%s」的 Claude 設定有未核可的變動（%s），Claude 萃取暫停",
                                  FolderBaseName(u.Root), u.File));
  }
  return lines;
}

std::string ProgressText(const TraySyncStatus& sync) {
  if (!passUnderWay(sync)) return "";
  // The count of documents to handle grows while the pass finds them.
  if (sync.Progress->Todo <= 0) return "同步中…";
  return base::Sprintf("同步中 %d/%d…", sync.Progress->Done, sync.Progress->Todo);
}

std::string TrayTooltip(const std::string& status_line, const TraySyncStatus& sync,
                        const std::vector<std::string>& trouble) {
  std::string text = "Ostrel RAG\n";
  std::string progress = ProgressText(sync);
  text += progress.empty() ? status_line : "狀態：" + progress;
  for (const std::string& line : trouble) text += "\n" + line;
  return text;
}

std::string KnowledgeBasePageURL(const std::string& cypher_url) {
  auto u = ParseURL(TrimSpace(cypher_url));
  if (!u || u->Host.empty()) return "";
  std::string host = u->Host;
  const std::string executor = ExecutorHostPrefix();
  if (!executor.empty() && host.rfind(executor, 0) == 0)
    host = WebHostPrefix() + host.substr(executor.size());
  // The address comes from the portal's answer: only a web page is opened,
  // never another kind of link the desktop would act on.
  std::string scheme = u->Scheme.empty() ? "https" : u->Scheme;
  if (scheme != "https" && scheme != "http") return "";
  return scheme + "://" + host + "/";
}

}  // namespace tray
