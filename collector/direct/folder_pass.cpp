// One folder's pass: the manifest (migrated, with the journal of a pass
// cut short folded in), the scan, then a dry run's plan or the work:
// deliveries (side by side on a worker pool), the pending take-downs, and
// the manifest saved.
#include <deque>
#include <functional>
#include <set>

#include "collector/base/time.hpp"
#include "collector/convert/pdf.hpp"
#include "collector/direct/manifest_paths.hpp"
#include "collector/direct/pass_steps.hpp"
#include "collector/direct/worker_pool.hpp"
#include "collector/folder/document.hpp"
#include "collector/folder/page_name.hpp"
#include "collector/folder/scan.hpp"
#include "collector/folder/workspace.hpp"
#include "collector/platform/fs.hpp"
#include "collector/template/trust.hpp"

namespace collector {

std::string MissingFolderText(const std::string& folder) {
  return "找不到資料夾：" + folder;
}

RootPassResult FolderFailure(const std::string& text) {
  RootPassResult out;
  out.Results.push_back(DirectResult{.Type = "", .Path = "", .Status = Outcome::Failed, .Error = text});
  out.ExitCode = 1;
  return out;
}

RootPassResult RunFolderPass(KnowledgeBase& kb, CardMaker& cards, const DirectConfig& cfg,
                             const std::string& folder, bool dry_run, const std::vector<std::string>* only,
                             PassState& state) {
  PassObserver* observer = state.Observer;
  auto root = platform::Absolute(platform::PathFromUtf8(folder));
  if (!root) return FolderFailure(root.error().Message());
  // A mistyped folder is reported, never made: nothing is written for it
  // (no manifest, no template) until it is there.
  if (auto there = platform::Lstat(*root); !there && there.error().Kind() == base::ErrorKind::NotExist) {
    RootPassResult missing = FolderFailure(MissingFolderText(folder));
    missing.Missing = true;
    return missing;
  }
  const std::string root_text = platform::Utf8FromPath(*root);
  auto manifest_path = platform::Absolute(ManifestPathFor(cfg, root_text));
  if (!manifest_path) return FolderFailure(manifest_path.error().Message());
  MigrateManifestIfNeeded(cfg, root_text, *manifest_path);
  auto manifest = LoadManifest(*manifest_path, root_text);
  if (!manifest) return FolderFailure(manifest.error().Message());

  // Work of a pass that was cut short, kept in the journal: folded into the
  // manifest first, so that the new journal can replace the old one.
  const auto journal_path = DeliveryJournal::PathFor(*manifest_path);
  auto replayed = DeliveryJournal::Replay(journal_path, *manifest);
  if (!replayed) return FolderFailure("進度日誌讀取失敗：" + replayed.error().Message());
  if (*replayed > 0 && !dry_run) {
    if (auto saved = manifest->Save(*manifest_path); !saved) {
      return FolderFailure("manifest 存檔失敗：" + saved.error().Message());
    }
    manifest = LoadManifest(*manifest_path, platform::Utf8FromPath(*root));
    if (!manifest) return FolderFailure(manifest.error().Message());
  }

  auto payload = Scan(*root, *manifest,
                      {platform::Utf8FromPath(*manifest_path), platform::Utf8FromPath(*root / "CLAUDE.md")},
                      {kWorkspaceDir}, cfg.MaxRemoved, only);
  if (!payload) return FolderFailure(payload.error().Message());
  if (payload->Deferred > 0) state.Kept.WalkWhenQuiet.insert(root_text);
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
                  .Cards = cards,
                  .Cfg = cfg,
                  .Root = *root,
                  .Library = cfg.LibraryFor(platform::Utf8FromPath(*root)),
                  .Known = *manifest,
                  .Journal = journal,
                  .PassTime = pass_time,
                  .Out = out,
                  .State = state,
                  .Account = InstanceHostOf(cfg.CypherURL),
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
        AddPending(manifest->Pending, {.Path = ev.Path, .Page = PageNameOf(ev.Path), .After = ""});
        continue;
      }
      if (ev.Type == EventType::Renamed) {
        if (auto it = manifest->Entries.find(ev.Path); it != manifest->Entries.end()) {
          it->second.IngestedHash.clear();
          it->second.IngestedAt = 0;
          it->second.ExtractedBy.clear();
        }
        AddPending(manifest->Pending, {.Path = ev.OldPath, .Page = PageNameOf(ev.OldPath), .After = ev.Path});
      }
      if (seen.insert(ev.Path).second) deliveries.push_back(&ev);
    }
    // Asked to deliver everything again (the knowledge base lost pages):
    // every present document already delivered is posted once more, its
    // card reused where one was made from the same bytes.
    std::deque<Event> again;
    if (state.Ask.Redeliver) {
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
    // A card maker that runs a program loading the folder's agent settings
    // (the Claude program) runs only while they are what the user approved.
    // Said at every pass while it lasts, work or not, so the tray keeps its
    // row.
    if (auto changed = cards.ChangedSettings(cfg, root_text); !changed || !changed->empty()) {
      out.UntrustedFile = changed ? *changed : ".claude";
      fp.Add(DirectResult{.Type = "",
                          .Path = "",
                          .Status = Outcome::Failed,
                          .Error = changed ? UntrustedAgentMessage(root_text, *changed)
                                           : "Claude 設定無法檢查：" + changed.error().Message()});
      deliveries.clear();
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
      // A busy model (429, 503) is given a short pause it asked for, and
      // then one document at a time for a while. Documents met during a
      // long pause wait for a later pass (see modelResting).
      PaceGate gate([&] { return cards.Pace(cfg); }, workers);
      RunPool(deliveries.size(), workers, [&](size_t, size_t i) {
        FolderPass task{.Kb = kb,
                        .Cards = cards,
                        .Cfg = cfg,
                        .Root = fp.Root,
                        .Library = fp.Library,
                        .Known = fp.Known,
                        .Journal = fp.Journal,
                        .PassTime = fp.PassTime,
                        .Out = outs[i],
                        .State = fp.State,
                        .Account = fp.Account,
                        .Pages = {},
                        .Attempted = {}};
        gate.Admit();
        deliverOne(task, deliveries[i]);
        gate.Release();
      });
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

}  // namespace collector
