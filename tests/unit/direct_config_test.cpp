/*
 * Checks how a config file is loaded, completed, saved and complained about, and which names and
 * paths are derived from it. Most tests write JSON into a temporary folder and load it, while the
 * naming tests fill a DirectConfig by hand. The derived manifest paths feed the migration tests,
 * where an older manifest is moved to its new name, so a changed hash input or suffix would lose
 * track of what was delivered. The last test covers the status file's form and the shortening of
 * its error texts.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "collector/base/sha256.hpp"
#include "collector/base/utf8.hpp"
#include "collector/direct/direct.hpp"
#include "collector/direct/knowledge_base.hpp"
#include "collector/direct/manifest_paths.hpp"
#include "collector/files/status.hpp"
#include "collector/platform/fs.hpp"
#include "tests/support/temp_dir.hpp"

namespace collector {
namespace {

using testing_support::TempDir;

// Overwrites the same config.json at each call, so cases in a loop do not see each other's text.
base::Result<DirectConfig> load(const TempDir& dir, const std::string& text) {
  dir.Write("config.json", text);
  return LoadDirectConfig((dir / "config.json").string());
}

// Connection fields at the top level become a single account. Without an api_key the namespace
// serves as the key, the URL loses its trailing slash, and watch_folder comes before watch_folders
// with the repeated /docs dropped. Zero for the interval or the removal ratio means the default.
TEST(DirectConfig, LegacyLayoutBecomesOneAccountWithDefaults) {
  TempDir dir;
  auto c = load(
      dir, R"({"manifest": "/m/manifest.json", "cypher_url": "https://kb.example:8443/", "namespace": "ns1",
                         "watch_folder": "/docs", "watch_folders": ["/more", "/docs"], "unknown_key": 1,
                         "extractor": "gemma", "gemini_api_key": "k", "poll_interval_sec": 0, "max_removed_ratio": 0})");
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_EQ(c->Accounts.size(), 1u);
  const AccountConfig& a = c->Accounts[0];
  EXPECT_EQ(a.CypherURL, "https://kb.example:8443");
  EXPECT_EQ(a.APIKey, "ns1");
  EXPECT_EQ(a.WatchFolders, (std::vector<std::string>{"/docs", "/more"}));
  EXPECT_EQ(a.Extractor, "gemma");
  EXPECT_EQ(a.GeminiAPIKey, "k");
  // The completed URL is also written back to the top level.
  EXPECT_EQ(c->CypherURL, "https://kb.example:8443");
  EXPECT_EQ(c->PollSec, 5);
  EXPECT_DOUBLE_EQ(c->MaxRemoved, 0.4);
  EXPECT_EQ(c->Library, "kb");
  EXPECT_EQ(c->IngestWF, "rag_ingest_direct");
  EXPECT_EQ(c->RemovedWF, "rag_takedown_direct");
  EXPECT_EQ(c->CardIngestWF, "rag_ingest_card");
  EXPECT_EQ(c->LLMModel, "gemma-4-31b-it");
}

// Missing fields are gathered into one message, with accounts named by their zero-based index, so
// a user can mend them in one go.
TEST(DirectConfig, LoadErrors) {
  TempDir dir;
  struct Case {
    std::string Text, Want;
  } cases[] = {
      {"{}", "config 缺必填欄位：manifest, accounts（或 cypher_url 連線設定）"},
      {R"({"manifest": "m", "accounts": [{"cypher_url": "u", "namespace": "n"}, {"cypher_url": "v"}]})",
       "config 缺必填欄位：accounts[1] 缺 namespace"},
      {R"({"manifest": "m", "accounts": [{}]})",
       "config 缺必填欄位：accounts[0] 缺 cypher_url, accounts[0] 缺 namespace"},
      {R"({"manifest": "m", "cypher_url": "u", "namespace": "n", "extractor": "Claude"})",
       "extractor 只能是 claude / gemma（或留空走舊制），got \"Claude\""},
  };
  for (const auto& c : cases) {
    auto got = load(dir, c.Text);
    ASSERT_FALSE(got) << c.Text;
    EXPECT_EQ(got.error().Message(), c.Want);
  }
  // A value of the wrong type (a fraction for the interval, a string for a list, an array as the
  // root) is reported under the same prefix as broken syntax.
  for (std::string bad :
       {"{", R"({"manifest": "m", "poll_interval_sec": 2.5})", R"({"watch_folders": "x"})", "[]"}) {
    auto got = load(dir, bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().Message().starts_with("config JSON 解析失敗：")) << got.error().Message();
  }
  auto missing = LoadDirectConfig((dir / "nope.json").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("讀 config 失敗：")) << missing.error().Message();
}

TEST(DirectConfig, SyntaxErrorsNameLineAndColumn) {
  TempDir dir;
  // Columns count from 1 and point at the last character of the unexpected token. In the second
  // case "x" fills columns 18 to 20, hence 20. In the third, the five ideographs take columns 19
  // to 23, so the second comma is at 26, where counting bytes would give 36.
  struct Case {
    std::string Text;
    std::string Want;
  } cases[] = {
      // The place of the character the parser stopped on.
      {"{\n  \"manifest\": \"m\",\n  \"poll_interval_sec\": 5,\n}", "第 4 行第 1 欄 JSON 語法錯誤"},
      {"{\"manifest\": \"m\" \"x\": 1}", "第 1 行第 20 欄 JSON 語法錯誤"},
      // Columns count characters, not bytes.
      {"{\"watch_folder\": \"我的資料夾\",, }", "第 1 行第 26 欄 JSON 語法錯誤"},
      {"", "第 1 行第 1 欄 JSON 語法錯誤"},
  };
  for (const Case& c : cases) {
    auto got = load(dir, c.Text);
    ASSERT_FALSE(got) << c.Text;
    EXPECT_EQ(got.error().Message(), "config JSON 解析失敗：" + c.Want) << c.Text;
  }
}

TEST(DirectConfig, UnknownKeysAreNamedWithTheNearestKnownOne) {
  // Key names are case-sensitive, so Extractor is unknown although extractor exists. The 3 among
  // the accounts is not an object and is passed over.
  auto keys = UnknownConfigKeys(R"({"manifest": "m", "poll_intervall_sec": 1, "Extractor": "x", "colour": 1,
    "accounts": [{"namespace": "n", "cypher_ulr": "u"}, 3]})");
  std::string listed;
  for (const auto& k : keys) listed += k.Key + "->" + k.Nearest + ";";
  // Top-level keys come first, in byte order and not in the order of the file, then those of the
  // accounts with their index. With no known key close enough, as for colour, Nearest stays empty.
  EXPECT_EQ(listed,
            "Extractor->extractor;colour->;poll_intervall_sec->poll_interval_sec;accounts[0].cypher_ulr->"
            "cypher_url;");
  EXPECT_EQ(
      UnknownConfigKeysWarning(keys),
      "config 有不認得的欄位，已略過：Extractor（是不是 extractor？）、colour、poll_intervall_sec（是不是 "
      "poll_interval_sec？）、accounts[0].cypher_ulr（是不是 cypher_url？）");
  EXPECT_TRUE(UnknownConfigKeys(R"({"manifest": "m", "accounts": [{"namespace": "n"}]})").empty());
  // Broken JSON yields no unknown keys; loading is what reports it.
  EXPECT_TRUE(UnknownConfigKeys("not json").empty());
  EXPECT_EQ(UnknownConfigKeysWarning({}), "");
}

TEST(DirectConfig, InheritanceAndFolders) {
  TempDir dir;
  // The leading ~ is expanded from HOME, so pointing it at the temporary folder makes the expected
  // paths known. The setting outlives this test within the process.
  setenv("HOME", dir.Path().c_str(), 1);
  auto c = load(dir, R"({"manifest": "~/state/manifest.json", "extractor": "claude", "llm_model": "m1",
    "watch_folder": "/top",
    "accounts": [{"cypher_url": "http://a:1", "namespace": "na", "watch_folders": ["~/docs", "/shared"], "extractor": "  "},
                 {"cypher_url": "http://b:2/", "namespace": "nb", "api_key": "kb", "watch_folders": ["/shared"],
                  "extractor": "gemma", "llm_model": "m2"}]})");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Manifest, (dir / "state/manifest.json").string());
  // An extractor of blanks counts as unset and inherits the top-level value.
  EXPECT_EQ(c->Accounts[0].Extractor, "claude");
  EXPECT_EQ(c->Accounts[0].LLMModel, "m1");
  EXPECT_EQ(c->Accounts[1].Extractor, "gemma");
  EXPECT_EQ(c->Accounts[1].CypherURL, "http://b:2");
  // The top-level folder leads, then each account's in turn; /shared, watched by both accounts, is
  // listed once.
  EXPECT_EQ(c->Folders(), (std::vector<std::string>{"/top", (dir / "docs").string(), "/shared"}));

  // The sub-config stands for one account: its values move to the top level, its account list is
  // empty, and folders from elsewhere, such as /top, are left out.
  DirectConfig sub = c->MakeAccountSubConfig(c->Accounts[1]);
  EXPECT_TRUE(sub.Accounts.empty());
  EXPECT_EQ(sub.APIKey, "kb");
  EXPECT_EQ(sub.Folders(), std::vector<std::string>{"/shared"});
  EXPECT_EQ(sub.Extractor, "gemma");
  EXPECT_EQ(TriggerURL(sub, "wf"), "http://b:2/webhooks/named/nb/wf/trigger");
}

TEST(DirectConfig, DerivedNames) {
  // Letters are lower-cased, and a run of other characters becomes one underscore, while existing
  // underscores and hyphens are kept. So "a_ b" gives two underscores, one kept and one for the
  // space. Leading underscores are then trimmed, which leaves nothing of a name wholly in Chinese.
  EXPECT_EQ(LibrarySlug("/Users/u/My Docs/"), "my_docs");
  EXPECT_EQ(LibrarySlug("/x/a_ b"), "a__b");
  EXPECT_EQ(LibrarySlug("/x/__Hello..World--"), "hello_world--");
  EXPECT_EQ(LibrarySlug("/x/知識庫"), "");
  EXPECT_EQ(LibrarySlug("/x/知識 Notes 2024"), "notes_2024");
  // A Windows folder slugs to its last name too, as the tray registers it.
  EXPECT_EQ(LibrarySlug("C:\\Users\\u\\Docs"), "docs");
  EXPECT_EQ(LibrarySlug("C:\\Users\\u\\My Docs\\"), "my_docs");

  DirectConfig c;
  // Keys must match the folder exactly: "/a/slash/" does not serve "/a/slash". A given name is
  // trimmed, and a blank one falls back to the slug.
  c.Libraries = {{"/a/docs", "  Team Lib "}, {"/a/blank", "  "}, {"/a/slash/", "never"}};
  EXPECT_EQ(c.LibraryFor("/a/docs"), "Team Lib");
  EXPECT_EQ(c.LibraryFor("/a/blank"), "blank");
  EXPECT_EQ(c.LibraryFor("/a/slash"), "slash");
  // With no slug to use, six hex digits of the path's hash keep the name non-empty and tied to
  // this folder.
  EXPECT_EQ(c.LibraryFor("/a/知識庫"), "lib_" + base::Sha256Hex("/a/知識庫").substr(0, 6));

  // Scheme, user info and path are dropped and the port is kept. Without "://" the text passes
  // unchanged, so localhost is not mistaken for a scheme.
  struct HostCase {
    std::string Url, Host;
  } hosts[] = {{"https://kb.example.com:8443/x/", "kb.example.com:8443"},
               {"http://user:pw@h:1", "h:1"},
               {"no-scheme", "no-scheme"},
               {"localhost:8080", "localhost:8080"},
               {"", ""}};
  for (const auto& h : hosts) EXPECT_EQ(InstanceHostOf(h.Url), h.Host) << h.Url;

  // Just the last extension goes, and a dot in a folder name is not taken for one. A name that is
  // all extension gives an empty page name.
  struct PageCase {
    std::string Path, Page;
  } pages[] = {{"docs/週報.docx", "週報"},
               {"a/b.tar.gz", "b.tar"},
               {"README", "README"},
               {".md", ""},
               {"x/y.z/file", "file"}};
  for (const auto& p : pages) EXPECT_EQ(PageNameOf(p.Path), p.Page) << p.Path;

  c.Manifest = "/state/manifest.json";
  c.CypherURL = "https://kb:1";
  // The hash covers host and folder, joined by a line feed, so the same folder on two servers gets
  // two manifests.
  EXPECT_EQ(ManifestPathFor(c, "/docs").string(),
            "/state/manifest-" + base::Sha256Hex("kb:1\n/docs").substr(0, 8) + ".json");
  // The older name hashed the folder alone.
  EXPECT_EQ(OldManifestPaths(c, "/docs")[0].string(),
            "/state/manifest-" + base::Sha256Hex("/docs").substr(0, 8) + ".json");
  // The dot belongs to the directory, so the file has no extension and the hash goes at the very
  // end.
  c.Manifest = "/state.d/manifest";
  EXPECT_EQ(ManifestPathFor(c, "/docs").string(),
            "/state.d/manifest-" + base::Sha256Hex("kb:1\n/docs").substr(0, 8));
}

TEST(DirectConfig, ManifestMigration) {
  TempDir dir;
  DirectConfig c;
  c.Manifest = (dir / "manifest.json").string();
  c.CypherURL = "http://kb:1";
  auto target = ManifestPathFor(c, "/docs");
  auto older = OldManifestPaths(c, "/docs")[0];
  // Both candidates exist: the per-folder file must win over the shared one, which stays for
  // another folder to claim.
  dir.Write("manifest.json", "shared");
  dir.Write(older.filename().string(), "older");
  MigrateManifestIfNeeded(c, "/docs", target);
  EXPECT_EQ(dir.Read(target.filename().string()), "older");
  // With only the shared file left, the first folder takes it over.
  auto other = ManifestPathFor(c, "/other");
  MigrateManifestIfNeeded(c, "/other", other);
  EXPECT_EQ(dir.Read(other.filename().string()), "shared");
  // The shared file was moved, not copied, so a third folder finds nothing and starts without a
  // manifest.
  auto third = ManifestPathFor(c, "/third");
  MigrateManifestIfNeeded(c, "/third", third);
  EXPECT_FALSE(platform::Exists(third));
  // `manifest` naming a directory (the watched folder itself, say): only a
  // regular file is ever moved.
  std::filesystem::create_directories(dir / "Docs/sub");
  dir.Write("Docs/sub/keep.md", "k");
  // Moving whatever this path names would carry off the user's whole folder.
  c.Manifest = (dir / "Docs").string();
  auto docs_target = ManifestPathFor(c, (dir / "Docs").string());
  MigrateManifestIfNeeded(c, (dir / "Docs").string(), docs_target);
  EXPECT_EQ(dir.Read("Docs/sub/keep.md"), "k");
  EXPECT_FALSE(platform::Exists(docs_target));
}

TEST(DirectConfig, PollIntervalIsAtMostADay) {
  TempDir dir;
  // Values below 1 give the default of 5 s and those above 86400 are cut to a day. As nanoseconds,
  // 9223372037 s would already exceed int64_t.
  for (auto [given, want] : {std::pair<int64_t, int64_t>{0, 5},
                             {-3, 5},
                             {7, 7},
                             {86400, 86400},
                             {86401, 86400},
                             {9223372037, 86400},
                             {INT64_MAX, 86400}}) {
    dir.Write("c.json",
              "{\"manifest\": \"/m.json\", \"cypher_url\": \"http://kb\", \"namespace\": \"n\", "
              "\"poll_interval_sec\": " +
                  std::to_string(given) + "}");
    auto c = LoadDirectConfig((dir / "c.json").string());
    ASSERT_TRUE(c) << given;
    EXPECT_EQ(c->PollSec, want) << given;
  }
}

TEST(DirectConfig, AccountsSharingAHostAndFolderKeepTheirOwnManifests) {
  TempDir dir;
  DirectConfig first;
  first.Manifest = (dir / "manifest.json").string();
  first.CypherURL = "http://kb:1";
  const auto before = ManifestPathFor(first, "/docs");  // the name from before: one file per host and folder
  dir.Write(before.filename().string(), "delivered to someone");
  DirectConfig second = first;
  first.Namespace = "one";
  second.Namespace = "two";
  // An entry in SharedFolders adds a hash of the namespace to the manifest's name. Its value says
  // whether this account may take over the old file: true for one account, false for the others.
  first.SharedFolders["/docs"] = true;
  second.SharedFolders["/docs"] = false;
  const auto mine = ManifestPathFor(first, "/docs");
  const auto theirs = ManifestPathFor(second, "/docs");
  EXPECT_NE(mine, theirs);
  EXPECT_EQ(mine.filename().string(),
            before.stem().string() + "-" + base::Sha256Hex("one").substr(0, 8) + ".json");
  // The first keeps the old file; the others start afresh.
  MigrateManifestIfNeeded(second, "/docs", theirs);
  // The second account is migrated first on purpose: it must leave the old file alone even while
  // that is still there to take.
  EXPECT_FALSE(platform::Exists(theirs));
  MigrateManifestIfNeeded(first, "/docs", mine);
  EXPECT_EQ(dir.Read(mine.filename().string()), "delivered to someone");
  EXPECT_FALSE(platform::Exists(before));
  // A folder this account watches alone keeps its usual name.
  DirectConfig alone;
  alone.Manifest = first.Manifest;
  alone.CypherURL = first.CypherURL;
  // /alone has no entry in SharedFolders, so the namespace does not enter its name.
  EXPECT_EQ(ManifestPathFor(first, "/alone"), ManifestPathFor(alone, "/alone"));
}

TEST(DirectConfig, SaveWritesTheCompletedRecordAtomicallyWith0600) {
  TempDir dir;
  dir.Write("config.json", R"({"manifest": "/m.json", "cypher_url": "http://h:1/", "namespace": "n",
                               "watch_folder": "/d", "libraries": {"/z": "z", "/a": "a"}})");
  // Starts the file readable by others, to show that saving narrows the mode and does not carry
  // the old one over. The config holds keys.
  chmod((dir / "config.json").c_str(), 0644);
  auto c = LoadDirectConfig((dir / "config.json").string());
  ASSERT_TRUE(c);
  c->ClaudeBin = "/usr/bin/claude";
  ASSERT_TRUE(SaveDirectConfig((dir / "config.json").string(), *c));
  EXPECT_EQ(platform::Stat(dir / "config.json")->Mode, 0600u);
  std::string text = dir.Read("config.json");
  EXPECT_NE(text.back(), '\n');
  // The order of fields is fixed, and library keys come out sorted although the input had /z
  // first.
  EXPECT_LT(text.find("\"accounts\""), text.find("\"watch_folder\""));
  EXPECT_LT(text.find("\"/a\""), text.find("\"/z\""));
  // The saved text holds both the account list and the legacy fields. Loading it again must not
  // turn them into a second account or a repeated folder.
  auto again = LoadDirectConfig((dir / "config.json").string());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ClaudeBin, "/usr/bin/claude");
  EXPECT_EQ(again->Accounts.size(), 1u);
  EXPECT_EQ(again->Accounts[0].WatchFolders, std::vector<std::string>{"/d"});
}

TEST(SyncStatus, FileFormAndShortError) {
  SyncStatus s{.LastSync = "t",
               .ExtractedOK = 1,
               .ExtractFailed = 1,
               .Failures = {{"a.md", "x"}},
               .ExtractorOK = true};
  // The empty CloudVersion is left out of the output, while false flags and zero counts are
  // written.
  s.AccountDetails["h:1"] = {.LastSync = "t0", .CloudVersion = "", .CloudCheckOK = false};
  EXPECT_EQ(
      EncodeSyncStatus(s),
      "{\n  \"last_sync\": \"t\",\n  \"extracted_ok\": 1,\n  \"extract_failed\": 1,\n  \"failures\": [\n"
      "    {\n      \"path\": \"a.md\",\n      \"error\": \"x\"\n    }\n  ],\n  \"extractor_ok\": true,\n"
      "  \"cloud_check_ok\": false,\n  \"account_details\": {\n    \"h:1\": {\n      \"last_sync\": \"t0\",\n"
      "      \"cloud_check_ok\": false,\n      \"extracted_ok\": 0,\n      \"extract_failed\": 0\n    }\n  "
      "}\n}");
  // The limit is 120 characters plus the ellipsis. It counts characters, not bytes, so a cut
  // cannot split an ideograph.
  std::string long_text(300, 'x');
  EXPECT_EQ(ShortError(long_text), std::string(120, 'x') + "…");
  std::string chinese;
  for (int i = 0; i < 121; ++i) chinese += "字";
  EXPECT_EQ(base::RuneCount(ShortError(chinese)), 121u);
  EXPECT_EQ(ShortError("short"), "short");
  // A retry note stays whole after a shortened cause.
  const std::string noted = RetryNote(long_text, 3, 0);
  EXPECT_TRUE(noted.starts_with(long_text + "（連續失敗 3 次，")) << noted;
  EXPECT_TRUE(noted.ends_with(" 再試）")) << noted;
  // Only the cause is cut, from 300 to 120 characters; the note after it is carried over whole, so
  // the reader still sees when the next try comes.
  const std::string shortened = ShortError(noted);
  EXPECT_EQ(shortened, std::string(120, 'x') + "…" + noted.substr(long_text.size()));
  // The status file and the signal sit beside the manifest, whatever folder that is in.
  EXPECT_EQ(StatusFilePath("/a/b/manifest.json").string(), "/a/b/status.json");
  EXPECT_EQ(SyncNowSignalPath("/a/b/manifest.json").string(), "/a/b/sync-now");
}

}  // namespace
}  // namespace collector
