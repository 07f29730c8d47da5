/*
 * Checks that the records of a DeliveryJournal can be replayed onto the manifest they extend, and
 * that a manifest survives saving and loading. The usual path is to load the manifest, open a
 * journal on it, append records, close the journal by leaving its scope, then load again and call
 * Replay, which returns how many records it applied. A journal belongs to the manifest state it
 * was opened on: once another state has been saved, its records no longer count. A separate test
 * covers the file lock.
 */
#include <gtest/gtest.h>

#include "collector/folder/journal.hpp"
#include "collector/folder/manifest.hpp"
#include "collector/platform/durable.hpp"
#include "collector/platform/fs.hpp"
#include "tests/support/temp_dir.hpp"

namespace collector {
namespace {

using testing_support::TempDir;

// Size and Mtime are fixed. Leaving out the second hash gives an undelivered entry, with
// IngestedAt 0 and no ExtractedBy; passing one gives a delivered entry with 7 and "gemma".
ManifestEntry entry(const std::string& hash, const std::string& ingested = "") {
  return {.ContentHash = hash,
          .Size = 4,
          .Mtime = 10,
          .IngestedHash = ingested,
          .IngestedAt = ingested.empty() ? 0 : 7,
          .ExtractedBy = ingested.empty() ? "" : "gemma"};
}

// Each test gets its own directory. The journal's path is derived from the manifest's, so the two
// are found together.
class JournalTest : public ::testing::Test {
 protected:
  // A saved manifest with "kept.md" delivered and "gone.md" pending removal.
  void SetUp() override {
    Manifest m{.FolderID = "f", .Root = "/r", .Entries = {}};
    m.Entries["kept.md"] = entry("sha256:k", "sha256:k");
    m.Entries["gone.md"] = entry("sha256:g", "sha256:g");
    // Kept apart from Entries: "old.md" has no entry, just this pending record, which a Gone for
    // that path has to clear.
    m.Pending.push_back({.Path = "old.md", .Page = "old", .After = ""});
    ASSERT_TRUE(m.Save(ManifestPath()));
  }
  std::filesystem::path ManifestPath() const { return dir_ / "m.json"; }
  std::filesystem::path JournalPath() const { return DeliveryJournal::PathFor(ManifestPath()); }
  // Reads a fresh copy from disk, so changes made to an earlier copy in memory are not seen. A
  // failed load is recorded as a test failure and yields an empty manifest, so the caller has
  // something to work on.
  Manifest Load() {
    auto m = LoadManifest(ManifestPath(), "/r");
    EXPECT_TRUE(m);
    return m ? *m : Manifest{};
  }
  TempDir dir_;
};

TEST_F(JournalTest, RecordsReplayOntoTheManifestTheyExtend) {
  {
    // This copy and the journal both end with the scope, so what is checked afterwards can come
    // from the files alone.
    Manifest m = Load();
    DeliveryJournal j(JournalPath(), m);
    ASSERT_TRUE(j.Intent("new.md", entry("sha256:n")));             // a document never saved before
    ASSERT_TRUE(j.Mark("done.md", entry("sha256:d", "sha256:d")));  // delivered, not in the file yet
    ASSERT_TRUE(j.Intent("kept.md", entry("sha256:other")));        // an intent never replaces an entry
    ASSERT_TRUE(j.Unmark("kept.md"));
    ASSERT_TRUE(j.Gone("gone.md"));
    ASSERT_TRUE(j.Gone("old.md"));
  }
  Manifest m = Load();
  auto applied = DeliveryJournal::Replay(JournalPath(), m);
  ASSERT_TRUE(applied);
  // All six records count, even the intent for "kept.md", which changes nothing because an entry
  // exists.
  EXPECT_EQ(*applied, 6);
  EXPECT_EQ(m.Entries.at("new.md").ContentHash, "sha256:n");
  EXPECT_EQ(m.Entries.at("new.md").IngestedHash, "");
  EXPECT_EQ(m.Entries.at("done.md").IngestedHash, "sha256:d");
  EXPECT_EQ(m.Entries.at("done.md").ExtractedBy, "gemma");
  EXPECT_EQ(m.Entries.at("done.md").Mtime, 10);
  EXPECT_EQ(m.Entries.at("kept.md").ContentHash, "sha256:k");
  // Unmark clears the delivered hash but leaves the entry and its content hash in place.
  EXPECT_EQ(m.Entries.at("kept.md").IngestedHash, "");
  EXPECT_FALSE(m.Entries.contains("gone.md"));
  EXPECT_TRUE(m.Pending.empty());
}

TEST_F(JournalTest, ATornOrDamagedTailIsIgnored) {
  struct Case {
    const char* Name;
    std::string Tail;
  };
  // Each tail follows one good record, so each case expects exactly 1. In the last, the
  // well-formed "gone" comes after a bad line: replay stops there, and "kept.md" survives.
  for (const Case& c :
       {Case{"cut mid-record", R"({"op":"mark","path":"x.md","hash":"sha256:x","ing)"},
        Case{"zeros after a crash", std::string(40, '\0') + "\n"},
        Case{"garbage line then a good one", "not json\n{\"op\":\"gone\",\"path\":\"kept.md\"}\n"}}) {
    SCOPED_TRACE(c.Name);
    // The cases share one path, so the previous journal has to go first. The manifest file is not
    // saved again and stays the base for each case.
    std::filesystem::remove(JournalPath());
    {
      Manifest m = Load();
      DeliveryJournal j(JournalPath(), m);
      ASSERT_TRUE(j.Mark("a.md", entry("sha256:a", "sha256:a")));
    }
    {
      // Appends raw bytes behind the journal's back, after it was closed, to imitate what a crash
      // leaves.
      auto out = platform::SyncedAppender::Open(JournalPath(), 0600);
      ASSERT_TRUE(out);
      ASSERT_TRUE((*out)->Append(c.Tail));
    }
    Manifest m = Load();
    auto applied = DeliveryJournal::Replay(JournalPath(), m);
    ASSERT_TRUE(applied);
    EXPECT_EQ(*applied, 1);
    EXPECT_EQ(m.Entries.at("a.md").IngestedHash, "sha256:a");
    EXPECT_TRUE(m.Entries.contains("kept.md"));  // nothing after the damage is applied
  }
}

TEST_F(JournalTest, AJournalOfAnotherManifestFileIsStale) {
  {
    Manifest m = Load();
    DeliveryJournal j(JournalPath(), m);
    ASSERT_TRUE(j.Gone("kept.md"));
  }
  // The pass saved (the save finished) but was killed before removing its journal.
  Manifest m = Load();
  m.Entries.erase("kept.md");
  m.Entries["later.md"] = entry("sha256:l");
  ASSERT_TRUE(m.Save(ManifestPath()));
  Manifest now = Load();
  // Makes a wrong replay visible: applying the old Gone would delete this newer entry.
  now.Entries["kept.md"] = entry("sha256:k2", "sha256:k2");  // came back since
  auto applied = DeliveryJournal::Replay(JournalPath(), now);
  ASSERT_TRUE(applied);
  EXPECT_EQ(*applied, 0);
  EXPECT_TRUE(now.Entries.contains("kept.md"));

  EXPECT_EQ(*DeliveryJournal::Replay(dir_ / "none.journal", now), 0);  // no journal: nothing to do
}

TEST_F(JournalTest, AManifestNeverSavedTakesTheJournalOfItsFirstPass) {
  auto fresh_path = dir_ / "new/m.json";
  // Loading a file that does not exist succeeds and gives a manifest to start from.
  auto fresh = LoadManifest(fresh_path, "/r");
  ASSERT_TRUE(fresh);
  {
    ASSERT_TRUE(platform::MkdirAll(dir_ / "new"));
    DeliveryJournal j(DeliveryJournal::PathFor(fresh_path), *fresh);
    ASSERT_TRUE(j.Mark("a.md", entry("sha256:a", "sha256:a")));
  }
  // Still nothing saved under this path, so the delivery of "a.md" is known from the journal
  // alone.
  auto again = LoadManifest(fresh_path, "/r");
  ASSERT_TRUE(again);
  EXPECT_EQ(*DeliveryJournal::Replay(DeliveryJournal::PathFor(fresh_path), *again), 1);
  EXPECT_EQ(again->Entries.at("a.md").IngestedHash, "sha256:a");
}

TEST(ManifestDirectState, PendingAndSharedPagesRoundTripAndStayOutWhenEmpty) {
  TempDir dir;
  Manifest m{.FolderID = "f", .Root = "/r", .Entries = {}};
  m.Entries["a.md"] = {.ContentHash = "sha256:a", .Size = 1, .Mtime = 2};
  ASSERT_TRUE(m.Save(dir / "plain.json"));
  // Looks at the raw text, since a loaded manifest could not tell an absent key from an empty
  // list.
  EXPECT_EQ(dir.Read("plain.json").find("pending"), std::string::npos);
  EXPECT_EQ(dir.Read("plain.json").find("shared"), std::string::npos);

  const uint64_t before = m.Fingerprint();
  m.Pending.push_back({.Path = "x/old.md", .Page = "old", .After = "y/new.md"});
  m.Pending.push_back({.Path = "b.md", .Page = "b", .After = ""});
  m.SharedPages["a"] = {"a.md", "z/a.md"};
  // Pending removals and shared pages have to show in the fingerprint, although Entries did not
  // change.
  EXPECT_NE(m.Fingerprint(), before);
  ASSERT_TRUE(m.Save(dir / "m.json"));
  auto back = LoadManifest(dir / "m.json", "");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->Pending.size(), 2u);
  EXPECT_EQ(back->Pending[0].Path, "x/old.md");
  EXPECT_EQ(back->Pending[0].After, "y/new.md");
  EXPECT_EQ(back->Pending[1].Page, "b");
  EXPECT_EQ(back->SharedPages.at("a"), (std::vector<std::string>{"a.md", "z/a.md"}));
}

TEST(ManifestDirectState, NamesThatAreNotUTF8AreNeverWritten) {
  TempDir dir;
  Manifest m{.FolderID = "f", .Root = "/r", .Entries = {}};
  // Bytes 0xff and 0xfe cannot occur in UTF-8. Save still succeeds, leaving these two entries out
  // and keeping the third.
  m.Entries["r\xff.md"] = {.ContentHash = "sha256:1", .Size = 1, .Mtime = 1};
  m.Entries["r\xfe.md"] = {.ContentHash = "sha256:2", .Size = 1, .Mtime = 1};
  m.Entries["ok.md"] = {.ContentHash = "sha256:3", .Size = 1, .Mtime = 1};
  ASSERT_TRUE(m.Save(dir / "m.json"));
  auto back = LoadManifest(dir / "m.json", "");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->Entries.size(), 1u);  // never two entries collapsed into one U+FFFD name
  EXPECT_TRUE(back->Entries.contains("ok.md"));
}

TEST(FileLock, HeldUntilReleased) {
  TempDir dir;
  auto first = platform::FileLock::TryAcquire(dir / "x.lock");
  ASSERT_TRUE(first);
  // Two layers: the outer result tells whether the attempt worked, the inner optional whether the
  // lock was obtained. A lock held elsewhere is therefore an empty optional, not an error, even
  // within the same process.
  ASSERT_TRUE(first->has_value());
  auto second = platform::FileLock::TryAcquire(dir / "x.lock");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());
  // Destroying the held lock releases it, so the next attempt gets it.
  first->reset();
  auto third = platform::FileLock::TryAcquire(dir / "x.lock");
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->has_value());
}

}  // namespace
}  // namespace collector
