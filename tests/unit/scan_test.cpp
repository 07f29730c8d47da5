/*
 * Exercises the folder scan and the manifest it updates, on real files in a temporary directory. A
 * test writes files, scans, marks entries as delivered, changes the tree and scans again; the
 * manifest carried from scan to scan is what turns a difference on disk into added, modified,
 * renamed or removed. Results are compared as lists of short strings, so the order of events
 * counts too. The Manifest tests cover loading and saving on their own: the exact text, the file
 * mode, damaged input, and when the file is left alone.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "collector/folder/manifest.hpp"
#include "collector/folder/scan.hpp"
#include "collector/platform/fs.hpp"
#include "tests/support/temp_dir.hpp"

namespace collector {
namespace {

using testing_support::TempDir;

// Compact rendering of a change set: "renamed b.md<-a.md", "added c.md", …
std::vector<std::string> describe(const ChangeSet& p) {
  std::vector<std::string> out;
  for (const Event& e : p.Events) {
    std::string s = std::string(EventTypeName(e.Type)) + " " + e.Path;
    if (!e.OldPath.empty()) s += "<-" + e.OldPath;
    out.push_back(s);
  }
  return out;
}

// One folder and one in-memory manifest, shared by the scans of a test. The manifest is not saved
// or reloaded between them, so each RunScan starts from what the one before left in it.
class ScanTest : public ::testing::Test {
 protected:
  // A failed scan is recorded as a test failure and turned into an empty change set, so callers
  // can use the result without checking it.
  ChangeSet RunScan(double ratio = 0.4, std::set<std::string> ignore_dirs = {}) {
    auto p = Scan(dir_.Path() / "root", manifest_, {(dir_.Path() / "root" / "m.json").string()}, ignore_dirs,
                  ratio);
    EXPECT_TRUE(p) << (p ? "" : p.error().Message());
    return p ? *p : ChangeSet{};
  }
  void Write(const std::string& rel, const std::string& text) { dir_.Write("root/" + rel, text); }
  void Remove(const std::string& rel) { std::filesystem::remove(dir_ / ("root/" + rel)); }
  // The target's parent directory is made first, because a rename into a missing directory fails.
  void Rename(const std::string& from, const std::string& to) {
    std::filesystem::create_directories((dir_ / ("root/" + to)).parent_path());
    std::filesystem::rename(dir_ / ("root/" + from), dir_ / ("root/" + to));
  }
  // Plays the part of a sync: each entry's current content hash becomes its delivered hash, at
  // time 100. Only entries already in the manifest are reached, so a file must have been scanned
  // before this call to count as delivered.
  void DeliverAll() {
    for (auto& [path, e] : manifest_.Entries) manifest_.MarkIngested(path, e.ContentHash, 100);
  }

  TempDir dir_;
  Manifest manifest_{.FolderID = "f", .Root = "", .Entries = {}};
};

TEST_F(ScanTest, EmptyFolderHasNoEventsAndNoWarnings) {
  // The root must exist. A missing one is an error and not an empty folder.
  std::filesystem::create_directories(dir_ / "root");
  auto p = RunScan();
  EXPECT_TRUE(p.Events.empty());
  EXPECT_TRUE(p.Warnings.empty());
  EXPECT_EQ(p.Root, (dir_ / "root").string());
}

TEST_F(ScanTest, IgnoredNamesAndExtensions) {
  Write("a.md", "a");
  Write("Report.PDF", "p");
  Write("notes.json", "{}");
  Write(".hidden.md", "h");
  Write(".git/x.md", "x");
  Write("sub/.deep/y.md", "y");
  Write("~$report.docx", "lock");
  Write("system-dev/wiki/cards/c.md", "card");
  Write("m.json", "{}");
  Write("sub/z.txt", "z");
  Write("noext", "n");
  // Three of the eleven files remain. The extension matches in either case, and Report.PDF comes
  // before a.md because the order is by byte value, where capitals come first.
  EXPECT_EQ(describe(RunScan(0.4, {"system-dev"})),
            (std::vector<std::string>{"added Report.PDF", "added a.md", "added sub/z.txt"}));
}

// The comparison is with the delivered hash, not with the last scan. That is why a file stays
// "added" on each pass until it is marked as delivered, and why restoring the delivered text ends
// the "modified".
TEST_F(ScanTest, NeverDeliveredIsAddedEveryPassDeliveredChangeIsModified) {
  Write("a.md", "one");
  EXPECT_EQ(describe(RunScan()), std::vector<std::string>{"added a.md"});
  EXPECT_EQ(describe(RunScan()), std::vector<std::string>{"added a.md"});
  DeliverAll();
  EXPECT_TRUE(RunScan().Events.empty());
  // Four bytes instead of three, so the change shows even if the mtime is still the same second.
  Write("a.md", "two!");
  auto p = RunScan();
  ASSERT_EQ(describe(p), std::vector<std::string>{"modified a.md"});
  EXPECT_EQ(*p.Events[0].Size, 4);
  // Back to the delivered content: nothing to report.
  Write("a.md", "one");
  EXPECT_TRUE(RunScan().Events.empty());
}

// When size and mtime both match the entry, the content is not compared. The rewrite from "aaaa"
// to "bbbb" at time 1000 therefore goes unseen, and moving the time to 1001 brings it out.
TEST_F(ScanTest, FastPathTrustsSizeAndMtime) {
  Write("a.md", "aaaa");
  dir_.SetMtime("root/a.md", 1000);
  RunScan();
  DeliverAll();
  Write("a.md", "bbbb");  // same size
  dir_.SetMtime("root/a.md", 1000);
  EXPECT_TRUE(RunScan().Events.empty());
  dir_.SetMtime("root/a.md", 1001);
  EXPECT_EQ(describe(RunScan()), std::vector<std::string>{"modified a.md"});
}

// A new path whose content hash equals that of a vanished entry is paired with it and reported as
// one rename.
TEST_F(ScanTest, RenamePairing) {
  Write("a.md", "same");
  Write("keep1.md", "k1");
  Write("keep2.md", "k2");
  RunScan();
  DeliverAll();
  Rename("a.md", "moved/a.md");
  auto p = RunScan();
  EXPECT_EQ(describe(p), std::vector<std::string>{"renamed moved/a.md<-a.md"});
  EXPECT_FALSE(p.Events[0].Size.has_value());
  // The delivered hash moves along with the entry; without it the document would be reported as
  // added at its new path.
  EXPECT_EQ(manifest_.Entries.at("moved/a.md").IngestedHash, p.Events[0].SourceHash);

  // A never-delivered file moved: renamed and added.
  Write("new.md", "fresh");
  RunScan();
  Rename("new.md", "new2.md");
  // The moved entry has no delivered hash to carry, so the new path still has to be reported as
  // added.
  EXPECT_EQ(describe(RunScan()), (std::vector<std::string>{"renamed new2.md<-new.md", "added new2.md"}));
}

// The new content matches no vanished hash, so nothing can be paired. One of three files gone is
// 33%, under the 0.4 limit, and the removal goes through.
TEST_F(ScanTest, MovedAndChangedIsAddedPlusRemoved) {
  for (auto n : {"a", "b", "c"}) Write(std::string(n) + ".md", n);
  RunScan();
  DeliverAll();
  Rename("a.md", "z.md");
  Write("z.md", "changed");
  EXPECT_EQ(describe(RunScan()), (std::vector<std::string>{"added z.md", "removed a.md"}));
}

// A vanished entry is paired only once. Both x1.md and x2.md hold the content of a.md; x1.md takes
// the rename, and x2.md is left as an added file.
TEST_F(ScanTest, TwoCopiesOfOneVanishedFile) {
  for (auto n : {"a", "b", "c"}) Write(std::string(n) + ".md", n);
  RunScan();
  DeliverAll();
  Rename("a.md", "x1.md");
  Write("x2.md", "a");
  EXPECT_EQ(describe(RunScan()), (std::vector<std::string>{"renamed x1.md<-a.md", "added x2.md"}));
}

// The second scan stores the hash of "a2" as content while the delivered hash is still that of
// "a". The move carries both along, and the pass that sees the move reports only that. The
// difference between the two hashes comes out as "modified" one pass later.
TEST_F(ScanTest, MoveOfChangedDeliveredFileIsModifiedOnTheNextPass) {
  for (auto n : {"a", "b", "c"}) Write(std::string(n) + ".md", n);
  RunScan();
  DeliverAll();
  Write("a.md", "a2");  // changed but not delivered
  RunScan();
  Rename("a.md", "moved.md");
  EXPECT_EQ(describe(RunScan()), std::vector<std::string>{"renamed moved.md<-a.md"});
  EXPECT_EQ(describe(RunScan()), std::vector<std::string>{"modified moved.md"});
}

// The guard fires when the share of vanished files is strictly above the ratio: 4 of 10 is exactly
// 0.4 and passes, 5 of 10 is held back, 1 of 2 is held back, 1 of 3 passes. A ratio of 1.0 can't
// be exceeded, so even 4 of 4 passes. With a ratio of 0 or -1, 5 of 10 is still held back.
TEST_F(ScanTest, MassDeleteGuardFigures) {
  struct Case {
    int Files, Removed;
    double Ratio;
    bool Fires;
  } cases[] = {{10, 4, 0.4, false}, {10, 5, 0.4, true}, {1, 1, 0.4, true}, {2, 1, 0.4, true},
               {3, 1, 0.4, false},  {4, 4, 1.0, false}, {10, 5, 0, true},  {10, 5, -1, true}};
  for (const auto& c : cases) {
    // Each case has its own folder and manifest, so the counts of one do not leak into the next.
    TempDir d;
    Manifest m{.FolderID = "f", .Root = "", .Entries = {}};
    for (int i = 0; i < c.Files; ++i) d.Write("f" + std::to_string(i) + ".md", std::to_string(i));
    ASSERT_TRUE(Scan(d.Path(), m, {}, {}, c.Ratio));
    for (int i = 0; i < c.Removed; ++i) std::filesystem::remove(d / ("f" + std::to_string(i) + ".md"));
    auto p = Scan(d.Path(), m, {}, {}, c.Ratio);
    ASSERT_TRUE(p);
    std::string label = std::to_string(c.Files) + "/" + std::to_string(c.Removed);
    EXPECT_EQ(p->Warnings.size(), c.Fires ? 1u : 0u) << label;
    size_t removed_events = 0;
    for (const auto& e : p->Events) removed_events += e.Type == EventType::Removed;
    // It is all or nothing: either each removal is reported or none is. Nothing was marked as
    // delivered here, so undelivered files count as well.
    EXPECT_EQ(removed_events, c.Fires ? 0u : static_cast<size_t>(c.Removed)) << label;
    // Held-back entries stay in the manifest so the next pass warns again.
    EXPECT_EQ(m.Entries.size(), static_cast<size_t>(c.Fires ? c.Files : c.Files - c.Removed)) << label;
  }
}

TEST_F(ScanTest, GuardMessageAndFields) {
  for (int i = 0; i < 10; ++i) Write("f" + std::to_string(i) + ".md", std::to_string(i));
  RunScan();
  DeliverAll();
  for (int i = 0; i < 5; ++i) Remove("f" + std::to_string(i) + ".md");
  // Six old paths are gone, but f9.md is paired with g9.md, which leaves 5 of 10, or 50%.
  Rename("f9.md", "g9.md");  // moves never count as vanished
  auto p = RunScan();
  ASSERT_EQ(p.Warnings.size(), 1u);
  const Warning& w = p.Warnings[0];
  EXPECT_EQ(w.Code, "mass_delete_guard");
  EXPECT_EQ(w.RemovedCount, 5);
  EXPECT_EQ(w.ManifestCount, 10);
  EXPECT_DOUBLE_EQ(w.ThresholdRatio, 0.4);
  EXPECT_EQ(w.Message,
            "本輪偵測到 5/10 個檔案消失（超過 40% "
            "門檻）——可能是資料夾未掛載或同步半途。本輪全部「不」下架，請確認資料夾完好後再放行。");
  // The guard holds back removals only; the rename in the same pass is still reported.
  EXPECT_EQ(describe(p), std::vector<std::string>{"renamed g9.md<-f9.md"});
  // The held-back entry keeps its delivery record, so f0.md need not be delivered again if it
  // reappears unchanged.
  EXPECT_EQ(manifest_.Entries.at("f0.md").IngestedAt, 100);
}

// The configured root is followed through links (a folder moved to another
// disk with a link left behind); links below it are not. A root that does
// not resolve to a directory fails rather than report every document gone.
TEST_F(ScanTest, LinkedRootIsFollowedAndAnUnresolvableOneFails) {
  Write("a.md", "a");
  Write("sub/b.md", "b");
  std::filesystem::create_directory_symlink(dir_ / "root", dir_ / "link");
  // If this inner link were followed, b.md would show up a second time as inner/b.md.
  std::filesystem::create_directory_symlink(dir_ / "root/sub", dir_ / "root/inner");
  auto p = Scan(dir_ / "link", manifest_, {}, {}, 0.4);
  ASSERT_TRUE(p);
  EXPECT_EQ(describe(*p), (std::vector<std::string>{"added a.md", "added sub/b.md"}));
  // The manifest keeps the root as it was given, not the directory the link leads to.
  EXPECT_EQ(manifest_.Root, (dir_ / "link").string());

  std::filesystem::create_directory_symlink(dir_ / "nowhere", dir_ / "dangling");
  // The leading ".." places this file beside the root, not in it.
  Write("../file.md", "f");
  std::filesystem::create_symlink(dir_ / "file.md", dir_ / "to-file");
  // In order: a link to nothing, a link to a file, a plain file, and a path that does not exist.
  for (const char* bad : {"dangling", "to-file", "file.md", "missing"}) {
    auto before = manifest_.Entries;
    EXPECT_FALSE(Scan(dir_ / bad, manifest_, {}, {}, 0.4)) << bad;
    EXPECT_EQ(manifest_.Entries.size(), before.size()) << bad;
  }
}

TEST_F(ScanTest, ErrorsLeaveTheManifestUnchanged) {
  Write("a.md", "a");
  RunScan();
  auto before = manifest_.Entries.size();
  EXPECT_FALSE(Scan(dir_ / "missing", manifest_, {}, {}, 0.4));
  if (geteuid() != 0) {  // root reads everything
    Write("b.md", "b");
    chmod((dir_ / "root/b.md").c_str(), 0);
    EXPECT_FALSE(Scan(dir_ / "root", manifest_, {}, {}, 0.4));
  }
  EXPECT_EQ(manifest_.Entries.size(), before);
}

// Follows one manifest from a path with no file, through the exact text it is saved as, to a
// second load. The root comes from the caller on each load, while the folder id comes from the
// file once there is one.
TEST(Manifest, LoadSaveRoundTripAndRules) {
  TempDir dir;
  auto fresh = LoadManifest(dir / "sub/m.json", "/r");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->Root, "/r");
  EXPECT_EQ(fresh->FolderID.size(), 36u);
  EXPECT_FALSE(platform::Exists(dir / "sub/m.json"));  // nothing written on load

  // Added in reverse order on purpose: the saved file lists entries by path.
  fresh->Entries["b<&>.md"] = {.ContentHash = "sha256:00", .Size = 0, .Mtime = 5};
  fresh->Entries["a.md"] = {.ContentHash = "sha256:11", .Size = 3, .Mtime = 7};
  EXPECT_TRUE(fresh->MarkIngestedBy("a.md", "sha256:11", 9, "gemma"));
  // Marking a path that has no entry returns false.
  EXPECT_FALSE(fresh->MarkIngested("nope.md", "x", 1));
  ASSERT_TRUE(fresh->Save(dir / "sub/m.json"));
  EXPECT_EQ(
      dir.Read("sub/m.json"),
      "{\n  \"folder_id\": \"" + fresh->FolderID +
          "\",\n  \"root\": \"/r\",\n  \"entries\": {\n"
          "    \"a.md\": {\n      \"content_hash\": \"sha256:11\",\n      \"size\": 3,\n      \"mtime\": 7,\n"
          "      \"ingested_hash\": \"sha256:11\",\n      \"ingested_at\": 9,\n      \"extracted_by\": "
          "\"gemma\"\n    },\n"
          "    \"b\\u003c\\u0026\\u003e.md\": {\n      \"content_hash\": \"sha256:00\",\n      \"size\": 0,\n"
          "      \"mtime\": 5\n    }\n  }\n}\n");
  auto info = platform::Stat(dir / "sub/m.json");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Mode, 0600u);

  auto again = LoadManifest(dir / "sub/m.json", "/other");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Root, "/other");
  EXPECT_EQ(again->FolderID, fresh->FolderID);
  EXPECT_EQ(again->Entries.at("a.md").ExtractedBy, "gemma");
  EXPECT_EQ(again->Entries.count("b<&>.md"), 1u);
}

TEST(Manifest, DamagedFilesAreErrorsAndStayUntouched) {
  TempDir dir;
  // An empty file, broken JSON, a field of the wrong type and a top level that is not an object.
  // Starting afresh from any of these would forget what was delivered, so loading must fail.
  for (std::string text : {"", "{not json", "{\"entries\": {\"a\": {\"size\": \"big\"}}}", "[1]"}) {
    dir.Write("m.json", text);
    auto m = LoadManifest(dir / "m.json", "");
    ASSERT_FALSE(m) << text;
    EXPECT_TRUE(m.error().Message().starts_with("manifest " + (dir / "m.json").string() +
                                                " 解析失敗（不覆寫、直接報錯）: "))
        << m.error().Message();
    EXPECT_EQ(dir.Read("m.json"), text);
  }
  // These are tolerated: an empty id is replaced by a new one, null entries mean none, and an
  // unknown key does not stop the load.
  dir.Write("m.json", R"({"folder_id": "", "entries": null, "extra": [1,2]})");
  auto m = LoadManifest(dir / "m.json", "");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->FolderID.size(), 36u);
  EXPECT_TRUE(m->Entries.empty());
  // A directory in the file's place is an error, not the same as having no manifest yet.
  std::filesystem::create_directory(dir / "adir");
  EXPECT_FALSE(LoadManifest(dir / "adir", ""));
}

TEST(Manifest, SavingAnUnchangedManifestLeavesTheFileAlone) {
  TempDir dir;
  Manifest m{.FolderID = "id",
             .Root = "/r",
             .Entries = {{"a.md", {.ContentHash = "sha256:1", .Size = 1, .Mtime = 2}}}};
  ASSERT_TRUE(m.Save(dir / "m.json"));
  auto loaded = LoadManifest(dir / "m.json", "/r");
  ASSERT_TRUE(loaded);
  // The inode number tells whether the file was replaced; the content alone could not, since it
  // would be the same either way.
  struct stat st1, st2;
  stat((dir / "m.json").c_str(), &st1);
  ASSERT_TRUE(loaded->Save(dir / "m.json"));
  stat((dir / "m.json").c_str(), &st2);
  EXPECT_EQ(st1.st_ino, st2.st_ino);  // not replaced
  // Any change, or a file that lost its 0600, is written again.
  loaded->MarkIngested("a.md", "sha256:1", 5);
  ASSERT_TRUE(loaded->Save(dir / "m.json"));
  EXPECT_NE(dir.Read("m.json").find("ingested_at"), std::string::npos);
  auto again = LoadManifest(dir / "m.json", "/r");
  // The mode is changed after loading and the entries stay as they are, so the mode alone must
  // make Save write again.
  chmod((dir / "m.json").c_str(), 0644);
  ASSERT_TRUE(again->Save(dir / "m.json"));
  EXPECT_EQ(platform::Stat(dir / "m.json")->Mode, 0600u);
}

TEST(Manifest, SaveReplacesA0644FileWith0600) {
  TempDir dir;
  dir.Write("m.json", "{}");
  chmod((dir / "m.json").c_str(), 0644);
  Manifest m{.FolderID = "id", .Root = "/r", .Entries = {}};
  ASSERT_TRUE(m.Save(dir / "m.json"));
  EXPECT_EQ(platform::Stat(dir / "m.json")->Mode, 0600u);
  // No file whose name starts with .manifest- may remain once Save has returned.
  for (auto& e : std::filesystem::directory_iterator(dir.Path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".manifest-")) << e.path();
}

// Only regular files are documents; links (also to devices and to files
// outside), FIFOs and sockets are passed over, and none of them blocks.
TEST_F(ScanTest, OnlyRegularFilesAreDocuments) {
  Write("doc.md", "d");
  dir_.Write("outside.md", "secret");
  std::filesystem::create_symlink(dir_ / "outside.md", dir_ / "root/link.md");
  // Reading this target would never come to an end.
  std::filesystem::create_symlink("/dev/zero", dir_ / "root/zero.md");
  // A link to itself, which can't be resolved at all.
  std::filesystem::create_symlink("loop.md", dir_ / "root/loop.md");
  // Opening a FIFO to read waits for a writer, and none ever comes here, so it has to be passed
  // over by its type before it is opened.
  ASSERT_EQ(::mkfifo((dir_ / "root/pipe.md").c_str(), 0644), 0);
  auto p = RunScan();
  EXPECT_EQ(describe(p), (std::vector<std::string>{"added doc.md"}));
  EXPECT_TRUE(p.Failures.empty());
  // A delivered document replaced by a link is gone, not followed.
  DeliverAll();
  Remove("doc.md");
  std::filesystem::create_symlink(dir_ / "outside.md", dir_ / "root/doc.md");
  Write("other.md", "o");
  // doc.md is the only entry, so its loss is 1 of 1. The default 0.4 would hold that back; a ratio
  // of 1 lets it through.
  EXPECT_EQ(describe(RunScan(1)), (std::vector<std::string>{"added other.md", "removed doc.md"}));
}

// An entry that cannot be read fails alone and keeps its manifest entries:
// it is not removed. (Permissions do not stop root; the end-to-end test
// covers that case with the override capabilities dropped.)
TEST_F(ScanTest, UnreadableEntriesKeepTheirEntries) {
  Write("a.md", "a");
  Write("sub/x.md", "x");
  Write("b.md", "b");
  RunScan();
  DeliverAll();
  const auto before = manifest_.Entries;
  // The byte 0xff never occurs in UTF-8. This failure does not depend on permissions, so it is
  // expected for root as well.
  Write("bad\xff.md", "a name that is not UTF-8");
  std::set<std::string> want = {"bad\xff.md"};
  const bool root = ::geteuid() == 0;
  if (!root) {
    // The size changes from 1 to 7 bytes, so the scan can't settle this file by size and mtime and
    // has to read it.
    Write("a.md", "changed");
    ::chmod((dir_ / "root/a.md").c_str(), 0);
    ::chmod((dir_ / "root/sub").c_str(), 0);
    // A directory that can't be read fails as one path; the documents below it are not listed one
    // by one.
    want.insert({"a.md", "sub"});
  }
  // With a ratio of 1 the guard can't fire, so missing removals are due to the failures and not to
  // the guard.
  auto p = RunScan(1);
  std::set<std::string> failed;
  for (const ScanFailure& f : p.Failures) failed.insert(f.Path);
  EXPECT_EQ(failed, want);
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(p.Events.empty()) << describe(p).front();
  // The file with the unreadable name gets no entry; the three are a.md, b.md and sub/x.md.
  EXPECT_EQ(manifest_.Entries.size(), 3u);
  for (const char* kept : {"a.md", "sub/x.md"}) {
    EXPECT_EQ(manifest_.Entries.at(kept).ContentHash, before.at(kept).ContentHash) << kept;
    EXPECT_EQ(manifest_.Entries.at(kept).IngestedHash, before.at(kept).IngestedHash) << kept;
  }
  ::chmod((dir_ / "root/sub").c_str(), 0755);
  ::chmod((dir_ / "root/a.md").c_str(), 0644);
}

}  // namespace
}  // namespace collector

namespace collector {
namespace {

// .ostrelignore keeps documents out; one that it comes to name vanishes like
// a removed one, under the mass-delete guard; a scan limited to notified
// paths looks at everything again when the rules change.
TEST_F(ScanTest, IgnoreFileKeepsDocumentsOut) {
  for (int i = 0; i < 8; ++i) Write("keep" + std::to_string(i) + ".md", "k" + std::to_string(i));
  Write("drafts/x.md", "x");
  Write("old.pdf", "p");
  Write(".ostrelignore", "# private\n/secret.md\n");
  Write("secret.md", "s");
  // Eight keep files, drafts/x.md and old.pdf make ten.
  EXPECT_EQ(describe(RunScan()).size(), 10u) << "secret.md never reported";
  EXPECT_FALSE(manifest_.Entries.contains("secret.md"));
  DeliverAll();

  Write(".ostrelignore", "/secret.md\ndrafts/\n*.pdf\n");
  const std::vector<std::string> only = {".ostrelignore"};
  // Only the rules file is named as changed, yet the two documents it now covers must be found.
  auto p = Scan(dir_.Path() / "root", manifest_, {}, {}, 0.4, &only);
  ASSERT_TRUE(p) << p.error().Message();
  // Two of ten is 20%, below the guard's 40%.
  EXPECT_EQ(describe(*p), (std::vector<std::string>{"removed drafts/x.md", "removed old.pdf"}));
  EXPECT_EQ(manifest_.Entries.size(), 8u);

  // Naming most of the folder at once is held back like a mass deletion.
  Write(".ostrelignore", "/secret.md\ndrafts/\n*.pdf\nkeep[0-5].md\n");
  p = Scan(dir_.Path() / "root", manifest_, {}, {}, 0.4);
  ASSERT_TRUE(p);
  EXPECT_TRUE(describe(*p).empty()) << testing::PrintToString(describe(*p));
  ASSERT_EQ(p->Warnings.size(), 1u);
  // The pattern covers keep0.md to keep5.md, 6 of the 8 entries or 75%, so they are all held back.
  EXPECT_EQ(p->Warnings[0].RemovedCount, 6);

  // Rules taken back: the documents come back.
  Write(".ostrelignore", "");
  p = Scan(dir_.Path() / "root", manifest_, {}, {}, 0.4);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Warnings.empty());
  // The eight keep files, drafts/x.md and old.pdf again, and secret.md for the first time.
  EXPECT_EQ(manifest_.Entries.size(), 11u);

  // A path notified inside an ignored directory is not looked at.
  Write(".ostrelignore", "drafts/\n");
  // Run only to bring the manifest in line with the new rules, so its events are not looked at.
  std::ignore = Scan(dir_.Path() / "root", manifest_, {}, {}, 0.4);
  DeliverAll();
  Write("drafts/new.md", "n");
  const std::vector<std::string> notified = {"drafts/new.md"};
  p = Scan(dir_.Path() / "root", manifest_, {}, {}, 0.4, &notified);
  ASSERT_TRUE(p);
  EXPECT_TRUE(describe(*p).empty()) << testing::PrintToString(describe(*p));
}

}  // namespace
}  // namespace collector
