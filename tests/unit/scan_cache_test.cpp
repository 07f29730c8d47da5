#include "collector/folder/scan_cache.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "collector/base/json.hpp"
#include "collector/base/time.hpp"
#include "collector/folder/manifest.hpp"
#include "collector/folder/scan.hpp"
#include "collector/objectstore/payload.hpp"
#include "collector/platform/fs.hpp"
#include "tests/support/temp_dir.hpp"

namespace collector {
namespace {

using testing_support::TempDir;

constexpr int64_t kOld = 1'700'000'000;  // long before the manifest is written

// The printed change set without its time.
std::string printed(ChangeSet p) {
  p.GeneratedAt = 0;
  base::JsonWriter w(2);
  WritePayload(w, p);
  return w.Take();
}

class ScanCacheTest : public ::testing::Test {
 public:
  void SetUp() override {
    Doc("a.md", "alpha");
    Doc("sub/b.md", "bravo!");
    Doc("sub/c.txt", "charlie");
    Doc("a b/d.md", "delta");  // walked after "a.md" but sorted before "a/…"
    Doc("x.md", "x-ray");
  }
  std::filesystem::path Root() const { return dir_ / "root"; }
  std::filesystem::path ManifestPath() const { return dir_ / "state" / "m.json"; }
  void Doc(const std::string& rel, const std::string& text) {
    dir_.Write("root/" + rel, text);
    dir_.SetMtime("root/" + rel, kOld);
  }
  std::set<std::string> IgnoreFiles() const { return {platform::Utf8FromPath(ManifestPath())}; }

  // One run of the scan command without the cache: load, scan, save, and
  // the cache written when the manifest was left as it was.
  ChangeSet FullRun(const std::function<void(Manifest&)>& before_save = {}) {
    auto m = LoadManifest(ManifestPath(), platform::Utf8FromPath(Root()));
    EXPECT_TRUE(m) << m.error().Message();
    auto p = Scan(Root(), *m, IgnoreFiles(), {}, 0.4);
    EXPECT_TRUE(p) << p.error().Message();
    if (before_save) before_save(*m);
    EXPECT_TRUE(m->Save(ManifestPath()));
    EXPECT_TRUE(WriteScanCache(ManifestPath(), *m));
    return *p;
  }
  CachedScan FromCache() { return ScanFromCache(Root(), ManifestPath(), IgnoreFiles(), {}); }
  // Delivers what the manifest has for `paths` (the content given when not
  // empty), as a sync would, and saves.
  void Deliver(const std::vector<std::string>& paths, const std::string& hash = "") {
    auto m = LoadManifest(ManifestPath(), "");
    ASSERT_TRUE(m);
    for (const auto& p : paths) m->MarkIngested(p, hash.empty() ? m->Entries.at(p).ContentHash : hash, 9);
    ASSERT_TRUE(m->Save(ManifestPath()));
  }
  // The cache vouches only for a manifest last changed a while before it
  // was loaded.
  static void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(60)); }
  // Sets up a cache that answers: two full runs (the first writes the
  // manifest, the second the cache for it).
  void Warm() {
    FullRun();
    Settle();
    FullRun();
    ASSERT_TRUE(FromCache().Payload);
  }

  TempDir dir_;
};

TEST_F(ScanCacheTest, AnswersAsTheFullScanDoes) {
  FullRun();
  Deliver({"a.md", "x.md"});
  Deliver({"sub/b.md"}, "sha256:" + std::string(64, '0'));  // delivered with other content
  // Loaded right after it was written: no cache yet.
  FullRun();
  EXPECT_FALSE(FromCache().Payload);
  Settle();
  const std::string full = printed(FullRun());
  auto cached = FromCache();
  ASSERT_TRUE(cached.Payload);
  EXPECT_TRUE(cached.CacheCurrent);
  EXPECT_EQ(printed(*cached.Payload), full);
  EXPECT_NE(full.find("\"modified\""), std::string::npos);
  EXPECT_NE(full.find("\"added\""), std::string::npos);
  // The manifest file is not touched.
  EXPECT_EQ(printed(FullRun()), full);
}

TEST_F(ScanCacheTest, AnyChangeInTheFolderLeavesItToTheFullScan) {
  struct Case {
    const char* name;
    std::function<void(ScanCacheTest&)> change;
  };
  const std::vector<Case> cases = {
      {"content and size", [](ScanCacheTest& t) { t.Doc("a.md", "alpha, longer"); }},
      {"time only", [](ScanCacheTest& t) { t.dir_.SetMtime("root/sub/b.md", kOld + 1); }},
      {"added", [](ScanCacheTest& t) { t.Doc("sub/new.md", "new"); }},
      {"removed", [](ScanCacheTest& t) { std::filesystem::remove(t.Root() / "x.md"); }},
      {"renamed",
       [](ScanCacheTest& t) { std::filesystem::rename(t.Root() / "x.md", t.Root() / "sub" / "x.md"); }},
      {"now ignored", [](ScanCacheTest& t) { t.dir_.Write("root/.ostrelignore", "sub/\n"); }},
      {"unreadable name",
       [](ScanCacheTest& t) { std::ofstream(t.Root() / std::string("bad\xff.md")) << "b"; }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.Path());
    SetUp();
    Warm();
    c.change(*this);
    auto cached = FromCache();
    EXPECT_FALSE(cached.Payload);
    EXPECT_TRUE(cached.CacheCurrent);
    // The scan goes on from what that walk met, as if it had walked itself.
    ASSERT_TRUE(cached.Listing);
    auto walking = LoadManifest(ManifestPath(), platform::Utf8FromPath(Root()));
    auto listed = LoadManifest(ManifestPath(), platform::Utf8FromPath(Root()));
    ASSERT_TRUE(walking && listed);
    auto by_walk = Scan(Root(), *walking, IgnoreFiles(), {}, 0.4);
    auto by_listing = Scan(Root(), *listed, IgnoreFiles(), {}, 0.4, nullptr, &*cached.Listing);
    ASSERT_TRUE(by_walk && by_listing);
    EXPECT_EQ(printed(*by_listing), printed(*by_walk));
    EXPECT_EQ(listed->Encode(), walking->Encode());
    ASSERT_EQ(by_listing->Failures.size(), by_walk->Failures.size());
    for (size_t i = 0; i < by_walk->Failures.size(); ++i)
      EXPECT_EQ(by_listing->Failures[i].Path, by_walk->Failures[i].Path);
  }
}

TEST_F(ScanCacheTest, WhatTheScanPassesOverChangesNothing) {
  Warm();
  Doc(".hidden.md", "h");
  Doc("notes.json", "{}");
  Doc("~$a.docx", "lock");
  dir_.Write("state/other.md", "beside the manifest, outside the folder");
  EXPECT_TRUE(FromCache().Payload);
}

TEST_F(ScanCacheTest, ACacheThatIsNotTheManifestsIsPassedOver) {
  const std::filesystem::path cache = ScanCachePath(ManifestPath());
  struct Case {
    const char* name;
    std::function<void(ScanCacheTest&)> spoil;
  };
  const std::vector<Case> cases = {
      {"missing", [&](ScanCacheTest&) { std::filesystem::remove(cache); }},
      {"a flipped byte",
       [&](ScanCacheTest&) {
         std::fstream f(cache, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(100);
         char c = 0;
         f.read(&c, 1);
         f.seekp(100);
         c ^= 0x10;
         f.write(&c, 1);
       }},
      {"cut short",
       [&](ScanCacheTest&) { std::filesystem::resize_file(cache, std::filesystem::file_size(cache) - 3); }},
      {"empty", [&](ScanCacheTest&) { std::ofstream(cache, std::ios::trunc); }},
      {"manifest saved since", [&](ScanCacheTest& t) { t.Deliver({"a.md"}); }},
      {"manifest written in place with the same bytes",
       [&](ScanCacheTest& t) {
         std::string text = t.dir_.Read("state/m.json");
         std::ofstream(t.ManifestPath(), std::ios::trunc | std::ios::binary) << text;
       }},
      {"another folder's cache copied in",
       [&](ScanCacheTest& t) {
         // A second folder with its own manifest and a cache that answers
         // for it: it says nothing about this manifest.
         std::filesystem::copy(t.Root(), t.dir_ / "root2", std::filesystem::copy_options::recursive);
         for (const char* rel : {"a.md", "sub/b.md", "sub/c.txt", "a b/d.md", "x.md"})
           t.dir_.SetMtime(std::string("root2/") + rel, kOld);
         const std::filesystem::path m2 = t.dir_ / "state" / "m2.json";
         for (int run = 0; run < 2; ++run) {
           Settle();
           auto m = LoadManifest(m2, platform::Utf8FromPath(t.dir_ / "root2"));
           ASSERT_TRUE(m);
           ASSERT_TRUE(Scan(t.dir_ / "root2", *m, {}, {}, 0.4));
           ASSERT_TRUE(m->Save(m2));
           ASSERT_TRUE(WriteScanCache(m2, *m));
         }
         ASSERT_TRUE(ScanFromCache(t.dir_ / "root2", m2, {}, {}).Payload);
         std::filesystem::copy_file(ScanCachePath(m2), cache,
                                    std::filesystem::copy_options::overwrite_existing);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.Path());
    SetUp();
    Warm();
    c.spoil(*this);
    auto cached = FromCache();
    EXPECT_FALSE(cached.Payload);
    EXPECT_FALSE(cached.CacheCurrent);
    // The full scan stands, and the next run answers from a new cache.
    Settle();
    const std::string full = printed(FullRun());
    auto again = FromCache();
    ASSERT_TRUE(again.Payload);
    EXPECT_EQ(printed(*again.Payload), full);
  }
}

TEST_F(ScanCacheTest, AnotherRootIsNotAnswered) {
  Warm();
  std::filesystem::copy(Root(), dir_ / "copy", std::filesystem::copy_options::recursive);
  auto cached = ScanFromCache(dir_ / "copy", ManifestPath(), IgnoreFiles(), {});
  EXPECT_FALSE(cached.Payload);
}

TEST_F(ScanCacheTest, NotWrittenForAManifestThatIsNotTheFile) {
  FullRun();
  Settle();
  const std::filesystem::path cache = ScanCachePath(ManifestPath());
  std::filesystem::remove(cache);
  // Changed in memory since it was loaded: the file holds something else.
  FullRun([](Manifest& m) { m.Entries.erase("x.md"); });
  EXPECT_FALSE(std::filesystem::exists(cache));
  // A digest of a form the cache does not carry stays with the manifest.
  Settle();
  FullRun([](Manifest& m) { m.Entries.at("x.md").ContentHash = "md5:00"; });
  std::filesystem::remove(cache);
  Settle();
  FullRun();
  EXPECT_FALSE(std::filesystem::exists(cache));
}

TEST_F(ScanCacheTest, NotWrittenWhileADocumentIsAsRecentAsTheManifest) {
  // Its time proves nothing, so every full scan hashes it and saves.
  dir_.SetMtime("root/a.md", base::NowUnix() + 3600);
  FullRun();
  Settle();
  FullRun();
  EXPECT_FALSE(std::filesystem::exists(ScanCachePath(ManifestPath())));
  EXPECT_FALSE(FromCache().Payload);
}

}  // namespace
}  // namespace collector
