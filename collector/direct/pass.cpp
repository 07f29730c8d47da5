// One sync pass: per folder (cards or raw text posted, take-downs, delivery
// marks in the manifest) and over every account (readiness, version check,
// status.json).
#include <cstdio>
#include <optional>

#include "collector/base/out_of_memory.hpp"
#include "collector/base/strfmt.hpp"
#include "collector/base/strings.hpp"
#include "collector/base/time.hpp"
#include "collector/direct/direct.hpp"
#include "collector/direct/progress.hpp"
#include "collector/extract/claude.hpp"
#include "collector/extract/gemini.hpp"
#include "collector/folder/document.hpp"
#include "collector/folder/manifest.hpp"
#include "collector/platform/fs.hpp"
#include "collector/platform/inside.hpp"
#include "collector/platform/stdio.hpp"
#include "collector/folder/scan.hpp"
#include "collector/files/status.hpp"

namespace collector {
namespace {

RootPassResult folderFailure(const std::string& text) {
  return {{DirectResult{.Type = "", .Path = "", .Status = "failed", .Error = text}}, 1};
}

// Carries a "removed" event: the take-down, then the local card.
void takeDown(const DirectConfig& cfg, const std::filesystem::path& root, const Event& ev, bool dry_run,
              RootPassResult& out) {
  DirectResult r{.Type = "removed", .Path = ev.Path};
  if (dry_run) {
    r.Status = "planned";
    out.results.push_back(r);
    return;
  }
  auto post =
      cfg.postJSON(cfg.triggerURL(cfg.RemovedWF), {{"page_name", pageNameOf(ev.Path)}, {"path", ev.Path}});
  r.HTTPStatus = post.status;
  if (post.error) {
    r.Status = "failed";
    r.Error = post.error->message();
    out.exit_code = 1;
  } else {
    r.Status = "removed";
    if (!cfg.Extractor.empty()) {
      // Removed below the root without following links: a link planted at
      // the card's place (or on the way) is refused, never its target.
      const std::string card_rel = std::string(kCardsDir) + "/" + pageNameOf(ev.Path) + ".md";
      auto removed = platform::RemoveRegularBelow(root, card_rel);
      if (!removed && !removed.error().IsKind(base::ErrorKind::NotExist)) {
        out.results.push_back(
            DirectResult{.Type = "warning",
                         .Path = (root / card_rel).string(),
                         .Status = "skipped",
                         .Error = "本地卡刪除失敗（不擋下架）：" + removed.error().message()});
      }
    }
  }
  out.results.push_back(r);
}

// Runs the account's extractor on one document; the card paths it wrote.
base::Result<std::vector<std::string>> extractCards(const DirectConfig& cfg, const std::string& root,
                                                    const std::string& rel_path) {
  if (cfg.Extractor == "gemma") return ExtractWithGemma(cfg.GeminiAPIKey, cfg.LLMModel, root, rel_path);
  if (cfg.Extractor == "claude") return ExtractWithClaude(cfg.ClaudeBin, root, rel_path);
  return base::Fail(base::Sprintf("extractor 只能是 claude / gemma（或留空走舊制），got %q", cfg.Extractor));
}

// Carries an "added", "modified" or "renamed" event.
void deliver(const DirectConfig& cfg, const std::filesystem::path& root, const Event& ev, bool dry_run,
             int64_t pass_time, Manifest& manifest, RootPassResult& out) {
  DirectResult r{.Type = ev.Type, .Path = ev.Path};
  auto finish = [&](const std::string& status, const std::string& error) {
    r.Status = status;
    r.Error = error;
    if (status == "failed") out.exit_code = 1;
    out.results.push_back(r);
  };
  auto text = ReadDocument(root, ev.Path);
  if (!text) return finish("failed", "讀檔失敗：" + text.error().message());
  if (dry_run) return finish("planned", "");

  const std::string library = cfg.libraryFor(root.string());
  if (!cfg.Extractor.empty()) {
    auto cards = base::FailOnOutOfMemory([&] { return extractCards(cfg, root.string(), ev.Path); });
    if (!cards) return finish("failed", "本地萃取失敗：" + cards.error().message());
    for (const std::string& card_path : *cards) {
      // A card is read only as a regular file inside the folder: a link
      // left in the card folder would post the file it points at.
      auto card = platform::ReadRegularBelow(root, card_path, kMaxDocumentBytes);
      if (!card) return finish("failed", "讀卡片失敗：" + card.error().message());
      auto post = cfg.postJSON(cfg.triggerURL(cfg.CardIngestWF), {{"page_name", pageNameOf(card_path)},
                                                                  {"path", ev.Path},
                                                                  {"card_content", *card},
                                                                  {"library", library}});
      r.HTTPStatus = post.status;
      if (post.error) return finish("failed", post.error->message());
    }
    manifest.MarkIngestedBy(ev.Path, ev.SourceHash, pass_time, cfg.Extractor);
    return finish("ingested", "");
  }

  std::string ext = base::LowerExtensionOf(ev.Path);
  if (ext != ".md" && ext != ".txt") return finish("failed", "萃取器未設定，已跳過（不直送原文）");
  auto post = cfg.postJSON(
      cfg.triggerURL(cfg.IngestWF),
      {{"page_name", pageNameOf(ev.Path)}, {"path", ev.Path}, {"content", *text}, {"library", library}});
  r.HTTPStatus = post.status;
  if (post.error) return finish("failed", post.error->message());
  manifest.MarkIngested(ev.Path, ev.SourceHash, pass_time);
  finish("ingested", "");
}

}  // namespace

void WriteDirectResult(base::JsonWriter& w, const DirectResult& r) {
  w.BeginObject();
  w.StringOmitEmpty("account", r.Account);
  w.StringOmitEmpty("root", r.Root);
  w.Field("type", r.Type);
  w.Field("path", r.Path);
  w.Field("status", r.Status);
  w.IntOmitZero("http_status", r.HTTPStatus);
  w.StringOmitEmpty("error", r.Error);
  w.EndObject();
}

namespace {

RootPassResult folderPass(const DirectConfig& cfg, const std::string& folder, bool dry_run,
                          const std::vector<std::string>* only, PassObserver* observer) {
  auto root = platform::Absolute(folder);
  if (!root) return folderFailure(root.error().message());
  auto manifest_path = platform::Absolute(cfg.manifestPathFor(root->string()));
  if (!manifest_path) return folderFailure(manifest_path.error().message());
  cfg.migrateManifestIfNeeded(root->string(), *manifest_path);
  auto manifest = LoadManifest(*manifest_path, root->string());
  if (!manifest) return folderFailure(manifest.error().message());
  auto payload = Scan(*root, *manifest, {manifest_path->string(), (*root / "CLAUDE.md").string()},
                      {"system-dev"}, cfg.MaxRemoved, only);
  if (!payload) return folderFailure(payload.error().message());
  const int64_t pass_time = base::NowUnix();

  RootPassResult out;
  // Entries that are there but could not be read fail alone; their manifest
  // entries were kept by the scan, so nothing is taken down for them.
  for (const ScanFailure& f : payload->Failures) {
    DirectResult r{.Type = f.IsDir ? "" : (manifest->Entries.contains(f.Path) ? "modified" : "added"),
                   .Path = f.Path,
                   .Status = "failed",
                   .Error = (f.IsDir ? "讀資料夾失敗：" : "讀檔失敗：") + f.Cause.message()};
    out.results.push_back(std::move(r));
    out.exit_code = 1;
  }
  if (observer != nullptr && !payload->Events.empty()) observer->Found(static_cast<int64_t>(payload->Events.size()));
  for (const Event& ev : payload->Events) {
    if (observer != nullptr) observer->Begin(ev.Path);
    if (ev.Type == "removed") {
      takeDown(cfg, *root, ev, dry_run, out);
    } else {
      // Whatever step of a document runs out of memory (reading, converting,
      // the request), that document fails and the pass goes on.
      auto delivered = base::FailOnOutOfMemory([&]() -> base::Status {
        deliver(cfg, *root, ev, dry_run, pass_time, *manifest, out);
        return {};
      });
      if (!delivered) {
        out.results.push_back(DirectResult{
            .Type = ev.Type, .Path = ev.Path, .Status = "failed", .Error = delivered.error().message()});
        out.exit_code = 1;
      }
    }
    if (observer != nullptr) observer->End(ev.Path, out.results.back().Status == "failed");
  }
  for (const Warning& w : payload->Warnings) {
    out.held_removed += w.RemovedCount;
    out.held_of = w.ManifestCount;
    out.results.push_back(
        DirectResult{.Type = "warning", .Path = "", .Status = "skipped", .Error = w.Code + ": " + w.Message});
  }
  if (!dry_run) {
    if (auto saved = manifest->Save(*manifest_path); !saved) {
      out.results.push_back(DirectResult{.Type = "",
                                         .Path = "",
                                         .Status = "failed",
                                         .Error = "manifest 存檔失敗：" + saved.error().message()});
      out.exit_code = 1;
    }
  }
  return out;
}

}  // namespace

RootPassResult runDirectOnceRoot(const DirectConfig& cfg, const std::string& folder, bool dry_run,
                                 PassContext* scope) {
  auto root = platform::Absolute(folder);
  auto manifest_path = root ? platform::Absolute(cfg.manifestPathFor(root->string())) : root;
  if (scope == nullptr || !root || !manifest_path) {
    return folderPass(cfg, folder, dry_run, nullptr, scope != nullptr ? scope->observer : nullptr);
  }
  const std::vector<std::string>* only = nullptr;
  if (auto it = scope->only.find(root->string()); it != scope->only.end()) only = &it->second;
  // Nothing reported and nothing left over: the folder is as its last pass left it.
  if (only != nullptr && only->empty() && scope->quiet.contains(manifest_path->string())) return {};
  RootPassResult out = folderPass(cfg, folder, dry_run, only, scope->observer);
  for (const DirectResult& r : out.results) {
    if (r.Type == "warning" || (r.Type.empty() && r.Status == "failed")) scope->walk_next.insert(root->string());
  }
  if (out.results.empty() && !dry_run) {
    scope->quiet.insert(manifest_path->string());
  } else {
    scope->quiet.erase(manifest_path->string());
  }
  return out;
}

RootPassResult RunDirectOnce(DirectConfig& cfg, bool dry_run, PassContext* scope) {
  bool extractor_ok = true;
  std::string extractor_error;
  if (cfg.Extractor == "claude") {
    auto found = FindClaudeBin(cfg.ClaudeBin);
    if (!found) {
      extractor_ok = false;
      extractor_error = "找不到 Claude 指令——請確認 Claude Code 已安裝，或改用 Gemma 萃取路";
    } else if (*found != cfg.ClaudeBin) {
      cfg.ClaudeBin = *found;
    }
  } else if (cfg.Extractor == "gemma" && base::IsBlank(cfg.GeminiAPIKey)) {
    extractor_ok = false;
    extractor_error = "金鑰是空的——請在設定裡輸入 Gemini API Key";
  }

  std::vector<AccountConfig> accounts = cfg.Accounts;
  if (accounts.empty() && !cfg.CypherURL.empty()) {
    accounts.push_back(legacyAccountOf(cfg));
  }

  // Progress goes to status.json only where the pass's own status goes.
  PassContext own;
  PassContext* ctx = scope != nullptr ? scope : &own;
  std::optional<ProgressWriter> progress;
  if (!dry_run && !cfg.Manifest.empty()) {
    progress.emplace(StatusFilePath(cfg.Manifest),
                     SyncStatus{.ExtractorOK = extractor_ok, .ExtractorError = extractor_error},
                     platform::StderrIsTerminal());
    ctx->observer = &*progress;
  }

  RootPassResult pass;
  std::map<std::string, AccountSyncStatus> details;
  std::vector<HeldRemoval> held;
  const bool counting = !cfg.Extractor.empty();
  for (const AccountConfig& account : accounts) {
    if (account.CypherURL.empty() || account.Namespace.empty()) continue;
    DirectConfig sub = cfg.makeAccountSubConfig(account);
    const std::string key = instanceHostOf(sub.CypherURL);
    auto [version, version_ok] = fetchBundleVersion(sub.CypherURL);
    AccountSyncStatus st{.LastSync = base::NowRFC3339(), .CloudVersion = version, .CloudCheckOK = version_ok};
    const auto folders = sub.Folders();
    for (const std::string& folder : folders) {
      RootPassResult one = runDirectOnceRoot(sub, folder, dry_run, ctx);
      for (DirectResult& r : one.results) {
        if (folders.size() > 1) r.Root = folder;
        r.Account = key;
        if (counting) {
          st.ExtractedOK += r.Status == "ingested";
          st.ExtractFailed += r.Status == "failed";
        }
        pass.results.push_back(std::move(r));
      }
      if (one.exit_code != 0) pass.exit_code = one.exit_code;
      if (one.held_removed > 0) {
        held.push_back({.Account = key, .Root = folder, .RemovedCount = one.held_removed, .ManifestCount = one.held_of});
      }
    }
    details[key] = st;
  }

  if (progress) {
    progress->Stop();
    ctx->observer = nullptr;
  }
  if (!dry_run && !cfg.Manifest.empty()) {
    SyncStatus status{
        .LastSync = base::NowRFC3339(), .ExtractorOK = extractor_ok, .ExtractorError = extractor_error};
    status.AccountDetails = details;
    status.HeldRemovals = held;
    if (counting) {
      for (const DirectResult& r : pass.results) {
        if (r.Status == "failed") {
          ++status.ExtractFailed;
          status.Failures.push_back({r.Path, shortError(r.Error)});
        } else if (r.Status == "ingested") {
          ++status.ExtractedOK;
        }
      }
    }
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
