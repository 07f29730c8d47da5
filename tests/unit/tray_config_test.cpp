/*
 * Checks how the tray loads, repairs and saves config.json, how it assigns watch folders to
 * accounts, and how it lays out its carried collector binary. The fixture moves HOME to a
 * temporary directory before each test, so the tray's paths resolve inside it. Most tests write a
 * file by hand, call LoadConfig, change the result and call SaveConfig, then look at the bytes on
 * disk. Some also read the same file with collector::LoadDirectConfig, because tray and collector
 * must agree on its meaning.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "collector/cmd/ostrel-tray/config_store.hpp"
#include "collector/cmd/ostrel-tray/embedded_collector.hpp"
#include "collector/cmd/ostrel-tray/portal.hpp"
#include "collector/direct/direct.hpp"
#include "collector/files/status.hpp"
#include "tests/support/temp_dir.hpp"

namespace tray {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// Points the home directory at a fresh temp dir for one test.
class HomeTest : public ::testing::Test {
 protected:
  // Must run before any path is asked for, since the tray's paths follow HOME. The old value is
  // copied because setenv may invalidate the pointer from getenv.
  void SetUp() override {
    const char* old = getenv("HOME");
    old_home_ = old ? old : "";
    setenv("HOME", home_.Path().c_str(), 1);
  }
  void TearDown() override { setenv("HOME", old_home_.c_str(), 1); }

  std::string App() const { return (home_.Path() / ".ostrel-rag").string(); }
  void WriteConfig(const std::string& text) const { home_.Write(".ostrel-rag/config.json", text); }
  std::string ReadConfig() const { return home_.Read(".ostrel-rag/config.json"); }
  nlohmann::json ConfigJson() const { return nlohmann::json::parse(ReadConfig()); }
  // Returns only the nine permission bits, so results compare directly with values such as 0600.
  unsigned ConfigMode() const {
    struct stat st;
    ::stat((home_.Path() / ".ostrel-rag/config.json").c_str(), &st);
    return st.st_mode & 0777;
  }

  TempDir home_;

 private:
  std::string old_home_;
};

using TrayConfigStore = HomeTest;

TEST_F(TrayConfigStore, PathsLieInTheAppDirectory) {
  EXPECT_EQ(AppDir(), App());
  EXPECT_EQ(ConfigPath(), App() + "/config.json");
  EXPECT_EQ(DefaultWatchFolder(), (home_.Path() / "OstrelRAG").string());
  EXPECT_EQ(CollectorCopyPath(), App() + "/bin/ostrel-collector");
  EXPECT_EQ(EngineCopyPath(), App() + "/bin/ostrel-engine");
  EXPECT_EQ(OcrModuleCopyPath(), App() + "/bin/ostrel-ocr.so");
}

// The tray leaves its signals and reads status.json where the collector
// keeps them: beside the manifest, wherever config.json puts it.
TEST_F(TrayConfigStore, SignalsLieBesideTheCollectorsManifest) {
  // What "~/state/m.json" must lead to: the tilde stands for the test's home.
  const std::string elsewhere = (home_.Path() / "state").string();
  struct Case {
    const char* manifest;  // as written in config.json; "" leaves it out
    std::string dir;
  } cases[] = {{"", App()}, {"~/state/m.json", elsewhere}, {"/abs/m.json", "/abs"}};
  for (const Case& c : cases) {
    // The first case writes an empty manifest value, for which the app directory has to be used.
    WriteConfig(std::string(R"({"cypher_url": "https://kb.example", "namespace": "ns", "manifest": ")") +
                c.manifest + "\"}");
    TrayConfig cfg = LoadConfig();
    // The manifest's own file name is dropped and its directory kept: /abs/m.json gives
    // /abs/status.json, /abs/sync-now and /abs/redeliver.
    EXPECT_EQ(collector::StatusFilePath(cfg.ManifestPath()).string(), c.dir + "/status.json") << c.manifest;
    EXPECT_EQ(collector::SyncNowSignalPath(cfg.ManifestPath()).string(), c.dir + "/sync-now") << c.manifest;
    EXPECT_EQ(collector::RedeliverSignalPath(cfg.ManifestPath()).string(), c.dir + "/redeliver")
        << c.manifest;
    // The collector's own reading of the same file agrees (it needs one).
    if (*c.manifest == '\0') continue;
    auto daemon = collector::LoadDirectConfig(ConfigPath());
    ASSERT_TRUE(daemon) << daemon.error().Message();
    // Compares the full manifest path, so both programs must expand the tilde in the same way.
    EXPECT_EQ(daemon->Manifest, cfg.ManifestPath()) << c.manifest;
  }
}

// What the collector will sync (its own reading of the saved file, accounts'
// folders only) is what the menu lists under the accounts.
TEST_F(TrayConfigStore, WhatTheDaemonSyncsIsWhatTheMenuLists) {
  // The sign-in answer shared by all cases. It names the knowledge base and the namespace but no
  // folders, so any folder on the account comes from the tray's config.
  DaemonConfigResp resp;
  resp.Success = true;
  resp.Config.CypherUrl = "https://executor.kb.example/";
  resp.Config.Namespace = "ns";
  const std::string picked = (home_.Path() / "Picked").string();
  struct Case {
    const char* What;
    std::function<void(TrayConfig&)> BeforeSignIn;
    std::vector<std::string> Want;
  } cases[] = {
      {"first run: the default folder is a placeholder, not synced", [](TrayConfig&) {}, {}},
      {"a folder picked before signing in goes to the account",
       [&](TrayConfig& cfg) { AddWatchFolder(cfg, picked); },
       {picked}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    // Without the app directory LoadConfig starts from first-run defaults, so one case does not
    // see the account saved by the previous one.
    fs::remove_all(App());
    TrayConfig cfg = LoadConfig();
    c.BeforeSignIn(cfg);
    // True means that an account was added; an update of an existing one returns false, as the
    // broken-file test shows.
    ASSERT_TRUE(AddOrUpdateAccount(cfg, resp));
    ASSERT_TRUE(SaveConfig(cfg));
    EXPECT_EQ(cfg.Folders(), c.Want) << "the menu's folders";

    auto loaded = collector::LoadDirectConfig(ConfigPath());
    ASSERT_TRUE(loaded) << loaded.error().Message();
    std::vector<std::string> synced;
    for (const auto& a : loaded->Accounts)
      synced.insert(synced.end(), a.WatchFolders.begin(), a.WatchFolders.end());
    EXPECT_EQ(synced, c.Want) << "the accounts' folders the daemon syncs";
    // Folders() is checked besides the accounts' lists because a top-level folder left next to the
    // accounts would show up only here.
    std::vector<std::string> watched = loaded->Folders();
    EXPECT_EQ(watched, c.Want) << "no folder watched (and given the template) beside them";
  }

  // A file an earlier tray saved with the default folder beside the account
  // is cleaned at start.
  WriteConfig(R"({"accounts": [{"cypher_url": "https://kb.example", "namespace": "ns"}], "watch_folder": ")" +
              DefaultWatchFolder() + R"(", "manifest": "m.json"})");
  TrayConfig cfg = LoadConfig();
  EXPECT_EQ(cfg.WatchFolder, "");
  // Read from disk with no SaveConfig call in between, so LoadConfig itself must have written the
  // cleaned file.
  EXPECT_FALSE(ConfigJson().contains("watch_folder"));
}

TEST_F(TrayConfigStore, FirstRunGivesDefaultsAndWritesNothing) {
  TrayConfig cfg = LoadConfig();
  EXPECT_TRUE(cfg.Accounts.empty());
  EXPECT_EQ(cfg.WatchFolder, DefaultWatchFolder());
  EXPECT_EQ(cfg.Manifest, App() + "/manifest.json");
  // The defaults exist only in memory until something is saved.
  EXPECT_FALSE(fs::exists(ConfigPath()));
}

TEST_F(TrayConfigStore, SingleAccountLayoutIsConvertedAndSavedAtOnce) {
  WriteConfig(R"({"cypher_url":"https://kb.example/","namespace":"ns1","watch_folder":"/a",
                  "watch_folders":["/b","/a",""],"libraries":{"/a":"alpha"},"email":"u@x"})");
  TrayConfig cfg = LoadConfig();
  ASSERT_EQ(cfg.Accounts.size(), 1u);
  EXPECT_EQ(cfg.Accounts[0].CypherURL, "https://kb.example/") << "taken as stored";
  // The single folder goes first, then the list follows without blanks and repeats: "/a" plus
  // ["/b", "/a", ""] becomes "/a", "/b".
  EXPECT_EQ(cfg.Accounts[0].WatchFolders, (std::vector<std::string>{"/a", "/b"}));

  // The test never calls SaveConfig, so this layout on disk comes from the load.
  nlohmann::json saved = ConfigJson();
  EXPECT_EQ(saved["accounts"][0]["namespace"], "ns1");
  EXPECT_EQ(saved["accounts"][0]["libraries"]["/a"], "alpha");
  EXPECT_EQ(saved["cypher_url"], "https://kb.example/") << "top-level keys stay";
  EXPECT_EQ(saved["watch_folder"], "/a");
  EXPECT_EQ(saved["manifest"], "") << "saved before the default manifest is filled in";
  EXPECT_EQ(ConfigMode(), 0600u);
}

TEST_F(TrayConfigStore, BlankTopLevelAddressIsNotConverted) {
  // An address made only of spaces counts as no address, so no account is made and the file gains
  // no accounts key.
  WriteConfig(R"({"cypher_url":"   ","namespace":"ns1"})");
  TrayConfig cfg = LoadConfig();
  EXPECT_TRUE(cfg.Accounts.empty());
  EXPECT_FALSE(ReadConfig().find("accounts") != std::string::npos);
}

TEST_F(TrayConfigStore, TopLevelEngineReachesBlankAccounts) {
  WriteConfig(R"({"extractor":"gemma","gemini_api_key":"k","manifest":"/m.json","accounts":[
      {"cypher_url":"https://a","namespace":"a","extractor":"  "},
      {"cypher_url":"https://b","namespace":"b","extractor":"claude"}]})");
  TrayConfig cfg = LoadConfig();
  // The first account's extractor is two spaces, which counts as blank, so it takes the top-level
  // engine together with its key. The second names its own and keeps it.
  EXPECT_EQ(cfg.Accounts[0].Extractor, "gemma");
  EXPECT_EQ(cfg.Accounts[0].GeminiAPIKey, "k");
  EXPECT_EQ(cfg.Accounts[1].Extractor, "claude");
  EXPECT_EQ(ConfigJson()["accounts"][0]["extractor"], "gemma");
}

TEST_F(TrayConfigStore, WrongTypesLeaveOnlyThatKeyEmpty) {
  WriteConfig(
      R"({"manifest":5,"email":"u@x","poll_interval_sec":2.5,"max_removed_ratio":0.3,"watch_folder":"/w",
                  "unknown":true})");
  TrayConfig cfg = LoadConfig();
  EXPECT_EQ(cfg.Email, "u@x");
  // 2.5 is not an integer, so the interval stays 0. The numeric manifest is dropped in the same
  // way and then gets the default path, while the valid keys around them still load.
  EXPECT_EQ(cfg.PollSec, 0);
  EXPECT_EQ(cfg.MaxRemoved, 0.3);
  EXPECT_EQ(cfg.Manifest, App() + "/manifest.json");
}

TEST_F(TrayConfigStore, SavedFileHasTheTraysKeyOrderAndLeavesEmptyValuesOut) {
  TrayConfig cfg;
  cfg.Manifest = "/m.json";
  cfg.Extractor = "gemma";
  cfg.Libraries = {{"/z", "zed"}, {"/a", "a<b>&"}};
  AccountCfg a;
  a.CypherURL = "https://h";
  // An account's namespace is written even when empty, unlike the other empty values, which are
  // left out.
  a.Namespace = "";
  cfg.Accounts.push_back(a);
  ASSERT_TRUE(SaveConfig(cfg));
  EXPECT_EQ(ReadConfig(),
            "{\n"
            "  \"accounts\": [\n"
            "    {\n"
            "      \"cypher_url\": \"https://h\",\n"
            "      \"namespace\": \"\"\n"
            "    }\n"
            "  ],\n"
            "  \"manifest\": \"/m.json\",\n"
            "  \"extractor\": \"gemma\",\n"
            "  \"libraries\": {\n"
            "    \"/a\": \"a\\u003cb\\u003e\\u0026\",\n"
            "    \"/z\": \"zed\"\n"
            "  }\n"
            "}");
  cfg.PollSec = 7;
  cfg.MaxRemoved = 0.5;
  cfg.IngestWF = "w";
  ASSERT_TRUE(SaveConfig(cfg));
  std::string text = ReadConfig();
  EXPECT_LT(text.find("\"libraries\""), text.find("\"ingest_workflow\""));
  EXPECT_LT(text.find("\"ingest_workflow\""), text.find("\"poll_interval_sec\": 7"));
  EXPECT_LT(text.find("\"poll_interval_sec\""), text.find("\"max_removed_ratio\": 0.5"));
}

TEST_F(TrayConfigStore, SaveIsOwnerOnlyEvenOverAWiderFile) {
  WriteConfig("{}");
  ::chmod((home_.Path() / ".ostrel-rag/config.json").c_str(), 0644);
  TrayConfig cfg = LoadConfig();
  ASSERT_TRUE(SaveConfig(cfg));
  // The mode comes from the save and not from the file it replaces: 0644 before, 0600 after.
  EXPECT_EQ(ConfigMode(), 0600u);
  for (const auto& e : fs::directory_iterator(App())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << "no temporary file left";
  }
}

// A tray save once dropped extract_workers: the user's setting fell back
// to the default at the next start of the collector.
TEST_F(TrayConfigStore, SaveKeepsTheExtractWorkersTheUserSet) {
  WriteConfig(R"({"accounts":[{"cypher_url":"https://kb","namespace":"ns"}],"manifest":"/m.json",
                  "extract_workers":2})");
  TrayConfig cfg = LoadConfig();
  // Makes a real change first, so the save has something new to write besides the setting that
  // must survive.
  AddWatchFolder(cfg, "/docs");
  ASSERT_TRUE(SaveConfig(cfg));
  std::string text = ReadConfig();
  // The closing brace in the pattern requires extract_workers to be the last key, with no comma
  // after it.
  EXPECT_NE(text.find("\n  \"extract_workers\": 2\n}"), std::string::npos) << "kept, last: " << text;
  auto loaded = collector::LoadDirectConfig(ConfigPath());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->EffectiveExtractWorkers(), 2);
}

// A hand-edited file with a slip: named by line and column, left exactly as
// it is by everything but a new sign-in, which keeps it aside and keeps
// what could be read of it.
TEST_F(TrayConfigStore, BrokenFileIsNamedAndOnlyASignInReplacesIt) {
  const std::string broken =
      "{\n"
      "  \"accounts\": [{\"cypher_url\": \"https://kb.example\", \"namespace\": \"ns\",\n"
      "                \"watch_folders\": [\"/home/u/docs\", \"/home/u/notes\",]}],\n"
      "  \"manifest\": \"/m.json\",\n"
      "}\n";
  WriteConfig(broken);
  TrayConfig cfg = LoadConfig();
  EXPECT_EQ(cfg.BrokenRow, "⚠ 設定檔第 3 行第 67 欄有錯…");
  EXPECT_NE(cfg.BrokenDetail.find(ConfigPath()), std::string::npos);
  ASSERT_EQ(cfg.Accounts.size(), 1u) << "the stray commas aside, the file reads";
  EXPECT_EQ(cfg.Accounts[0].WatchFolders, (std::vector<std::string>{"/home/u/docs", "/home/u/notes"}));

  AddWatchFolder(cfg, "/docs");
  // A plain save refuses while the file is broken, and neither changes it nor makes a .broken
  // copy.
  auto saved = SaveConfig(cfg);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Message(), "設定檔有錯，請先改好再變更（設定檔第 3 行第 67 欄有錯…）");
  EXPECT_EQ(ReadConfig(), broken);
  EXPECT_FALSE(fs::exists(home_.Path() / ".ostrel-rag/config.json.broken"));

  // Signing in again to the same knowledge base: the folders stay.
  cfg = LoadConfig();
  // Same address but for the trailing slash, with another namespace. That still matches the stored
  // account, so the call returns false, the folders stay and the namespace becomes ns2.
  DaemonConfigResp resp;
  resp.Config.CypherUrl = "https://kb.example/";
  resp.Config.Namespace = "ns2";
  EXPECT_FALSE(AddOrUpdateAccount(cfg, resp));
  bool kept_aside = false;
  // ReplaceBroken is the mode that may overwrite a broken file. It first keeps the old text in
  // config.json.broken, reports that through the third argument, and clears the broken state in
  // cfg.
  ASSERT_TRUE(SaveConfig(cfg, ConfigSave::ReplaceBroken, &kept_aside));
  EXPECT_TRUE(kept_aside);
  EXPECT_FALSE(cfg.Broken());
  EXPECT_EQ(home_.Read(".ostrel-rag/config.json.broken"), broken);
  EXPECT_EQ(ConfigJson()["accounts"][0]["watch_folders"], nlohmann::json({"/home/u/docs", "/home/u/notes"}));
  EXPECT_EQ(ConfigJson()["accounts"][0]["namespace"], "ns2");
  EXPECT_TRUE(LoadConfig().BrokenRow.empty());

  // Broken by hand while the tray runs on what it read before: a folder
  // change does not write over it.
  cfg = LoadConfig();
  // Text after the closing brace makes the file invalid. Since cfg was loaded while the file was
  // still good, the save has to look at the disk again and not rely on cfg.
  const std::string slip = ReadConfig() + "x";
  WriteConfig(slip);
  AddWatchFolder(cfg, "/more");
  saved = SaveConfig(cfg);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().Message().find("欄有錯"), std::string::npos) << saved.error().Message();
  EXPECT_EQ(ReadConfig(), slip);
  ASSERT_TRUE(SaveConfig(cfg, ConfigSave::ReplaceBroken, &kept_aside));
  EXPECT_TRUE(kept_aside);
  // The second replacement overwrites the earlier .broken copy, so that file holds the latest text
  // set aside.
  EXPECT_EQ(home_.Read(".ostrel-rag/config.json.broken"), slip);
}

TEST_F(TrayConfigStore, BadlyBrokenFileStillYieldsItsFolders) {
  // A missing comma: no mending reads it, the folders are found by name.
  const std::string broken =
      R"({"accounts": [{"cypher_url": "https://kb.example" "namespace": "ns", "watch_folders": ["/a", "/b \"q\""]}],
 "watch_folder": "/c"})";
  WriteConfig(broken);
  TrayConfig cfg = LoadConfig();
  // Column 61 is the end of "namespace", the token found where a comma was expected.
  EXPECT_EQ(cfg.BrokenRow, "⚠ 設定檔第 1 行第 61 欄有錯…");
  EXPECT_TRUE(cfg.Accounts.empty());
  DaemonConfigResp resp;
  resp.Config.CypherUrl = "https://kb.example";
  resp.Config.Namespace = "ns";
  EXPECT_TRUE(AddOrUpdateAccount(cfg, resp));
  // No account could be read, yet the new one receives the folders found in the text, account
  // folders first and the top-level one last. The escaped quotes in "/b \"q\"" must be decoded as
  // well.
  EXPECT_EQ(cfg.Accounts[0].WatchFolders, (std::vector<std::string>{"/a", "/b \"q\"", "/c"}));
  // Nothing usable can be read from this fragment, so the result is empty, not a blank config.
  EXPECT_FALSE(SalvageConfig("{\"email\": "));
}

// Whatever a hand edit or a crash left: every cut of a file, and a few
// slips, read without a fault.
TEST(TraySalvage, AnyPrefixOfAFileIsReadWithoutFault) {
  // Mixes comments, trailing commas and escaped characters, so that cuts fall inside each of them.
  // The final brace is left off and added only for the full read below.
  const std::string text = R"({"accounts": [{"cypher_url": "https://kb", // the team's
  "watch_folders": ["/a\\b", "/c \"d\""], /* old: */ "libraries": {"/a": "x",},}],
  "watch_folder": "/w\\")";
  // The bound is inclusive, so the empty string and the full text are tried both as a prefix and
  // as a suffix. The results are ignored, as the loop only has to finish without a crash.
  for (size_t n = 0; n <= text.size(); ++n) {
    std::ignore = SalvageConfig(text.substr(0, n));
    std::ignore = SalvageConfig(text.substr(n));
  }
  auto whole = SalvageConfig(text + "}");
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->Accounts.size(), 1u);
  EXPECT_EQ(whole->Accounts[0].WatchFolders, (std::vector<std::string>{"/a\\b", "/c \"d\""}));
  // The value ends in an escaped backslash, which must not be taken for an escape of the closing
  // quote.
  EXPECT_EQ(whole->WatchFolder, "/w\\");
}

TEST_F(TrayConfigStore, WrongTypeIsNamedInWordsAndNothingIsWritten) {
  // The JSON is well formed, so there is no line and column to give; the message names the key
  // instead. The value is a string holding a digit, and it is not converted.
  const std::string text =
      R"({"accounts": [{"cypher_url": "https://kb", "namespace": "ns", "watch_folders": ["/d"]}], "poll_interval_sec": "5"})";
  WriteConfig(text);
  TrayConfig cfg = LoadConfig();
  EXPECT_EQ(cfg.BrokenRow, "⚠ 設定「poll_interval_sec」的值型別不對…");
  EXPECT_NE(cfg.BrokenDetail.find("應該是整數"), std::string::npos) << cfg.BrokenDetail;
  // One bad value does not cost the rest: the account and its folder still load.
  EXPECT_EQ(cfg.Accounts[0].WatchFolders, std::vector<std::string>{"/d"});
  EXPECT_EQ(ReadConfig(), text);
}

TEST(TrayFolders, AddWatchFolderAndFolderLists) {
  const std::string def = DefaultWatchFolder();
  TrayConfig fresh;
  fresh.WatchFolder = def;
  AddWatchFolder(fresh, "/x");
  EXPECT_EQ(fresh.WatchFolders, std::vector<std::string>{"/x"});
  // The default folder is only a placeholder, so the first folder added takes its place instead of
  // joining it.
  EXPECT_EQ(fresh.WatchFolder, "/x");

  TrayConfig own;
  own.WatchFolder = "/y";
  AddWatchFolder(own, "/x");
  // A folder of the user's own is kept and moves to the front of the list, ahead of the new one.
  EXPECT_EQ(own.WatchFolders, (std::vector<std::string>{"/y", "/x"}));
  EXPECT_EQ(own.WatchFolder, "/y");
  // Neither a repeated folder nor an empty one changes the list.
  AddWatchFolder(own, "/x");
  AddWatchFolder(own, "");
  EXPECT_EQ(own.WatchFolders, (std::vector<std::string>{"/y", "/x"}));

  TrayConfig two;
  two.WatchFolder = "/top";
  two.Accounts.resize(2);
  two.Accounts[0].WatchFolders = {"/x", "/a"};
  two.Accounts[1].WatchFolders = {"", "/x", "/b"};
  // The accounts' lists are joined in order without blanks and repeats: "/x", "/a" and then "",
  // "/x", "/b" give "/x", "/a", "/b".
  EXPECT_EQ(two.Folders(), (std::vector<std::string>{"/x", "/a", "/b"})) << "top-level folders left out";
  two.Accounts.clear();
  two.WatchFolders = {"/top", "/c"};
  // With no accounts left the top-level folders count again, and "/top" appears once although both
  // fields name it.
  EXPECT_EQ(two.Folders(), (std::vector<std::string>{"/top", "/c"}));
}

using CarriedCollector = HomeTest;

TEST_F(CarriedCollector, WrittenOnceAndReplacedWhenDifferent) {
  const std::string path = CollectorCopyPath();
  auto first = EnsureEmbeddedCollector("binary-v1");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, path);
  EXPECT_EQ(home_.Read(".ostrel-rag/bin/ostrel-collector"), "binary-v1");
  // Equals mode 0755: the copy has to be executable, and only its owner may write it.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);

  // Identical: left alone.
  auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // Sets the file's time an hour back. A rewrite would give it the current time, so an unchanged
  // stamp below shows that identical content is not written again.
  fs::last_write_time(path, stamp);
  ASSERT_TRUE(EnsureEmbeddedCollector("binary-v1"));
  EXPECT_EQ(fs::last_write_time(path), stamp);

  // Another version: replaced.
  ASSERT_TRUE(EnsureEmbeddedCollector("binary-v2"));
  EXPECT_EQ(home_.Read(".ostrel-rag/bin/ostrel-collector"), "binary-v2");
  EXPECT_EQ(CollectorBinPath("binary-v2"), path);
}

TEST_F(CarriedCollector, FallsBackBesideOwnExecutable) {
  // A regular file named bin blocks the directory, so the copy cannot be written.
  home_.Write(".ostrel-rag/bin", "a file where the folder should be");
  EXPECT_FALSE(EnsureEmbeddedCollector("x"));
  std::string fallback = CollectorBinPath("x");
  EXPECT_EQ(fs::path(fallback).filename(), "ostrel-collector");
  // /proc/self/exe links to the running program, here the test binary, so the fallback must lie in
  // that program's directory. Only the path is checked, not whether a collector exists there.
  EXPECT_EQ(fs::path(fallback).parent_path(), fs::read_symlink("/proc/self/exe").parent_path());
}

}  // namespace
}  // namespace tray
