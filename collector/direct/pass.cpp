#include "collector/direct/pass.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "collector/base/out_of_memory.hpp"
#include "collector/base/sha256.hpp"
#include "collector/base/strfmt.hpp"
#include "collector/base/strings.hpp"
#include "collector/base/time.hpp"
#include "collector/base/utf8.hpp"
#include "collector/convert/pdf.hpp"
#include "collector/direct/delivery_words.hpp"
#include "collector/direct/manifest_paths.hpp"
#include "collector/direct/progress.hpp"
#include "collector/extract/claude.hpp"
#include "collector/extract/gemini.hpp"
#include "collector/files/state_file.hpp"
#include "collector/files/status.hpp"
#include "collector/folder/document.hpp"
#include "collector/folder/journal.hpp"
#include "collector/folder/manifest.hpp"
#include "collector/folder/scan.hpp"
#include "collector/platform/fs.hpp"
#include "collector/platform/http.hpp"
#include "collector/platform/inside.hpp"
#include "collector/platform/stdio.hpp"
#include "collector/template/trust.hpp"

namespace collector {
namespace {

RootPassResult folderFailure(const std::string& text) {
  RootPassResult out;
  out.Results.push_back(DirectResult{.Type = "", .Path = "", .Status = Outcome::Failed, .Error = text});
  out.ExitCode = 1;
  return out;
}

// Runs the account's extractor on one document's bytes; the card paths it wrote.
base::Result<std::vector<std::string>> extractCards(const DirectConfig& cfg, const std::string& root,
                                                    const std::string& rel_path, const std::string& bytes,
                                                    platform::HttpClient* client) {
  if (cfg.Extractor == "gemma") {
    if (client != nullptr)
      return ExtractBytesWithGemma(*client, cfg.GeminiAPIKey, cfg.LLMModel, root, rel_path, bytes);
    return ExtractBytesWithGemma(cfg.GeminiAPIKey, cfg.LLMModel, root, rel_path, bytes);
  }
  if (cfg.Extractor == "claude") {
    // Looked at again right before each run: the program loads the
    // folder's agent settings with the user's rights.
    ASSIGN_OR_RETURN(std::string changed, ChangedAgentFile(root));
    if (!changed.empty())
      return base::Fail(UntrustedAgentMessage(root, changed), base::ErrorKind::Permission);
    return ExtractWithClaude(cfg.ClaudeBin, root, rel_path);
  }
  return base::Fail(base::Sprintf("extractor 只能是 claude / gemma（或留空走舊制），got %q", cfg.Extractor));
}

// A pause the model asks for (a busy answer's Retry-After, kept
// process-wide) that a pass waits out; a longer one, or no answer at all,
// ends the account's extraction until a later pass, so that a busy or
// silent model costs one call a pass instead of one per document, and no
// pass sleeps for minutes.
constexpr std::chrono::seconds kPauseWaited{5};

bool longModelPause(const DirectConfig& cfg) {
  return cfg.Extractor == "gemma" && GeminiPace().Resume - std::chrono::steady_clock::now() > kPauseWaited;
}
bool modelResting(const DirectConfig& cfg, PassContext& ctx, const std::string& account) {
  if (longModelPause(cfg)) return true;
  std::lock_guard lock(ctx.Mu);
  return ctx.ModelResting.contains(account);
}
void noteModelFailure(const DirectConfig& cfg, PassContext& ctx, const std::string& account,
                      const base::Error& error) {
  if (error.IsKind(base::ErrorKind::Timeout) || error.IsKind(base::ErrorKind::Network) ||
      longModelPause(cfg)) {
    std::lock_guard lock(ctx.Mu);
    ctx.ModelResting.insert(account);
  }
}

// One folder pass after the scan: the manifest it updates, the journal that
// makes each accepted post durable, and the page each present document
// maps to.
struct FolderPass {
  KnowledgeBase& Kb;
  const DirectConfig& Cfg;
  std::filesystem::path Root;
  std::string Library;
  Manifest& Known;
  DeliveryJournal& Journal;
  int64_t PassTime;
  RootPassResult& Out;
  PassContext& Ctx;
  std::string Account;                          // the account's key
  platform::HttpClient* ModelClient = nullptr;  // this worker's own; null: the shared one
  // Page name → the present documents that map to it and can be delivered,
  // in path order. The first one owns the page: its content is what the
  // page holds, so two documents with one name never take turns.
  std::map<std::string, std::vector<std::string>> Pages;
  // Documents this pass has tried to deliver.
  std::set<std::string> Attempted;

  bool Deliverable(const std::string& path) const {
    if (!base::IsValidUTF8(path)) return false;
    if (!Cfg.Extractor.empty()) return true;
    std::string ext = base::LowerExtensionOf(path);
    return ext == ".md" || ext == ".txt";
  }
  void MapPages() {
    Pages.clear();
    for (const auto& [path, entry] : Known.Entries) {
      if (Deliverable(path)) Pages[PageNameOf(path)].push_back(path);
    }
  }
  bool Owns(const std::string& path) const {
    auto it = Pages.find(PageNameOf(path));
    return it != Pages.end() && it->second.front() == path;
  }
  void Add(DirectResult r) {
    if (r.Status == Outcome::Failed) Out.ExitCode = 1;
    Out.Results.push_back(std::move(r));
  }

  void Deliver(const std::string& type, const std::string& path);
  // deliver(), with running out of memory failing only this document.
  void DeliverAlone(const std::string& type, const std::string& path);
  void TakeDown(const PendingTakedown& p, bool& done);
  void ReportSharedPages();
};

// Posts the cards (or, on the legacy path, the text) made from bytes read
// once; the hash of those bytes is what gets marked, so an edit made during
// the work is never taken for delivered.
void FolderPass::DeliverAlone(const std::string& type, const std::string& path) {
  auto delivered = base::FailOnOutOfMemory([&]() -> base::Status {
    Deliver(type, path);
    return {};
  });
  if (!delivered)
    Add(DirectResult{
        .Type = type, .Path = path, .Status = Outcome::Failed, .Error = delivered.error().Message()});
}

void FolderPass::Deliver(const std::string& type, const std::string& path) {
  Attempted.insert(path);
  DirectResult r{.Type = type, .Path = path};
  auto finish = [&](Outcome status, const std::string& error) {
    r.Status = status;
    r.Error = error;
    Add(r);
  };
  if (!base::IsValidUTF8(path)) {
    // Such a name cannot be kept in the manifest exactly, so a delivery
    // could never be recorded: refused before any work is paid for.
    return finish(Outcome::Failed, "檔名不是有效的 UTF-8，無法同步（請把檔案改名）");
  }
  const std::string ext = base::LowerExtensionOf(path);
  if (Cfg.Extractor.empty() && ext != ".md" && ext != ".txt") {
    return finish(Outcome::Failed, "萃取器未設定，已跳過（不直送原文）");
  }
  const int64_t now = base::NowUnix();
  if (std::lock_guard lock(Ctx.Mu); Ctx.Unreachable.contains(Account)) {
    auto why = Ctx.UnreachableWhy.find(Account);
    return finish(Outcome::Failed,
                  (why != Ctx.UnreachableWhy.end() ? why->second : std::string("知識庫連不上")) +
                      "（本輪暫停，下一輪再送）");
  }
  if (auto it = Known.Entries.find(path); it != Known.Entries.end()) {
    const ManifestEntry& e = it->second;
    // The same content failed a moment ago: no new try (and no model call)
    // before its time.
    if (!e.FailedHash.empty() && e.FailedHash == e.ContentHash && BackoffHolds(e.RetryAt, now) &&
        !Ctx.RetryNow) {
      r.RetryAt = base::FormatRFC3339Local(e.RetryAt);
      return finish(Outcome::Failed,
                    RetryNote(e.FailedError.empty() ? "上次處理失敗" : e.FailedError, e.Failures, e.RetryAt));
    }
  }
  const auto file = Root / path;
  auto before = platform::Lstat(file);
  auto bytes = ReadDocument(Root, path);
  if (!bytes) return finish(Outcome::Failed, "讀檔失敗：" + bytes.error().Message());
  const std::string hash = "sha256:" + base::Sha256Hex(*bytes);

  // The scan made an entry for every document it reported; found, never
  // inserted, since other documents are handled side by side.
  auto found = Known.Entries.find(path);
  if (found == Known.Entries.end()) return finish(Outcome::Failed, "manifest 沒有這個檔案");
  ManifestEntry& entry = found->second;
  // A failure that would cost model work again backs this content off:
  // 30 s, doubling to an hour. A failed post does not: its card is kept and
  // posted again at the next pass, without the model.
  auto fail = [&](const std::string& error) {
    if (entry.FailedHash != hash) entry.Failures = 0;
    entry.FailedHash = hash;
    ++entry.Failures;
    // Counted from now, when the failure is known: a call that failed
    // after minutes must not be due again at once.
    entry.RetryAt = base::NowUnix() + BackoffSeconds(entry.Failures);
    entry.FailedError = error;
    r.RetryAt = base::FormatRFC3339Local(entry.RetryAt);
    finish(Outcome::Failed, RetryNote(error, entry.Failures, entry.RetryAt));
  };
  // No answer at all: the knowledge base is likely down, not this document;
  // the account's other documents wait for the next pass (whose health
  // check decides whether to back off).
  // A refused key refuses every document alike: the rest wait too.
  auto postFailed = [&](const KnowledgeBase::PostResult& post) {
    if (post.Status == 0 || KeyRefused(post.Status)) {
      std::lock_guard lock(Ctx.Mu);
      Ctx.Unreachable.insert(Account);
      Ctx.UnreachableWhy.emplace(Account, post.Error->Message());
    }
    finish(Outcome::Failed, post.Error->Message());
  };
  if (hash != entry.ContentHash) {
    // Changed since the scan: what is recorded must be what was read, and
    // the next scan must hash the file again.
    entry.ContentHash = hash;
    entry.Size = static_cast<int64_t>(bytes->size());
    entry.Mtime = 0;
  }
  if (auto s = Journal.Intent(path, entry); !s)
    return finish(Outcome::Failed, "進度日誌寫入失敗：" + s.error().Message());

  if (!Cfg.Extractor.empty()) {
    // A card made from these very bytes, and untouched
    // since, is posted again as it is: the model is not asked twice.
    std::vector<std::string> card_texts;
    std::vector<std::string> card_paths;
    if (entry.CardHash == hash && !entry.Cards.empty()) {
      base::Sha256 sum;
      for (const std::string& card_path : entry.Cards) {
        auto card = platform::ReadRegularBelow(Root, card_path, kMaxDocumentBytes);
        if (!card) break;
        sum.Update(card->data(), card->size());
        card_texts.push_back(std::move(*card));
      }
      if (card_texts.size() == entry.Cards.size() && "sha256:" + sum.HexDigest() == entry.CardSum) {
        card_paths = entry.Cards;
      } else {
        card_texts.clear();
      }
    }
    if (card_paths.empty()) {
      if (modelResting(Cfg, Ctx, Account))
        return finish(Outcome::Failed, "模型忙碌或沒有回應，本輪暫停萃取，下一輪再試");
      auto cards = base::FailOnOutOfMemory(
          [&] { return extractCards(Cfg, platform::Utf8FromPath(Root), path, *bytes, ModelClient); });
      if (!cards) {
        noteModelFailure(Cfg, Ctx, Account, cards.error());
        return fail("本地萃取失敗：" + cards.error().Message());
      }
      if (Cfg.Extractor == "claude") {
        // The Claude program reads the file itself: a file touched meanwhile
        // may have given a card of other bytes than those hashed.
        auto after = platform::Lstat(file);
        if (!before || !after || before->Size != after->Size || before->MtimeNsec != after->MtimeNsec) {
          return finish(Outcome::Failed, "萃取期間檔案有變動，下一輪重做");
        }
      }
      base::Sha256 sum;
      for (const std::string& card_path : *cards) {
        // A card is read only as a regular file inside the folder: a link
        // left in the card folder would post the file it points at.
        auto card = platform::ReadRegularBelow(Root, card_path, kMaxDocumentBytes);
        if (!card) return fail("讀卡片失敗：" + card.error().Message());
        sum.Update(card->data(), card->size());
        card_texts.push_back(std::move(*card));
      }
      card_paths = *cards;
      entry.CardHash = hash;
      entry.Cards = card_paths;
      entry.CardSum = "sha256:" + sum.HexDigest();
      entry.ExtractedBy = Cfg.Extractor;
    }
    for (size_t i = 0; i < card_paths.size(); ++i) {
      auto post = Kb.Post(Cfg, Cfg.CardIngestWF,
                          {{"page_name", PageNameOf(card_paths[i])},
                           {"path", path},
                           {"card_content", card_texts[i]},
                           {"library", Library}});
      r.HTTPStatus = post.Status;
      if (post.Error) return postFailed(post);
    }
  } else {
    auto post =
        Kb.Post(Cfg, Cfg.IngestWF,
                {{"page_name", PageNameOf(path)}, {"path", path}, {"content", *bytes}, {"library", Library}});
    r.HTTPStatus = post.Status;
    if (post.Error) return postFailed(post);
  }
  entry.FailedHash.clear();
  entry.Failures = 0;
  entry.RetryAt = 0;
  entry.FailedError.clear();
  entry.IngestedHash = hash;
  entry.IngestedAt = PassTime;
  entry.ExtractedBy = Cfg.Extractor;
  // A journal that cannot be written loses only this mark, and only if the
  // pass is cut short before its save: the document is then posted again.
  std::ignore = Journal.Mark(path, entry);
  finish(Outcome::Ingested, "");
}

// One pending take-down; `done` tells whether it is settled.
void FolderPass::TakeDown(const PendingTakedown& p, bool& done) {
  done = false;
  if (auto mapped = Pages.find(p.Page); mapped != Pages.end()) {
    // A present document still maps to the page: it stays, with that
    // document's content. The owner may be one that never held the page
    // (it shared the name with the removed one); a pass that looked only at
    // the removed path has no event for it, so it is delivered here.
    const std::string& owner = mapped->second.front();
    auto entry = Known.Entries.find(owner);
    if (!Attempted.contains(owner) && entry != Known.Entries.end() &&
        entry->second.IngestedHash != entry->second.ContentHash) {
      DeliverAlone(entry->second.IngestedHash.empty() ? "added" : "modified", owner);
    }
    done = true;
    return;
  }
  if (!p.After.empty()) {
    auto it = Known.Entries.find(p.After);
    // A renamed document comes down under its old name only once it is up
    // under the new one.
    if (it != Known.Entries.end() && it->second.IngestedHash.empty()) return;
  }
  DirectResult r{.Type = "removed", .Path = p.Path};
  auto post = Kb.Post(Cfg, Cfg.RemovedWF, {{"page_name", p.Page}, {"path", p.Path}});
  r.HTTPStatus = post.Status;
  if (post.Error) {
    r.Status = Outcome::Failed;
    r.Error = post.Error->Message();
    Add(r);
    return;
  }
  done = true;
  std::ignore = Journal.Gone(p.Path);  // lost with a kill: the take-down is simply sent again
  r.Status = Outcome::Removed;
  if (!Cfg.Extractor.empty()) {
    // Removed below the root without following links: a link planted at
    // the card's place (or on the way) is refused, never its target.
    const std::string card_rel = std::string(kCardsDir) + "/" + p.Page + ".md";
    auto removed = platform::RemoveRegularBelow(Root, card_rel);
    if (!removed && !removed.error().IsKind(base::ErrorKind::NotExist)) {
      Add(DirectResult{.Type = "warning",
                       .Path = platform::Utf8FromPath(Root / platform::PathFromUtf8(card_rel)),
                       .Status = Outcome::Skipped,
                       .Error = "本地卡刪除失敗（不擋下架）：" + removed.error().Message()});
    }
  }
  Add(r);
}

// Page names that several present documents map to: a warning when a group
// is first seen (or changes), and a notice for status.json on every pass
// while it lasts.
void FolderPass::ReportSharedPages() {
  std::map<std::string, std::vector<std::string>> shared;
  for (const auto& [page, paths] : Pages) {
    if (paths.size() < 2) continue;
    std::string others;
    for (size_t i = 1; i < paths.size(); ++i) others += (i > 1 ? "、" : "") + paths[i];
    const std::string text =
        base::Sprintf("頁名重複：%s 與 %s 都對應知識庫頁「%s」，頁面只收 %s 的內容（請改名其一）",
                      paths.front(), others, page, paths.front());
    Out.Notices.push_back({paths[1], text});
    auto seen = Known.SharedPages.find(page);
    if (seen == Known.SharedPages.end() || seen->second != paths) {
      Add(DirectResult{.Type = "warning", .Path = paths[1], .Status = Outcome::Skipped, .Error = text});
    }
    shared.emplace(page, paths);
  }
  Known.SharedPages = std::move(shared);
}

void addPending(std::vector<PendingTakedown>& pending, PendingTakedown p) {
  std::erase_if(pending, [&](const PendingTakedown& q) { return q.Path == p.Path; });
  pending.push_back(std::move(p));
}

}  // namespace

namespace {

RootPassResult folderPass(KnowledgeBase& kb, const DirectConfig& cfg, const std::string& folder, bool dry_run,
                          const std::vector<std::string>* only, PassContext& ctx) {
  PassObserver* observer = ctx.Observer;
  auto root = platform::Absolute(platform::PathFromUtf8(folder));
  if (!root) return folderFailure(root.error().Message());
  // A mistyped folder is reported, never made: nothing is written for it
  // (no manifest, no template) until it is there.
  if (auto there = platform::Lstat(*root); !there && there.error().Kind() == base::ErrorKind::NotExist) {
    RootPassResult missing = folderFailure(MissingFolderText(folder));
    missing.Missing = true;
    return missing;
  }
  const std::string root_text = platform::Utf8FromPath(*root);
  auto manifest_path = platform::Absolute(ManifestPathFor(cfg, root_text));
  if (!manifest_path) return folderFailure(manifest_path.error().Message());
  MigrateManifestIfNeeded(cfg, root_text, *manifest_path);
  auto manifest = LoadManifest(*manifest_path, root_text);
  if (!manifest) return folderFailure(manifest.error().Message());

  // Work of a pass that was cut short, kept in the journal: folded into the
  // manifest first, so that the new journal can replace the old one.
  const auto journal_path = DeliveryJournal::PathFor(*manifest_path);
  auto replayed = DeliveryJournal::Replay(journal_path, *manifest);
  if (!replayed) return folderFailure("進度日誌讀取失敗：" + replayed.error().Message());
  if (*replayed > 0 && !dry_run) {
    if (auto saved = manifest->Save(*manifest_path); !saved) {
      return folderFailure("manifest 存檔失敗：" + saved.error().Message());
    }
    manifest = LoadManifest(*manifest_path, platform::Utf8FromPath(*root));
    if (!manifest) return folderFailure(manifest.error().Message());
  }

  auto payload = Scan(*root, *manifest,
                      {platform::Utf8FromPath(*manifest_path), platform::Utf8FromPath(*root / "CLAUDE.md")},
                      {kWorkspaceDir}, cfg.MaxRemoved, only);
  if (!payload) return folderFailure(payload.error().Message());
  if (payload->Deferred > 0) ctx.WalkWhenQuiet.insert(root_text);
  const int64_t pass_time = base::NowUnix();

  RootPassResult out;
  // Entries that are there but could not be read fail alone; their manifest
  // entries were kept by the scan, so nothing is taken down for them.
  for (const ScanFailure& f : payload->Failures) {
    DirectResult r{.Type = f.IsDir ? "" : (manifest->Entries.contains(f.Path) ? "modified" : "added"),
                   .Path = f.Path,
                   .Status = Outcome::Failed,
                   .Error = (f.IsDir ? "讀資料夾失敗：" : "讀檔失敗：") + f.Cause.Message()};
    out.Results.push_back(std::move(r));
    out.ExitCode = 1;
  }
  if (dry_run) {
    if (observer != nullptr && !payload->Events.empty())
      observer->Found(static_cast<int64_t>(payload->Events.size()));
    for (const Event& ev : payload->Events) {
      if (observer != nullptr) observer->Begin(ev.Path);
      DirectResult r{.Type = EventTypeName(ev.Type), .Path = ev.Path, .Status = Outcome::Planned};
      if (ev.Type != EventType::Removed) {
        if (auto text = ReadDocument(*root, ev.Path); !text) {
          r.Status = Outcome::Failed;
          r.Error = "讀檔失敗：" + text.error().Message();
          out.ExitCode = 1;
        }
      }
      out.Results.push_back(r);
      if (observer != nullptr) observer->End(ev.Path, r.Status == Outcome::Failed);
    }
  } else {
    DeliveryJournal journal(journal_path, *manifest);
    FolderPass fp{.Kb = kb,
                  .Cfg = cfg,
                  .Root = *root,
                  .Library = cfg.LibraryFor(platform::Utf8FromPath(*root)),
                  .Known = *manifest,
                  .Journal = journal,
                  .PassTime = pass_time,
                  .Out = out,
                  .Ctx = ctx,
                  .Account = InstanceHostOf(cfg.CypherURL),
                  .ModelClient = nullptr,
                  .Pages = {},
                  .Attempted = {}};
    // What the scan found gone becomes pending until the service takes it
    // down. A renamed document is first delivered under its new name (its
    // entry carried the old delivery over; that is not a delivery of the
    // new page), and its old page comes down after.
    std::vector<const Event*> deliveries;
    std::set<std::string> seen;
    for (const Event& ev : payload->Events) {
      if (ev.Type == EventType::Removed) {
        addPending(manifest->Pending, {.Path = ev.Path, .Page = PageNameOf(ev.Path), .After = ""});
        continue;
      }
      if (ev.Type == EventType::Renamed) {
        if (auto it = manifest->Entries.find(ev.Path); it != manifest->Entries.end()) {
          it->second.IngestedHash.clear();
          it->second.IngestedAt = 0;
          it->second.ExtractedBy.clear();
        }
        addPending(manifest->Pending, {.Path = ev.OldPath, .Page = PageNameOf(ev.OldPath), .After = ev.Path});
      }
      if (seen.insert(ev.Path).second) deliveries.push_back(&ev);
    }
    // Asked to deliver everything again (the knowledge base lost pages):
    // every present document already delivered is posted once more, its
    // card reused where one was made from the same bytes.
    std::deque<Event> again;
    if (ctx.Redeliver) {
      for (const auto& [path, entry] : manifest->Entries) {
        if (entry.IngestedHash.empty() || entry.IngestedHash != entry.ContentHash || seen.contains(path))
          continue;
        auto present = platform::Lstat(*root / platform::PathFromUtf8(path));
        if (!present || !present->IsRegular) continue;  // held back or unreadable: not present
        again.push_back(Event{.Type = EventType::Redelivered, .Path = path, .SourceHash = entry.ContentHash});
        deliveries.push_back(&again.back());
      }
    }
    fp.MapPages();
    fp.ReportSharedPages();
    // A document that lost its page to another forgets its delivery, so
    // that it is delivered again if it becomes the owner. Durable before
    // the new owner's post, or a kill could leave it marked.
    for (auto& [path, entry] : manifest->Entries) {
      if (entry.IngestedHash.empty() || !fp.Deliverable(path) || fp.Owns(path)) continue;
      std::ignore = journal.Unmark(path);
      entry.IngestedHash.clear();
      entry.IngestedAt = 0;
      entry.ExtractedBy.clear();
    }
    // Told as work: each document to deliver and each take-down pending.
    auto step = [&](const std::string& path, const std::function<void()>& work) {
      if (observer != nullptr) observer->Begin(path);
      const size_t before = out.Results.size();
      work();
      if (observer != nullptr) {
        observer->End(path, out.Results.size() > before && out.Results.back().Status == Outcome::Failed);
      }
    };
    // A document whose page another one owns is not posted: the page keeps
    // the owner's content (the warning above says so).
    std::erase_if(deliveries,
                  [&](const Event* ev) { return fp.Deliverable(ev->Path) && !fp.Owns(ev->Path); });
    // The Claude program loads the folder's agent settings: it runs only
    // while they are what the user approved. Said at every pass while it
    // lasts, work or not, so the tray keeps its row.
    if (cfg.Extractor == "claude") {
      auto changed = ChangedAgentFile(root_text);
      if (!changed || !changed->empty()) {
        out.UntrustedFile = changed ? *changed : ".claude";
        fp.Add(DirectResult{.Type = "",
                            .Path = "",
                            .Status = Outcome::Failed,
                            .Error = changed ? UntrustedAgentMessage(root_text, *changed)
                                             : "Claude 設定無法檢查：" + changed.error().Message()});
        deliveries.clear();
      }
    }
    if (observer != nullptr && deliveries.size() + manifest->Pending.size() > 0) {
      observer->Found(static_cast<int64_t>(deliveries.size() + manifest->Pending.size()));
    }
    // Whatever step of a document runs out of memory (reading, converting,
    // the request), that document fails and the pass goes on.
    auto deliverOne = [&](FolderPass& task, const Event* ev) {
      const size_t before = task.Out.Results.size();
      if (observer != nullptr) observer->Begin(ev->Path);
      ScopedOcrProgress ocr([&](int64_t page, int64_t pages) {
        if (observer != nullptr) observer->Pages(ev->Path, page, pages);
      });
      task.DeliverAlone(EventTypeName(ev->Type), ev->Path);
      if (observer != nullptr) {
        observer->End(ev->Path,
                      task.Out.Results.size() > before && task.Out.Results.back().Status == Outcome::Failed);
      }
    };
    const size_t workers =
        std::min<size_t>(static_cast<size_t>(cfg.EffectiveExtractWorkers()), deliveries.size());
    if (workers <= 1) {
      for (const Event* ev : deliveries) deliverOne(fp, ev);
    } else {
      // Several documents at once, each on one worker from reading to its
      // last post (so a document's posts keep their order, and its mark is
      // journaled as it finishes); the records keep the scan's order.
      std::vector<RootPassResult> outs(deliveries.size());
      std::atomic<size_t> next{0};
      // A busy model (429, 503) is given a short pause it asked for, and
      // then one document at a time for a while. Documents met during a
      // long pause wait for a later pass (see modelResting).
      std::mutex gate_mu;
      size_t active = 0;
      auto admit = [&] {
        if (cfg.Extractor != "gemma") return;
        for (;;) {
          const ModelPace pace = GeminiPace();
          const auto now = std::chrono::steady_clock::now();
          if (now < pace.Resume && pace.Resume - now <= kPauseWaited) {
            std::this_thread::sleep_for(
                std::min<std::chrono::steady_clock::duration>(pace.Resume - now, std::chrono::seconds(1)));
            continue;
          }
          if (now < pace.Resume) {
            std::lock_guard lock(gate_mu);
            ++active;
            return;
          }
          {
            std::lock_guard lock(gate_mu);
            if (active < (now < pace.OneUntil ? size_t{1} : workers)) {
              ++active;
              return;
            }
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      };
      auto release = [&] {
        if (cfg.Extractor != "gemma") return;
        std::lock_guard lock(gate_mu);
        --active;
      };
      auto worker = [&] {
        // A model client per worker: one client serves one exchange at a time.
        platform::HttpClient client(std::chrono::seconds(120));
        for (size_t i; (i = next.fetch_add(1)) < deliveries.size();) {
          FolderPass task{.Kb = kb,
                          .Cfg = cfg,
                          .Root = fp.Root,
                          .Library = fp.Library,
                          .Known = fp.Known,
                          .Journal = fp.Journal,
                          .PassTime = fp.PassTime,
                          .Out = outs[i],
                          .Ctx = fp.Ctx,
                          .Account = fp.Account,
                          .ModelClient = &client,
                          .Pages = {},
                          .Attempted = {}};
          admit();
          deliverOne(task, deliveries[i]);
          release();
        }
      };
      std::vector<std::thread> pool;
      for (size_t w = 0; w < workers; ++w) pool.emplace_back(worker);
      for (std::thread& t : pool) t.join();
      for (RootPassResult& one : outs) {
        for (DirectResult& r : one.Results) fp.Add(std::move(r));
      }
      for (const Event* ev : deliveries) fp.Attempted.insert(ev->Path);
    }
    std::vector<PendingTakedown> still;
    for (const PendingTakedown& p : manifest->Pending) {
      bool done = false;
      step(p.Path, [&] { fp.TakeDown(p, done); });
      if (!done) still.push_back(p);
    }
    manifest->Pending = std::move(still);
  }
  for (const Warning& w : payload->Warnings) {
    out.HeldRemoved += w.RemovedCount;
    out.HeldOf = w.ManifestCount;
    out.Results.push_back(DirectResult{
        .Type = "warning", .Path = "", .Status = Outcome::Skipped, .Error = w.Code + ": " + w.Message});
  }
  if (!dry_run) {
    if (auto saved = manifest->Save(*manifest_path); !saved) {
      out.Results.push_back(DirectResult{.Type = "",
                                         .Path = "",
                                         .Status = Outcome::Failed,
                                         .Error = "manifest 存檔失敗：" + saved.error().Message()});
      out.ExitCode = 1;
    } else {
      DeliveryJournal::Discard(journal_path);
    }
  }
  return out;
}

}  // namespace

std::string MissingFolderText(const std::string& folder) {
  return "找不到資料夾：" + folder;
}

RootPassResult RunDirectOnceRoot(KnowledgeBase& kb, const DirectConfig& cfg, const std::string& folder,
                                 bool dry_run, PassContext* scope) {
  auto root = platform::Absolute(platform::PathFromUtf8(folder));
  const std::string root_text = root ? platform::Utf8FromPath(*root) : std::string();
  auto manifest_path = root ? platform::Absolute(ManifestPathFor(cfg, root_text)) : root;
  if (scope == nullptr || !root || !manifest_path) {
    PassContext own;
    return folderPass(kb, cfg, folder, dry_run, nullptr, scope != nullptr ? *scope : own);
  }
  const std::vector<std::string>* only = nullptr;
  if (auto it = scope->Only.find(platform::Utf8FromPath(*root)); it != scope->Only.end()) only = &it->second;
  // Nothing reported and nothing left over: the folder is as its last pass
  // left it, standing notices included.
  if (only != nullptr && only->empty() && scope->Quiet.contains(platform::Utf8FromPath(*manifest_path))) {
    RootPassResult same;
    if (auto it = scope->Standing.find(platform::Utf8FromPath(*manifest_path)); it != scope->Standing.end())
      same.Notices = it->second;
    return same;
  }
  RootPassResult out = folderPass(kb, cfg, folder, dry_run, only, *scope);
  for (const DirectResult& r : out.Results) {
    if (r.Type == "warning" || (r.Type.empty() && r.Status == Outcome::Failed))
      scope->WalkNext.insert(platform::Utf8FromPath(*root));
  }
  if (out.Results.empty() && !dry_run) {
    scope->Quiet.insert(platform::Utf8FromPath(*manifest_path));
  } else {
    scope->Quiet.erase(platform::Utf8FromPath(*manifest_path));
  }
  if (out.Notices.empty()) {
    scope->Standing.erase(platform::Utf8FromPath(*manifest_path));
  } else {
    scope->Standing[platform::Utf8FromPath(*manifest_path)] = out.Notices;
  }
  return out;
}

RootPassResult RunDirectOnce(KnowledgeBase& kb, DirectConfig& cfg, bool dry_run, PassContext* scope) {
  std::vector<AccountConfig> accounts;
  for (const AccountConfig& a : cfg.Accounts) {
    if (!a.CypherURL.empty() && !a.Namespace.empty()) accounts.push_back(a);
  }
  if (UsesLegacyAccount(cfg, ConfigDecoding::Strict)) {
    accounts.push_back(LegacyAccountOf(cfg));
  }

  // Readiness of the extractor each account will use (the top-level one is
  // only the default); with no account, of the top-level one.
  bool extractor_ok = true;
  std::string extractor_error;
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
    if (!problem.empty() && extractor_ok) {
      extractor_ok = false;
      extractor_error = problem;
    }
  }

  // Accounts on one host that watch one folder each keep their own manifest.
  std::map<std::string, std::vector<size_t>> watchers;  // host + "\n" + absolute folder → accounts
  for (size_t i = 0; i < accounts.size(); ++i) {
    const std::string host = InstanceHostOf(accounts[i].CypherURL);
    for (const std::string& folder : cfg.MakeAccountSubConfig(accounts[i]).Folders()) {
      auto abs = platform::Absolute(platform::PathFromUtf8(folder));
      if (!abs) continue;
      auto& list = watchers[host + "\n" + platform::Utf8FromPath(*abs)];
      if (list.empty() || list.back() != i) list.push_back(i);
    }
  }

  // Progress goes to status.json only where the pass's own status goes.
  PassContext own;
  PassContext* ctx = scope != nullptr ? scope : &own;
  std::optional<ProgressWriter> progress;
  if (!dry_run && !cfg.Manifest.empty()) {
    progress.emplace(StatusFilePath(cfg.Manifest),
                     SyncStatus{.ExtractorOK = extractor_ok, .ExtractorError = extractor_error},
                     platform::StderrIsTerminal());
    ctx->Observer = &*progress;
  }

  // Knowledge bases found down are left alone for a while; what was known
  // at the last pass of an earlier run comes from its status.json.
  if (!ctx->BackoffLoaded && !cfg.Manifest.empty()) {
    ctx->BackoffLoaded = true;
    if (auto last = ReadSyncStatusFile(StatusFilePath(cfg.Manifest))) {
      for (const auto& [key, a] : last->AccountDetails) {
        auto at = base::ParseRFC3339(a.RetryAt);
        if (a.Unreachable > 0 && at)
          ctx->AccountBackoff[key] = {.Failures = a.Unreachable, .RetryAt = *at, .Problem = a.Error};
      }
    } else if (!last.error().IsKind(base::ErrorKind::NotExist)) {
      std::ignore =
          SetAsideStateFile(StatusFilePath(cfg.Manifest), last.error());  // rewritten after the pass
    }
  }
  ctx->Unreachable.clear();
  ctx->ModelResting.clear();
  ctx->UnreachableWhy.clear();

  RootPassResult pass;
  SyncStatus status{.ExtractorOK = extractor_ok, .ExtractorError = extractor_error};
  std::map<std::string, AccountSyncStatus> details;
  std::vector<HeldRemoval> held;
  std::vector<UntrustedSettings> untrusted;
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
    PassContext::AccountRetry& back = ctx->AccountBackoff[key];
    const int64_t now = base::NowUnix();
    std::string version;
    bool version_ok = false;
    bool down = BackoffHolds(back.RetryAt, now) && !ctx->RetryNow;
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
        const std::string retry = base::FormatRFC3339Local(back.RetryAt);
        const std::string why = back.Problem.empty() ? std::string("知識庫連不上") : back.Problem;
        RootPassResult one{{DirectResult{.Account = key,
                                         .Root = folders.size() > 1 ? folder : "",
                                         .Type = "",
                                         .Path = "",
                                         .Status = Outcome::Failed,
                                         .Error = RetryNote(why + "，暫停萃取", back.Failures, back.RetryAt),
                                         .RetryAt = retry}},
                           1,
                           {}};
        // What notifications reported meanwhile is found again by a walk.
        if (auto abs = platform::Absolute(platform::PathFromUtf8(folder)))
          ctx->WalkNext.insert(platform::Utf8FromPath(*abs));
        // No document failed: the account's entry says the knowledge base
        // is down, and why (status.json's failures list documents).
        pass.Results.push_back(std::move(one.Results[0]));
        pass.ExitCode = 1;
        continue;
      }
      RootPassResult one = RunDirectOnceRoot(kb, sub, folder, dry_run, ctx);
      if (one.Missing && !dry_run) {
        std::fprintf(stderr, "%s\n", MissingFolderText(folder).c_str());
        std::fflush(stderr);
      }
      for (DirectResult& r : one.Results) {
        if (folders.size() > 1) r.Root = folder;
        r.Account = key;
        if ((counting || one.Missing) && r.Status == Outcome::Failed) {
          ++st.ExtractFailed;
          ++status.ExtractFailed;
          status.Failures.push_back({r.Path, ShortError(r.Error), r.RetryAt});
        } else if (counting && r.Status == Outcome::Ingested) {
          ++st.ExtractedOK;
          ++status.ExtractedOK;
        }
        pass.Results.push_back(std::move(r));
      }
      for (const RootPassResult::Notice& n : one.Notices) {
        ++st.ExtractFailed;
        ++status.ExtractFailed;
        status.Failures.push_back({n.Path, ShortError(n.Text)});
      }
      if (one.ExitCode != 0) pass.ExitCode = one.ExitCode;
      if (!one.UntrustedFile.empty()) {
        auto abs = platform::Absolute(platform::PathFromUtf8(folder));
        untrusted.push_back(
            {.Account = key, .Root = abs ? platform::Utf8FromPath(*abs) : folder, .File = one.UntrustedFile});
      }
      if (one.HeldRemoved > 0) {
        held.push_back(
            {.Account = key, .Root = folder, .RemovedCount = one.HeldRemoved, .ManifestCount = one.HeldOf});
      }
    }
    if (back.Failures > 0) {
      st.Unreachable = back.Failures;
      st.RetryAt = base::FormatRFC3339Local(back.RetryAt);
      st.Error = back.Problem;
    }
    details[key] = st;
  }

  if (progress) {
    progress->Stop();
    ctx->Observer = nullptr;
  }
  if (!dry_run && !cfg.Manifest.empty()) {
    status.LastSync = base::NowRFC3339();
    status.AccountDetails = details;
    status.HeldRemovals = held;
    status.Untrusted = untrusted;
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
