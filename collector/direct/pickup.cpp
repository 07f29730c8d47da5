#include "collector/direct/pickup.hpp"

#include <algorithm>
#include <thread>

#include "collector/convert/convert.hpp"
#include "collector/folder/ignore.hpp"
#include "collector/folder/scan.hpp"
#include "collector/folder/workspace.hpp"
#include "collector/platform/fs.hpp"
#include "collector/platform/path.hpp"

namespace collector {
namespace {

// The directories a folder pass never looks into (hidden ones, the
// workspace with its cards): their changes are of no interest.
bool skipDir(std::string_view name) {
  return name.starts_with(".") || name == kWorkspaceDir;
}

// Whether a reported change can matter to a folder pass: a document, or a
// directory that may hold documents. Everything else (editors' temporary
// files, state files kept in the folder) would only wake the daemon.
bool mayMatter(const platform::WatchChange& change) {
  if (change.Lost || change.MaybeDir) return true;
  if (change.RelPath == kIgnoreFileName) return true;
  std::string_view name = change.RelPath;
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return !name.starts_with(".") && !name.starts_with("~$") && IsSupportedDocument(name);
}

}  // namespace

Pickup::Pickup(std::unique_ptr<platform::Watcher> watcher, const std::vector<std::string>& roots)
    : watcher_(std::move(watcher)) {
  for (const std::string& root : roots) {
    if (std::any_of(folders_.begin(), folders_.end(), [&](const Folder& f) { return f.Root == root; }))
      continue;
    folders_.push_back(Folder{.Root = root, .Tree = -1, .Walk = true, .Pending = {}});
    Watch(folders_.back());
  }
}

void Pickup::Watch(Folder& folder) {
  folder.Tree = -1;
  folder.Retry = false;
  folder.Missing = false;
  auto there = platform::Lstat(platform::PathFromUtf8(folder.Root));
  const bool missing = !there && there.error().Kind() == base::ErrorKind::NotExist;
  if (!watcher_) {
    folder.Missing = missing;
    return;
  }
  // The root is the user's choice: a link standing for it is followed.
  auto dir = platform::ResolveDir(platform::PathFromUtf8(folder.Root));
  auto tree = watcher_->Watch(dir ? *dir : platform::PathFromUtf8(folder.Root), skipDir);
  if (!tree) {
    // A missing folder is said so by every pass, and watched once it is
    // there; one that does not resolve (a dangling link, a folder not
    // mounted yet) gets its notifications back when it does.
    folder.Missing = missing;
    if (!missing) unavailable_[folder.Root] = tree.error().Message();
    folder.Retry = !missing && (!dir || tree.error().IsKind(base::ErrorKind::NotExist));
    return;
  }
  unavailable_.erase(folder.Root);
  folder.Tree = *tree;
}

std::vector<std::string> Pickup::Appeared() {
  std::vector<std::string> out;
  for (Folder& f : folders_) {
    if (!f.Missing) continue;
    Watch(f);
    if (f.Missing) continue;
    f.Walk = true;
    out.push_back(f.Root);
  }
  return out;
}

bool Pickup::Active() const {
  return std::any_of(folders_.begin(), folders_.end(), [](const Folder& f) { return f.Tree >= 0; });
}

Pickup::Clock::time_point Pickup::NextSettle() const {
  auto next = Clock::time_point::max();
  for (const Folder& f : folders_) {
    for (const auto& [path, at] : f.Pending) next = std::min(next, at + kSettle);
    if (f.QuietWalk || kept_.WalkWhenQuiet.contains(f.Root)) next = std::min(next, f.LastChange + kSettle);
  }
  return next;
}

bool Pickup::Due() const {
  return NextSettle() <= Clock::now();
}

void Pickup::Wait(Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  // Changes queued while a pass ran are read before anything counts as
  // settled or quiet.
  bool drained = false;
  for (;;) {
    const auto now = Clock::now();
    const auto until = std::min(deadline, NextSettle());
    if (until <= now && (drained || !watcher_)) return;
    const auto wait = until <= now ? std::chrono::milliseconds(0)
                                   : std::chrono::ceil<std::chrono::milliseconds>(until - now);
    if (!watcher_) {
      std::this_thread::sleep_for(wait);
      continue;
    }
    drained = true;
    for (platform::WatchChange& change : watcher_->Wait(wait)) {
      if (!mayMatter(change)) continue;
      auto folder = std::find_if(folders_.begin(), folders_.end(),
                                 [&](const Folder& f) { return f.Tree == change.Tree; });
      if (folder == folders_.end()) continue;
      if (change.Lost) {
        // Start over: new watches first, then a walk of everything.
        watcher_->Unwatch(folder->Tree);
        Watch(*folder);
        change.RelPath.clear();
      }
      // New rules may name anything in the folder: all of it is looked at.
      if (change.RelPath == kIgnoreFileName) change.RelPath.clear();
      folder->Pending[change.RelPath] = folder->LastChange = Clock::now();
    }
  }
}

PassRequest& Pickup::Take(bool whole) {
  const auto settled = Clock::now() - kSettle;
  ask_ = {};
  for (Folder& f : folders_) {
    if (f.Tree < 0 && f.Retry) {
      Watch(f);
      if (f.Tree >= 0) f.Walk = true;  // what happened meanwhile was not reported
    }
    if (kept_.WalkNext.contains(f.Root)) f.Walk = true;
    if (kept_.WalkWhenQuiet.contains(f.Root)) f.QuietWalk = true;
    if (f.QuietWalk && f.LastChange <= settled) f.Walk = true;
    if (whole || f.Walk) f.QuietWalk = false;
    std::vector<std::string> ready;
    for (auto it = f.Pending.begin(); it != f.Pending.end();) {
      if (it->second <= settled) {
        ready.push_back(it->first);
        it = f.Pending.erase(it);
      } else {
        ++it;
      }
    }
    if (whole || f.Walk || f.Tree < 0) {
      f.Walk = f.Tree < 0;
      continue;
    }
    ask_.Only[f.Root] = std::move(ready);
  }
  kept_.WalkNext.clear();
  kept_.WalkWhenQuiet.clear();
  return ask_;
}

}  // namespace collector
