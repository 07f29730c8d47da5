// The account loop: readiness of the extractors in use, the folders that
// accounts on one host share, each account's knowledge base checked (and
// left alone for a while when down), its folders synced, and what the pass
// did tallied into status.json.
#include <cstdio>
#include <optional>
#include <utility>

#include "collector/base/strfmt.hpp"
#include "collector/base/strings.hpp"
#include "collector/base/time.hpp"
#include "collector/direct/pass_steps.hpp"
#include "collector/direct/progress.hpp"
#include "collector/extract/claude.hpp"
#include "collector/files/state_file.hpp"
#include "collector/files/status.hpp"
#include "collector/platform/fs.hpp"
#include "collector/platform/stdio.hpp"

namespace collector {
namespace {

// The accounts that sync: those of the accounts layout with an address and
// a namespace, or the legacy layout's one.
std::vector<AccountConfig> syncingAccounts(const DirectConfig& cfg) {
  std::vector<AccountConfig> accounts;
  for (const AccountConfig& a : cfg.Accounts) {
    if (!a.CypherURL.empty() && !a.Namespace.empty()) accounts.push_back(a);
  }
  if (UsesLegacyAccount(cfg, ConfigDecoding::Strict)) {
    accounts.push_back(LegacyAccountOf(cfg));
  }
  return accounts;
}

// Readiness of the extractor each account will use (the top-level one is
// only the default); with no account, of the top-level one. Fills in
// cfg.ClaudeBin when the program was found elsewhere.
void checkExtractors(DirectConfig& cfg, const std::vector<AccountConfig>& accounts, SyncStatus& status) {
  status.ExtractorOK = true;
  std::vector<std::pair<std::string, std::string>> in_use;  // extractor, Gemini key
  for (const AccountConfig& a : accounts) {
    in_use.emplace_back(InheritedSetting(a.Extractor, cfg.Extractor),
                        InheritedSetting(a.GeminiAPIKey, cfg.GeminiAPIKey));
  }
  if (accounts.empty()) in_use.emplace_back(cfg.Extractor, cfg.GeminiAPIKey);
  bool claude_checked = false;
  for (const auto& [extractor, key] : in_use) {
    std::string problem;
    if (extractor == "claude") {
      if (claude_checked) continue;
      claude_checked = true;
      auto found = FindClaudeBin(cfg.ClaudeBin);
      if (!found) {
        problem = "找不到 Claude 指令——請確認 Claude Code 已安裝，或改用 Gemma 萃取路";
      } else if (*found != cfg.ClaudeBin) {
        cfg.ClaudeBin = *found;
      }
    } else if (extractor == "gemma" && base::IsBlank(key)) {
      problem = "金鑰是空的——請在設定裡輸入 Gemini API Key";
    }
    if (!problem.empty() && status.ExtractorOK) {
      status.ExtractorOK = false;
      status.ExtractorError = problem;
    }
  }
}

// Host + "\n" + absolute folder → the accounts (indices) on that host that
// watch it. Accounts on one host that watch one folder each keep their own
// manifest.
std::map<std::string, std::vector<size_t>> watchersOf(const DirectConfig& cfg,
                                                      const std::vector<AccountConfig>& accounts) {
  std::map<std::string, std::vector<size_t>> watchers;
  for (size_t i = 0; i < accounts.size(); ++i) {
    const std::string host = InstanceHostOf(accounts[i].CypherURL);
    for (const std::string& folder : cfg.MakeAccountSubConfig(accounts[i]).Folders()) {
      auto abs = platform::Absolute(platform::PathFromUtf8(folder));
      if (!abs) continue;
      auto& list = watchers[host + "\n" + platform::Utf8FromPath(*abs)];
      if (list.empty() || list.back() != i) list.push_back(i);
    }
  }
  return watchers;
}

// Knowledge bases found down are left alone for a while; what was known at
// the last pass of an earlier run comes from its status.json.
void loadBackoff(const DirectConfig& cfg, PassMemory& kept) {
  if (kept.BackoffLoaded || cfg.Manifest.empty()) return;
  kept.BackoffLoaded = true;
  if (auto last = ReadSyncStatusFile(StatusFilePath(cfg.Manifest))) {
    for (const auto& [key, a] : last->AccountDetails) {
      auto at = base::ParseRFC3339(a.RetryAt);
      if (a.Unreachable > 0 && at)
        kept.AccountBackoff[key] = {.Failures = a.Unreachable, .RetryAt = *at, .Problem = a.Error};
    }
  } else if (!last.error().IsKind(base::ErrorKind::NotExist)) {
    std::ignore = SetAsideStateFile(StatusFilePath(cfg.Manifest), last.error());  // rewritten after the pass
  }
}

// What a pass did, gathered for status.json.
struct Tally {
  std::vector<ExtractFail> Failures;
  std::vector<HeldRemoval> Held;
  std::vector<UntrustedSettings> Untrusted;
};

// Takes one folder's records into the pass and its counts into the
// account's status; `counting` when the account has an extractor.
void tallyFolder(RootPassResult& one, const std::string& key, const std::string& folder, bool named,
                 bool counting, AccountSyncStatus& st, Tally& tally, RootPassResult& pass) {
  for (DirectResult& r : one.Results) {
    if (named) r.Root = folder;
    r.Account = key;
    if ((counting || one.Missing) && r.Status == Outcome::Failed) {
      ++st.ExtractFailed;
      tally.Failures.push_back({r.Path, ShortError(r.Error), r.RetryAt});
    } else if (counting && r.Status == Outcome::Ingested) {
      ++st.ExtractedOK;
    }
    pass.Results.push_back(std::move(r));
  }
  for (const RootPassResult::Notice& n : one.Notices) {
    ++st.ExtractFailed;
    tally.Failures.push_back({n.Path, ShortError(n.Text)});
  }
  if (one.ExitCode != 0) pass.ExitCode = one.ExitCode;
  if (!one.UntrustedFile.empty()) {
    auto abs = platform::Absolute(platform::PathFromUtf8(folder));
    tally.Untrusted.push_back(
        {.Account = key, .Root = abs ? platform::Utf8FromPath(*abs) : folder, .File = one.UntrustedFile});
  }
  if (one.HeldRemoved > 0) {
    tally.Held.push_back(
        {.Account = key, .Root = folder, .RemovedCount = one.HeldRemoved, .ManifestCount = one.HeldOf});
  }
}

}  // namespace

RootPassResult RunDirectOnce(KnowledgeBase& kb, CardMaker& cards, DirectConfig& cfg, bool dry_run,
                             const PassRequest& ask, PassMemory* kept) {
  const std::vector<AccountConfig> accounts = syncingAccounts(cfg);
  SyncStatus status;
  checkExtractors(cfg, accounts, status);
  const auto watchers = watchersOf(cfg, accounts);

  PassMemory forgotten;
  PassState state{.Ask = ask, .Kept = kept != nullptr ? *kept : forgotten};
  // Progress goes to status.json only where the pass's own status goes.
  std::optional<ProgressWriter> progress;
  if (!dry_run && !cfg.Manifest.empty()) {
    progress.emplace(StatusFilePath(cfg.Manifest),
                     SyncStatus{.ExtractorOK = status.ExtractorOK, .ExtractorError = status.ExtractorError},
                     platform::StderrIsTerminal());
    state.Observer = &*progress;
  }
  loadBackoff(cfg, state.Kept);

  RootPassResult pass;
  std::map<std::string, AccountSyncStatus> details;
  Tally tally;
  for (size_t i = 0; i < accounts.size(); ++i) {
    DirectConfig sub = cfg.MakeAccountSubConfig(accounts[i]);
    const std::string key = InstanceHostOf(sub.CypherURL);
    for (const auto& [where, list] : watchers) {
      if (list.size() < 2 || !where.starts_with(key + "\n")) continue;
      for (size_t at = 0; at < list.size(); ++at) {
        if (list[at] == i) sub.SharedFolders[where.substr(key.size() + 1)] = at == 0;
      }
    }
    // Counted by the extractor this account uses.
    const bool counting = !sub.Extractor.empty();
    // A knowledge base that gives no answer (or a 5xx one) is not worked
    // for: converting and asking the model for cards it cannot take would
    // only spend the model's quota. Tried again after a back-off.
    PassMemory::AccountRetry& back = state.Kept.AccountBackoff[key];
    const int64_t now = base::NowUnix();
    std::string version;
    bool version_ok = false;
    bool down = BackoffHolds(back.RetryAt, now) && !ask.RetryNow;
    if (!down) {
      const KnowledgeBase::Health health = kb.CheckHealth(sub.CypherURL);
      version = health.BundleVersion;
      version_ok = health.VersionOk;
      if (!health.Reachable) {
        ++back.Failures;
        back.RetryAt = base::NowUnix() + BackoffSeconds(back.Failures);
        back.Problem = health.Problem;
        down = true;
      } else {
        back = {};
      }
    }
    AccountSyncStatus st{.LastSync = base::NowRFC3339(), .CloudVersion = version, .CloudCheckOK = version_ok};
    const auto folders = sub.Folders();
    for (const std::string& folder : folders) {
      // A missing folder is told as such, knowledge base or not.
      const auto there = platform::Lstat(platform::PathFromUtf8(folder));
      const bool missing = !there && there.error().Kind() == base::ErrorKind::NotExist;
      if (down && !dry_run && !missing) {
        const std::string why = back.Problem.empty() ? std::string("知識庫連不上") : back.Problem;
        // No document failed: the account's entry says the knowledge base
        // is down, and why (status.json's failures list documents).
        pass.Results.push_back(
            DirectResult{.Account = key,
                         .Root = folders.size() > 1 ? folder : "",
                         .Type = "",
                         .Path = "",
                         .Status = Outcome::Failed,
                         .Error = RetryNote(why + "，暫停萃取", back.Failures, back.RetryAt),
                         .RetryAt = base::FormatRFC3339Local(back.RetryAt)});
        pass.ExitCode = 1;
        // What notifications reported meanwhile is found again by a walk.
        if (auto abs = platform::Absolute(platform::PathFromUtf8(folder)))
          state.Kept.WalkNext.insert(platform::Utf8FromPath(*abs));
        continue;
      }
      RootPassResult one = RunNotifiedFolder(kb, cards, sub, folder, dry_run, state);
      if (one.Missing && !dry_run) {
        std::fprintf(stderr, "%s\n", MissingFolderText(folder).c_str());
        std::fflush(stderr);
      }
      tallyFolder(one, key, folder, folders.size() > 1, counting, st, tally, pass);
    }
    if (back.Failures > 0) {
      st.Unreachable = back.Failures;
      st.RetryAt = base::FormatRFC3339Local(back.RetryAt);
      st.Error = back.Problem;
    }
    status.ExtractFailed += st.ExtractFailed;
    status.ExtractedOK += st.ExtractedOK;
    details[key] = st;
  }

  if (progress) {
    progress->Stop();
    state.Observer = nullptr;
  }
  if (!dry_run && !cfg.Manifest.empty()) {
    status.LastSync = base::NowRFC3339();
    status.AccountDetails = details;
    status.Failures = std::move(tally.Failures);
    status.HeldRemovals = std::move(tally.Held);
    status.Untrusted = std::move(tally.Untrusted);
    if (details.size() == 1) {
      status.CloudVersion = details.begin()->second.CloudVersion;
      status.CloudCheckOK = details.begin()->second.CloudCheckOK;
    }
    if (auto saved = SaveSyncStatus(StatusFilePath(cfg.Manifest), status); !saved) {
      std::fprintf(stderr, "%s", base::Sprintf("status 寫入失敗（不擋看守）：%v\n", saved.error()).c_str());
    }
  }
  return pass;
}

}  // namespace collector
