#include "collector/cmd/ostrel-tray/tray_state.hpp"

#include <algorithm>

#include "collector/base/strfmt.hpp"
#include "collector/base/utf8.hpp"
#include "collector/cmd/ostrel-tray/portal.hpp"
#include "collector/cmd/ostrel-tray/settings.hpp"

namespace tray {

namespace {

// A row of the menu: narrow enough that the menu keeps its width.
std::string shortRow(const std::string& text) {
  constexpr size_t kMax = 36;
  std::string line = text.substr(0, text.find('\n'));
  // The collector names itself first ("collector direct: …"); the row need not.
  if (line.rfind("collector direct: ", 0) == 0) line = line.substr(std::string("collector direct: ").size());
  const bool more_lines = text.find('\n') != std::string::npos;
  if (base::RuneCount(line) <= kMax) return more_lines ? line + "…" : line;
  return std::string(base::TruncateRunes(line, kMax)) + "…";
}

bool passUnderWay(const TraySyncStatus& sync) {
  return sync.Progress.has_value();
}

// The collector lists failures only where an extractor counts them, so
// what the file lists is trouble whichever account's extractor that was.
bool extractionTrouble(const TrayConfig& cfg, const TraySyncStatus& sync) {
  if (sync.ExtractFailed > 0 || !sync.Failures.empty()) return true;
  return !EffectiveExtractor(cfg).empty() && !sync.ExtractorOK && !sync.ExtractorError.empty();
}

// Signed in, but nothing to sync yet.
bool noFolder(const TrayConfig& cfg) {
  return IsConnected(cfg) && cfg.Folders().empty();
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

std::string EffectiveExtractor(const TrayConfig& cfg) {
  if (!base::TrimUnicodeSpace(cfg.Extractor).empty())
    return std::string(base::TrimUnicodeSpace(cfg.Extractor));
  for (const AccountCfg& a : cfg.Accounts) {
    if (!base::TrimUnicodeSpace(a.Extractor).empty()) return std::string(base::TrimUnicodeSpace(a.Extractor));
  }
  return "";
}

namespace {
// A failure of a whole folder: no document named, or a watched folder that
// is not there (whatever path the entry carries).
bool folderFailure(const collector::ExtractFail& f) {
  return f.Path.empty() || f.Error.rfind("找不到資料夾：", 0) == 0;
}
}  // namespace

std::vector<std::string> FolderFailures(const TraySyncStatus& sync) {
  std::vector<std::string> out;
  for (const collector::ExtractFail& f : sync.Failures) {
    if (!folderFailure(f) || f.Error.empty()) continue;
    if (std::find(out.begin(), out.end(), f.Error) == out.end()) out.push_back(f.Error);
  }
  return out;
}

std::vector<collector::ExtractFail> DocumentFailures(const TraySyncStatus& sync) {
  std::vector<collector::ExtractFail> out;
  for (const collector::ExtractFail& f : sync.Failures) {
    if (!folderFailure(f)) out.push_back(f);
  }
  return out;
}

int64_t FailedDocumentCount(const TraySyncStatus& sync) {
  if (sync.Failures.empty()) return sync.ExtractFailed;
  return static_cast<int64_t>(DocumentFailures(sync).size());
}

std::vector<std::string> UnreachableHosts(const TrayConfig& cfg, const TraySyncStatus& sync) {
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

TrayIcon ChooseTrayIcon(const TrayConfig& cfg, const supervisor::SupervisorStatus& st,
                        const TraySyncStatus& sync, const TrayFacts& facts) {
  if (cfg.Broken()) return TrayIcon::Attention;
  if (facts.Paused) return TrayIcon::Paused;
  if (st.FailedRuns > 0 || st.State == supervisor::ChildState::Error) return TrayIcon::Attention;
  if (st.State != supervisor::ChildState::Starting && st.State != supervisor::ChildState::Watching)
    return TrayIcon::Stopped;
  // A child that has not reported yet is in its first pass.
  if (st.State == supervisor::ChildState::Starting || passUnderWay(sync) || facts.SyncRequested)
    return TrayIcon::Syncing;
  if (!UnreachableHosts(cfg, sync).empty()) return TrayIcon::Offline;
  if (extractionTrouble(cfg, sync) || !sync.HeldRemovals.empty() || !sync.Untrusted.empty() || noFolder(cfg))
    return TrayIcon::Attention;
  return TrayIcon::Synced;
}

std::vector<std::string> TroubleLines(const TrayConfig& cfg, const supervisor::SupervisorStatus& st,
                                      const TraySyncStatus& sync, const TrayFacts& facts) {
  std::vector<std::string> lines;
  if (facts.Paused) lines.push_back("同步已暫停——資料夾的變動會在繼續後補上");
  if (st.FailedRuns > 0 && !st.LastFailure.empty()) {
    // A menu row stays narrow; the whole reason is one click away.
    lines.push_back("⚠ 同步程式無法啟動：" + shortRow(st.LastFailure));
  }
  if (noFolder(cfg)) lines.push_back("⚠ 還沒有要同步的資料夾——用「＋ 新增知識資料夾…」選一個");
  for (const std::string& why : FolderFailures(sync)) lines.push_back("⚠ " + shortRow(why));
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
  auto u = ParseURL(std::string(base::TrimUnicodeSpace(cypher_url)));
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
