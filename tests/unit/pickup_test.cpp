/*
 * Tests how changes on disk are noticed and turned into scans. The scan tests run Scan on a real
 * temporary tree and compare a walk limited to a list of paths with a whole walk that starts from
 * the same Manifest. The watcher test drives the platform's own watcher, while most Pickup tests
 * use a fake one whose queue is filled by hand. There the order matters: queue changes, let Wait
 * take them in and run out the settle window, then call Take. A folder absent from Only is to be
 * walked whole; one present with an empty list has nothing to look at.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "collector/direct/pickup.hpp"
#include "collector/folder/manifest.hpp"
#include "collector/folder/scan.hpp"
#include "collector/platform/watch.hpp"
#include "tests/support/temp_dir.hpp"

namespace collector {
namespace {

using testing_support::TempDir;
namespace fs = std::filesystem;

// Turns a change set into one string per event, then one per warning, so that two sets compare as
// plain vectors and a failure prints readably. A path z.md whose old path is a.md ends in
// "z.md<-a.md". Deferred is not part of the text, so tests check it on its own.
std::vector<std::string> describe(const ChangeSet& p) {
  std::vector<std::string> out;
  for (const Event& e : p.Events)
    out.push_back(std::string(EventTypeName(e.Type)) + " " + e.Path +
                  (e.OldPath.empty() ? "" : "<-" + e.OldPath));
  for (const Warning& w : p.Warnings) out.push_back("warning " + w.Code);
  return out;
}

// These three values are what two manifests are compared by; a difference in another field of an
// entry goes unnoticed.
std::vector<std::string> entries(const Manifest& m) {
  std::vector<std::string> out;
  for (const auto& [path, e] : m.Entries) out.push_back(path + " " + e.ContentHash + " " + e.IngestedHash);
  return out;
}

// A scan limited to what notifications reported gives what a full walk
// gives, as long as the report covers the change; except removals, which it
// keeps in the manifest (Deferred) for a whole walk to count together.
TEST(ScopedScan, MatchesFullWalk) {
  struct Case {
    const char* Name;
    std::function<void(const TempDir&)> Change;
    std::vector<std::string> Only;
  };
  // The target's parent is made first, because a rename into a missing directory fails, as
  // "moved/sub2" would.
  auto mv = [](const TempDir& d, const char* from, const char* to) {
    fs::create_directories((d / (std::string("root/") + to)).parent_path());
    fs::rename(d / (std::string("root/") + from), d / (std::string("root/") + to));
  };
  // The third value of a case is the report given to the scoped scan, as paths relative to the
  // root; the empty path stands for the root itself.
  const std::vector<Case> cases = {
      {"modified file", [](const TempDir& d) { d.Write("root/a.md", "changed, longer"); }, {"a.md"}},
      {"new file in new directories", [](const TempDir& d) { d.Write("root/n/m/x.md", "x"); }, {"n"}},
      {"directory removed", [](const TempDir& d) { fs::remove_all(d / "root/sub"); }, {"sub"}},
      {"file renamed", [&](const TempDir& d) { mv(d, "a.md", "z.md"); }, {"a.md", "z.md"}},
      {"directory moved", [&](const TempDir& d) { mv(d, "sub", "moved/sub2"); }, {"sub", "moved"}},
      {"nested reports", [](const TempDir& d) { d.Write("root/sub/new.md", "n"); }, {"sub/new.md", "sub"}},
      {"sibling that sorts between",
       [](const TempDir& d) {
         // '.' sorts before '/', so a.md falls between "a" and "a/x.md". What lies below "a"
         // therefore does not directly follow it in path order, and both reports must still be
         // handled in full.
         fs::remove(d / "root/a/x.md");
         d.Write("root/a.md", "changed, longer");
       },
       {"a", "a.md"}},
      {"hidden and ignored paths",
       [](const TempDir& d) {
         d.Write("root/.git/h.md", "h");
         d.Write("root/system-dev/c.md", "c");
       },
       {".git/h.md", "system-dev/c.md", "system-dev"}},
      {"not a document", [](const TempDir& d) { d.Write("root/notes.json", "{}"); }, {"notes.json"}},
      {"the root itself", [](const TempDir& d) { d.Write("root/q.md", "q"); }, {""}},
      {"reported but unchanged", [](const TempDir&) {}, {"a.md", "sub", "gone.md"}},
      {"mass removal",
       [](const TempDir& d) {
         // Three of the five files go at once: s1.md, s2.txt and x.md. The whole walk may answer
         // this with a warning instead of removed events, which the counting further down allows
         // for.
         fs::remove_all(d / "root/sub");
         fs::remove_all(d / "root/a");
       },
       {"sub", "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    const fs::path root = dir / "root";
    dir.Write("root/a.md", "a");
    dir.Write("root/a/x.md", "ax");
    dir.Write("root/sub/s1.md", "s1");
    dir.Write("root/sub/deeper/s2.txt", "s2");
    dir.Write("root/other.md", "o");
    Manifest base;
    ASSERT_TRUE(Scan(root, base, {}, {"system-dev"}, 0.9));
    // Entries that were not marked as ingested are reported again by the next scan, so without
    // this step the untouched files would show up as added next to the change under test.
    for (auto& [path, e] : base.Entries) base.MarkIngested(path, e.ContentHash, 100);
    // Changed files keep their second, but differ in size.
    c.Change(dir);
    // Scan updates the manifest it is given, so both runs get their own copy and start from the
    // same state.
    Manifest full = base, scoped = base;
    auto want = Scan(root, full, {}, {"system-dev"}, 0.4);
    auto got = Scan(root, scoped, {}, {"system-dev"}, 0.4, &c.Only);
    ASSERT_TRUE(want && got);
    std::vector<std::string> want_events;
    int64_t removed = 0;
    // The scoped scan reports neither removals nor warnings, so both are taken out of what is
    // expected of it; the removals are counted for the checks below.
    for (const std::string& e : describe(*want)) {
      if (e.starts_with("removed ")) ++removed;
      if (!e.starts_with("removed ") && !e.starts_with("warning ")) want_events.push_back(e);
    }
    // Without a warning the removed events are the count. With one, the number comes from the
    // warning, as the events may have been held back.
    const int64_t vanished = want->Warnings.empty() ? removed : want->Warnings[0].RemovedCount;
    EXPECT_EQ(describe(*got), want_events);
    EXPECT_EQ(got->Deferred, vanished);
    if (vanished == 0) {
      EXPECT_EQ(entries(scoped), entries(full));
    } else {
      // The whole walk dropped the entries it reported as removed, while the scoped one still
      // holds them, so the sizes differ by exactly that number. If the walk warned and reported no
      // removals, the sizes are equal.
      EXPECT_EQ(scoped.Entries.size(), full.Entries.size() + static_cast<size_t>(removed));
      for (const auto& [path, e] : base.Entries) {
        EXPECT_TRUE(full.Entries.contains(path) || scoped.Entries.contains(path)) << path;
      }
    }
  }
}

TEST(ScopedScan, UnreportedChangesAreNotSeen) {
  TempDir dir;
  dir.Write("root/a.md", "a");
  Manifest m;
  ASSERT_TRUE(Scan(dir / "root", m, {}, {}, 0.4));
  dir.Write("root/b.md", "b");
  // An empty list is not the same as leaving the argument out: without it the scan walks
  // everything, with an empty list it looks at nothing new on disk.
  const std::vector<std::string> nothing;
  auto p = Scan(dir / "root", m, {}, {}, 0.4, &nothing);
  ASSERT_TRUE(p);
  EXPECT_EQ(describe(*p), std::vector<std::string>{"added a.md"});  // still undelivered: reported again
}

// Collects what the watcher reports until `want` shows up or 3 s pass.
std::set<std::string> waitFor(platform::Watcher& w, const std::string& want, bool* lost = nullptr) {
  std::set<std::string> seen;
  for (int i = 0; i < 30 && !seen.contains(want); ++i) {
    for (const auto& c : w.Wait(std::chrono::milliseconds(100))) {
      // Everything seen on the way is kept, and a batch is taken in whole before the loop ends, so
      // callers can also check that some path did not turn up.
      seen.insert(c.RelPath);
      if (c.Lost && lost != nullptr) *lost = true;
    }
  }
  return seen;
}

TEST(Watcher, FollowsDirectoriesAsTheyComeAndGo) {
  auto made = platform::NewWatcher();
  if (!made) GTEST_SKIP() << made.error().Message();
  platform::Watcher& w = **made;
  TempDir dir;
  dir.Write("root/sub/a.md", "a");
  dir.Write("root/.git/x", "x");
  // The callback gets a name and says what to leave out; here names that start with a dot, so .git
  // gets no reports.
  auto tree = w.Watch(dir / "root", [](std::string_view n) { return n.starts_with("."); });
  ASSERT_TRUE(tree) << tree.error().Message();

  dir.Write("root/sub/a.md", "changed");
  EXPECT_TRUE(waitFor(w, "sub/a.md").contains("sub/a.md"));

  fs::create_directories(dir / "root/n/m");
  EXPECT_TRUE(waitFor(w, "n").contains("n"));
  dir.Write("root/n/m/deep.md", "d");  // the new directories are watched now
  EXPECT_TRUE(waitFor(w, "n/m/deep.md").contains("n/m/deep.md"));

  // Written before the rename, so that a report about .git/y would have had its chance to arrive
  // by the time "n" is seen.
  dir.Write("root/.git/y", "y");
  fs::rename(dir / "root/n", dir / "moved-out");
  auto seen = waitFor(w, "n");
  EXPECT_TRUE(seen.contains("n"));
  EXPECT_FALSE(seen.contains(".git/y"));
  dir.Write("moved-out/m/after.md", "x");  // left the tree: no longer reported
  // The marker is written last: once it is reported, an earlier write in the moved directory
  // should have been reported too, if it was still watched. That makes the absence checks below
  // meaningful.
  dir.Write("root/marker.md", "m");
  seen = waitFor(w, "marker.md");
  EXPECT_TRUE(seen.contains("marker.md"));
  EXPECT_FALSE(seen.contains("n/m/after.md"));
  EXPECT_FALSE(seen.contains("m/after.md"));

  bool lost = false;
  fs::remove_all(dir / "root");
  // The empty path is the root itself; the flag is what counts here, not the returned set.
  waitFor(w, "", &lost);
  EXPECT_TRUE(lost) << "a removed root leaves nothing to go on";
}

// A watcher the test drives by hand.
class FakeWatcher : public platform::Watcher {
 public:
  // Hands out the same tree number, 7, for whatever folder is asked for, so queued changes must
  // carry Tree = 7 to be matched to a folder.
  base::Result<int> Watch(const fs::path&, std::function<bool(std::string_view)>) override {
    ++Watches;
    return 7;
  }
  void Unwatch(int) override { ++Unwatches; }
  std::vector<platform::WatchChange> Wait(std::chrono::milliseconds timeout) override {
    // Sleeps at most 50 ms even for a long timeout, which keeps a loop around Wait from spinning
    // and still lets it notice soon that a change has settled.
    if (Queued.empty()) std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(50)));
    // Hands the queue over and leaves it empty, so a queued change is delivered once.
    return std::exchange(Queued, {});
  }
  std::vector<platform::WatchChange> Queued;
  int Watches = 0, Unwatches = 0;
};

TEST(Pickup, ChangesWaitForTheSettleWindow) {
  auto owned = std::make_unique<FakeWatcher>();
  // Taken before the pointer is moved. The object itself stays where it is, so the reference is
  // good for as long as the Pickup lives.
  FakeWatcher& fake = *owned;
  Pickup pickup(std::move(owned), {"/r", "/r"});
  EXPECT_EQ(fake.Watches, 1) << "one watch per folder, however often it is listed";
  EXPECT_EQ(pickup.Take(true).Only.count("/r"), 0u) << "a whole walk is no scope";
  EXPECT_EQ(pickup.Take(false).Only.at("/r"), std::vector<std::string>{});

  // Of these four, notes.json and the "~$" file must be dropped, while "dir" is kept although it
  // has no document extension, because it may be a directory.
  fake.Queued = {{.Tree = 7, .RelPath = "a.md"},
                 {.Tree = 7, .RelPath = "notes.json"},
                 {.Tree = 7, .RelPath = "~$a.docx"},
                 {.Tree = 7, .RelPath = "dir", .MaybeDir = true}};
  // Shorter than the settle window: the changes are taken in but must not be handed out yet.
  pickup.Wait(std::chrono::milliseconds(200));
  EXPECT_FALSE(pickup.Due());
  EXPECT_EQ(pickup.Take(false).Only.at("/r"), std::vector<std::string>{}) << "not settled yet";
  const auto start = Pickup::Clock::now();
  pickup.Wait(std::chrono::seconds(5));
  EXPECT_TRUE(pickup.Due());
  EXPECT_LT(Pickup::Clock::now() - start, std::chrono::seconds(3)) << "Wait returns when a change settles";
  EXPECT_EQ(pickup.Take(false).Only.at("/r"), (std::vector<std::string>{"a.md", "dir"}));
  EXPECT_EQ(pickup.Take(false).Only.at("/r"), std::vector<std::string>{}) << "taken once";

  fake.Queued = {{.Tree = 7, .RelPath = "", .MaybeDir = true, .Lost = true}};
  pickup.Wait(std::chrono::milliseconds(100));
  EXPECT_EQ(fake.Unwatches, 1);
  EXPECT_EQ(fake.Watches, 2) << "lost notifications start over";

  // Uses up whatever the lost notifications left pending, so that the whole walk checked next can
  // come from WalkNext alone.
  pickup.Take(false);
  pickup.Memory().WalkNext.insert("/r");
  EXPECT_EQ(pickup.Take(false).Only.count("/r"), 0u) << "the pass asked for a whole walk";
}

// Removals found by a notified pass wait for the folder to be quiet, then
// a whole walk counts them together.
TEST(Pickup, DeferredRemovalsGetAWholeWalkOnceQuiet) {
  auto owned = std::make_unique<FakeWatcher>();
  FakeWatcher& fake = *owned;
  Pickup pickup(std::move(owned), {"/r"});
  // The first pass is a whole walk; after it, passes go by notification.
  pickup.Take(true);
  fake.Queued = {{.Tree = 7, .RelPath = "a.md"}};
  pickup.Wait(std::chrono::milliseconds(100));
  pickup.Wait(std::chrono::seconds(5));
  ASSERT_EQ(pickup.Take(false).Only.at("/r"), std::vector<std::string>{"a.md"});
  // Sets by hand what a pass that deferred a removal would ask for.
  pickup.Memory().WalkWhenQuiet.insert("/r");      // the pass found a.md gone
  // The new change has not settled, so the folder is not quiet and the whole walk has to wait.
  fake.Queued = {{.Tree = 7, .RelPath = "b.md"}};  // and deletions go on
  pickup.Wait(std::chrono::milliseconds(100));
  EXPECT_FALSE(pickup.Due());
  EXPECT_EQ(pickup.Take(false).Only.count("/r"), 1u) << "not quiet yet: still a notified pass";
  const auto start = Pickup::Clock::now();
  pickup.Wait(std::chrono::seconds(5));
  EXPECT_TRUE(pickup.Due());
  EXPECT_LT(Pickup::Clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(pickup.Take(false).Only.count("/r"), 0u) << "quiet: a whole walk";
  EXPECT_EQ(pickup.Take(false).Only.count("/r"), 1u) << "once";
}

// A folder that was not there gets its watch as soon as it appears, and
// the pass after walks it whole.
TEST(Pickup, MissingFolderIsWatchedWhenItReturns) {
  TempDir dir;
  const std::string root = (dir / "later").string();
  auto made = platform::NewWatcher();
  if (!made) GTEST_SKIP() << made.error().Message();
  Pickup pickup(std::move(*made), {root});
  EXPECT_FALSE(pickup.Active());
  EXPECT_FALSE(pickup.Unavailable().contains(root)) << "missing, not unwatchable";
  EXPECT_TRUE(pickup.Appeared().empty());
  fs::create_directories(root);
  // The call does more than report: it also sets the watch, which is why Active turns true only
  // after it.
  EXPECT_EQ(pickup.Appeared(), std::vector<std::string>{root});
  EXPECT_TRUE(pickup.Active());
  EXPECT_EQ(pickup.Take(false).Only.count(root), 0u) << "back: walked whole";
  EXPECT_EQ(pickup.Take(false).Only.count(root), 1u) << "then by notification";
}

TEST(Pickup, WithoutNotificationsEveryPassWalks) {
  // A null watcher is accepted and means there are no notifications, so even the second pass gets
  // no scope.
  Pickup pickup(nullptr, {"/r"});
  EXPECT_FALSE(pickup.Active());
  EXPECT_EQ(pickup.Take(false).Only.count("/r"), 0u);
  EXPECT_EQ(pickup.Take(false).Only.count("/r"), 0u);
}

}  // namespace
}  // namespace collector
