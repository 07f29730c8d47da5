// Take-downs and page ownership: which present document owns each page
// name, what comes down and when, and the notices for shared names.
#include <string>

#include "collector/base/strfmt.hpp"
#include "collector/base/strings.hpp"
#include "collector/base/utf8.hpp"
#include "collector/direct/pass_steps.hpp"
#include "collector/extract/claude.hpp"
#include "collector/folder/page_name.hpp"
#include "collector/platform/fs.hpp"
#include "collector/platform/inside.hpp"

namespace collector {

bool FolderPass::Deliverable(const std::string& path) const {
  if (!base::IsValidUTF8(path)) return false;
  if (!Cfg.Extractor.empty()) return true;
  std::string ext = base::LowerExtensionOf(path);
  return ext == ".md" || ext == ".txt";
}

void FolderPass::MapPages() {
  Pages.clear();
  for (const auto& [path, entry] : Known.Entries) {
    if (Deliverable(path)) Pages[PageNameOf(path)].push_back(path);
  }
}

bool FolderPass::Owns(const std::string& path) const {
  auto it = Pages.find(PageNameOf(path));
  return it != Pages.end() && it->second.front() == path;
}

void FolderPass::Add(DirectResult r) {
  if (r.Status == Outcome::Failed) Out.ExitCode = 1;
  Out.Results.push_back(std::move(r));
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

void AddPending(std::vector<PendingTakedown>& pending, PendingTakedown p) {
  std::erase_if(pending, [&](const PendingTakedown& q) { return q.Path == p.Path; });
  pending.push_back(std::move(p));
}

}  // namespace collector
