/*
 * Checks the JSON texts that the collector and the tray exchange: the configuration, the sync
 * status and the pass report. Two questions run through the tests: does a written record read back
 * equal, and how much of a damaged text survives reading. Configuration can be decoded strictly,
 * with an error naming the bad key, or leniently, keeping what is usable; the other two have one
 * tolerant decoder each. Further tests cover the key order of the two configuration writers and
 * the rules that fill accounts from top-level settings.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "collector/files/config.hpp"
#include "collector/files/pass_report.hpp"
#include "collector/files/status.hpp"

namespace collector {
namespace {

// The same text through both modes: the collector refuses what the tray
// reads around.
TEST(ConfigFile, StrictAndLenientDecodingOfTheSameText) {
  // Each text is decoded in both modes. Strict decoding must fail with the message given, while
  // lenient decoding must succeed and is then inspected by the callback, which shows that a bad
  // value empties itself and leaves its neighbours alone.
  struct Case {
    const char* Text;
    std::string StrictError;  // empty: strict decoding succeeds as lenient does
    std::function<void(const ConfigRecord&)> Lenient;
  } cases[] = {
      {R"({"manifest": 5, "email": "u@x"})",
       "設定「manifest」的值型別不對：應該是文字（用雙引號括起來，例如 \"abc\"）",
       [](const ConfigRecord& c) {
         EXPECT_EQ(c.Manifest, "");
         EXPECT_EQ(c.Email, "u@x");
       }},
      {R"({"watch_folders": ["/a", 3, "/b"]})",
       "設定「watch_folders」的值型別不對：應該是文字清單（例如 [\"/path/a\", \"/path/b\"]）",
       [](const ConfigRecord& c) {
         // A wrong element in this list becomes an empty string and keeps its place, so the later
         // folders do not move up.
         EXPECT_EQ(c.WatchFolders, (std::vector<std::string>{"/a", "", "/b"}));
       }},
      {R"({"libraries": {"/a": "x", "/b": 1}})",
       "設定「libraries」的值型別不對：應該是文字對照表（例如 {\"/path/a\": \"kb\"}）",
       [](const ConfigRecord& c) {
         // In a map the wrong entry disappears altogether, unlike in the list above.
         EXPECT_EQ(c.Libraries, (std::map<std::string, std::string>{{"/a", "x"}}));
       }},
      {R"({"poll_interval_sec": 2.5, "max_removed_ratio": 1})",
       "設定「poll_interval_sec」的值型別不對：應該是整數（例如 5，不加引號、沒有小數點）",
       [](const ConfigRecord& c) {
         // A fraction is not rounded for an integer setting: 2.5 gives 0. The other way round is
         // fine, so the whole number 1 is accepted for the ratio.
         EXPECT_EQ(c.PollSec, 0);
         EXPECT_EQ(c.MaxRemoved, 1.0);
       }},
      {R"({"extract_workers": "4", "max_removed_ratio": "x"})",
       "設定「extract_workers」的值型別不對：應該是整數（例如 5，不加引號、沒有小數點）",
       [](const ConfigRecord& c) {
         // A number in quotes is not converted. Both values in this text are wrong, and the strict
         // message names just one of them.
         EXPECT_EQ(c.ExtractWorkers, 0);
         EXPECT_EQ(c.MaxRemoved, 0.0);
       }},
      // The first wrong type in the file's reading order is the one named.
      {R"({"manifest": 2, "accounts": [{"email": 1}]})",
       "設定「accounts[0].email」的值型別不對：應該是文字（用雙引號括起來，例如 \"abc\"）",
       [](const ConfigRecord& c) { ASSERT_EQ(c.Accounts.size(), 1u); }},
      {R"({"accounts": {"a": 1}, "manifest": "m"})",
       "設定「accounts」的值型別不對：應該是帳號清單（[{…}, {…}]）",
       [](const ConfigRecord& c) {
         // An object where the list should be leaves no accounts, but the manifest after it is
         // still read.
         EXPECT_TRUE(c.Accounts.empty());
         EXPECT_EQ(c.Manifest, "m");
       }},
      {R"({"accounts": [null, 7, {"namespace": "n"}]})", "設定「accounts[1]」的值型別不對：應該是帳號（{…}）",
       [](const ConfigRecord& c) {
         // The entries keep their positions, with a blank account for null and for 7. The strict
         // message names index 1, so the null at index 0 is acceptable even to strict decoding.
         ASSERT_EQ(c.Accounts.size(), 3u);
         EXPECT_EQ(c.Accounts[1], AccountConfig());
         EXPECT_EQ(c.Accounts[2].Namespace, "n");
       }},
      {R"({"email": null, "accounts": [null], "extract_workers": 3, "unknown": [1]})", "",
       [](const ConfigRecord& c) {
         // A null counts as not set, and an unknown key is ignored. Neither is an error in either
         // mode.
         EXPECT_EQ(c.Email, "");
         EXPECT_EQ(c.Accounts, std::vector<AccountConfig>(1));
         EXPECT_EQ(c.ExtractWorkers, 3);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    auto strict = DecodeConfig(c.Text, ConfigDecoding::Strict);
    auto lenient = DecodeConfig(c.Text, ConfigDecoding::Lenient);
    ASSERT_TRUE(lenient) << lenient.error().Message();
    c.Lenient(*lenient);
    if (c.StrictError.empty()) {
      ASSERT_TRUE(strict) << strict.error().Message();
      // Where strict decoding accepts a text, it must give the same record as lenient decoding;
      // the modes may differ only in what they refuse.
      EXPECT_EQ(*strict, *lenient);
    } else {
      ASSERT_FALSE(strict);
      // The order of reading is the decoder's, not the text's. In the case where manifest is
      // written first and both values are wrong, accounts[0].email is still the one reported.
      EXPECT_EQ(strict.error().Message(), c.StrictError);
    }
  }

  // Text that is not a JSON object: both fail, only strict says where.
  for (auto [text, strict_error] :
       {std::pair{"[1]", "設定檔的最外層應該是一個物件（{…}），不是清單或單一個值"},
        std::pair{"{\"a\": 1,}", "第 1 行第 9 欄 JSON 語法錯誤"}}) {
    auto strict = DecodeConfig(text, ConfigDecoding::Strict);
    ASSERT_FALSE(strict) << text;
    // Columns count from one. In {"a": 1,} the comma is the eighth character, and the error is
    // placed on the ninth, the brace that follows it.
    EXPECT_EQ(strict.error().Message(), strict_error);
    EXPECT_FALSE(DecodeConfig(text, ConfigDecoding::Lenient)) << text;
  }
}

// Shared by the round-trip and key-order tests. The top-level values differ from those of the
// first account, so a writer or reader that mixed up the two levels would be noticed. A new
// setting has to be added here, and to the expected texts below, to be covered by both tests.
ConfigRecord fullRecord() {
  ConfigRecord c;
  AccountConfig a{.InstanceName = "Team",
                  .Email = "u@x",
                  .CypherURL = "https://a.example",
                  .Namespace = "ns",
                  .APIKey = "key",
                  .WatchFolders = {"/w1", "/w2"},
                  .Libraries = {{"/w1", "one"}},
                  .Extractor = "gemma",
                  .GeminiAPIKey = "gk",
                  .LLMModel = "m"};
  // The second account sets two fields only, which makes the omission of its blank ones visible in
  // the written text.
  c.Accounts = {a, AccountConfig{.CypherURL = "https://b.example", .Namespace = "nb"}};
  c.WatchFolder = "/w";
  c.WatchFolders = {"/w", "/v"};
  c.Manifest = "/m.json";
  c.CypherURL = "https://top.example";
  c.Namespace = "top";
  c.APIKey = "tk";
  c.Email = "t@x";
  c.InstanceName = "Top";
  c.Library = "lib";
  c.Libraries = {{"/w", "wlib"}};
  c.IngestWF = "in";
  c.RemovedWF = "out";
  c.Extractor = "claude";
  c.ClaudeBin = "/bin/claude";
  c.GeminiAPIKey = "g";
  c.LLMModel = "model";
  c.CardIngestWF = "card";
  c.PollSec = 9;
  c.MaxRemoved = 0.25;
  c.ExtractWorkers = 3;
  c.OcrLanguages = "chi_tra+jpn";
  c.OcrMaxPages = 20;
  return c;
}

// Three records, two writers and two decoding modes give twelve round trips. Either program must
// be able to read what the other saved, so a key that one writer leaves out has to decode to the
// same value as the record's default.
TEST(ConfigFile, BothWritersReadBackThroughTheOneDecoder) {
  ConfigRecord sparse;
  // Mostly blank, with an account whose namespace is empty, to show that omitted keys do not
  // change the record.
  sparse.Manifest = "/m.json";
  sparse.Accounts = {AccountConfig{.CypherURL = "https://h", .Namespace = ""}};
  for (const ConfigRecord& record : {fullRecord(), sparse, ConfigRecord()}) {
    for (auto encode : {EncodeConfigAsCollector, EncodeConfigAsTray}) {
      const std::string text = encode(record);
      for (ConfigDecoding mode : {ConfigDecoding::Strict, ConfigDecoding::Lenient}) {
        auto back = DecodeConfig(text, mode);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, record) << text;
      }
    }
  }
}

// Each program's order and omissions, which people see when they open the
// file after either program saved it.
TEST(ConfigFile, EachWriterKeepsItsOwnKeyOrder) {
  // The part on which both writers agree: the accounts, then the top-level keys up to
  // instance_name. They differ only after this point.
  const std::string accounts =
      "{\n"
      "  \"accounts\": [\n"
      "    {\n"
      "      \"instance_name\": \"Team\",\n"
      "      \"email\": \"u@x\",\n"
      "      \"cypher_url\": \"https://a.example\",\n"
      "      \"namespace\": \"ns\",\n"
      "      \"api_key\": \"key\",\n"
      "      \"watch_folders\": [\n"
      "        \"/w1\",\n"
      "        \"/w2\"\n"
      "      ],\n"
      "      \"libraries\": {\n"
      "        \"/w1\": \"one\"\n"
      "      },\n"
      "      \"extractor\": \"gemma\",\n"
      "      \"gemini_api_key\": \"gk\",\n"
      "      \"llm_model\": \"m\"\n"
      "    },\n"
      "    {\n"
      "      \"cypher_url\": \"https://b.example\",\n"
      "      \"namespace\": \"nb\"\n"
      "    }\n"
      "  ],\n"
      "  \"watch_folder\": \"/w\",\n"
      "  \"watch_folders\": [\n"
      "    \"/w\",\n"
      "    \"/v\"\n"
      "  ],\n"
      "  \"manifest\": \"/m.json\",\n"
      "  \"cypher_url\": \"https://top.example\",\n"
      "  \"namespace\": \"top\",\n"
      "  \"api_key\": \"tk\",\n"
      "  \"email\": \"t@x\",\n"
      "  \"instance_name\": \"Top\",\n";
  // Here libraries and the two workflows follow library directly, ahead of the extractor settings.
  EXPECT_EQ(EncodeConfigAsCollector(fullRecord()), accounts +
                                                       "  \"library\": \"lib\",\n"
                                                       "  \"libraries\": {\n"
                                                       "    \"/w\": \"wlib\"\n"
                                                       "  },\n"
                                                       "  \"ingest_workflow\": \"in\",\n"
                                                       "  \"removed_workflow\": \"out\",\n"
                                                       "  \"extractor\": \"claude\",\n"
                                                       "  \"claude_bin\": \"/bin/claude\",\n"
                                                       "  \"gemini_api_key\": \"g\",\n"
                                                       "  \"llm_model\": \"model\",\n"
                                                       "  \"card_ingest_workflow\": \"card\",\n"
                                                       "  \"poll_interval_sec\": 9,\n"
                                                       "  \"max_removed_ratio\": 0.25,\n"
                                                       "  \"extract_workers\": 3,\n"
                                                       "  \"ocr_languages\": \"chi_tra+jpn\",\n"
                                                       "  \"ocr_max_pages\": 20\n"
                                                       "}");
  // The same keys and values as above, but the extractor settings come before libraries and the
  // workflows.
  EXPECT_EQ(EncodeConfigAsTray(fullRecord()), accounts +
                                                  "  \"library\": \"lib\",\n"
                                                  "  \"extractor\": \"claude\",\n"
                                                  "  \"claude_bin\": \"/bin/claude\",\n"
                                                  "  \"gemini_api_key\": \"g\",\n"
                                                  "  \"llm_model\": \"model\",\n"
                                                  "  \"card_ingest_workflow\": \"card\",\n"
                                                  "  \"libraries\": {\n"
                                                  "    \"/w\": \"wlib\"\n"
                                                  "  },\n"
                                                  "  \"ingest_workflow\": \"in\",\n"
                                                  "  \"removed_workflow\": \"out\",\n"
                                                  "  \"poll_interval_sec\": 9,\n"
                                                  "  \"max_removed_ratio\": 0.25,\n"
                                                  "  \"extract_workers\": 3,\n"
                                                  "  \"ocr_languages\": \"chi_tra+jpn\",\n"
                                                  "  \"ocr_max_pages\": 20\n"
                                                  "}");
  // What each leaves out of a record with nothing set.
  EXPECT_EQ(EncodeConfigAsCollector(ConfigRecord()),
            "{\n  \"manifest\": \"\",\n  \"library\": \"\",\n  \"ingest_workflow\": \"\",\n"
            "  \"removed_workflow\": \"\",\n  \"poll_interval_sec\": 0,\n  \"max_removed_ratio\": 0\n}");
  // The tray writes only manifest when nothing is set, while the collector also keeps library,
  // both workflows, the poll interval and the ratio at their empty or zero values.
  EXPECT_EQ(EncodeConfigAsTray(ConfigRecord()), "{\n  \"manifest\": \"\"\n}");
}

TEST(ConfigFile, LegacyAccountAndInheritance) {
  ConfigRecord c;
  c.CypherURL = "   ";
  // The order of the three calls matters. The refused lenient call leaves the record without an
  // account, so the strict call can add one from the same blank address, and that account is what
  // makes the last call return false.
  EXPECT_FALSE(AddLegacyAccount(c, ConfigDecoding::Lenient)) << "a blank address is no account to the tray";
  EXPECT_TRUE(AddLegacyAccount(c, ConfigDecoding::Strict));
  EXPECT_FALSE(AddLegacyAccount(c, ConfigDecoding::Strict)) << "only while there is no account";

  ConfigRecord legacy;
  legacy.CypherURL = "https://h";
  legacy.Namespace = "n";
  legacy.WatchFolder = "/a";
  legacy.WatchFolders = {"/b", "/a", ""};
  legacy.Libraries = {{"/a", "x"}};
  legacy.Extractor = "gemma";
  ASSERT_TRUE(AddLegacyAccount(legacy, ConfigDecoding::Lenient));
  const AccountConfig& a = legacy.Accounts[0];
  // The single folder goes first, then the list, without blanks and repeats: "/a" plus {"/b",
  // "/a", ""} gives {"/a", "/b"}.
  EXPECT_EQ(a.WatchFolders, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(a.Libraries, legacy.Libraries);
  EXPECT_EQ(a.Extractor, "") << "the engine comes by inheritance, not with the layout";
  // The result tells whether any account was changed, so a second call on the same record returns
  // false.
  EXPECT_TRUE(InheritEngineSettings(legacy));
  EXPECT_EQ(legacy.Accounts[0].Extractor, "gemma");
  EXPECT_FALSE(InheritEngineSettings(legacy)) << "nothing left to fill";
}

// The one rule both programs and the account loop use for an account's
// engine settings.
TEST(ConfigFile, AnAccountTakesTheTopSettingOnlyForABlankOwn) {
  // Blank means empty or only whitespace. A blank own value gives way to the top one even when
  // that is empty, so "  " with "" yields "" and not the two spaces.
  struct {
    const char* own;
    const char* top;
    const char* want;
  } cases[] = {{"claude", "gemma", "claude"},
               {"", "gemma", "gemma"},
               {" \t", "gemma", "gemma"},
               {"", "", ""},
               {"  ", "", ""},
               {"claude", "", "claude"}};
  for (const auto& c : cases) EXPECT_EQ(InheritedSetting(c.own, c.top), c.want) << c.own << "|" << c.top;

  // A blank top-level value is not written into the account.
  ConfigRecord r;
  r.Accounts = {AccountConfig{.Extractor = "  "}};
  r.LLMModel = " ";
  // Nothing usable stands at the top level, so the account is left exactly as it was, including
  // its two spaces, and no change is reported.
  EXPECT_FALSE(InheritEngineSettings(r));
  EXPECT_EQ(r.Accounts[0].Extractor, "  ");
  EXPECT_EQ(r.Accounts[0].LLMModel, "");
}

// A folder whose name is not valid UTF-8, or a path with no last component, gives an empty slug
// and not a made-up one.
TEST(ConfigFile, LibrarySlugOfBytesThatAreNoName) {
  EXPECT_EQ(LibrarySlug("/x/\xff\xfe"), "");
  EXPECT_EQ(LibrarySlug("/"), "");
  // The backslash is replaced like another unsuitable character. Were it taken for a separator,
  // the result would be "b".
  EXPECT_EQ(LibrarySlugOfName("a\\b"), "a_b") << "the core knows no separators";
}

// Fills the nested parts as well as the plain fields, because a member missed by the writer or the
// reader would come back at its default and break the comparison.
TEST(StatusFile, WhatTheCollectorWritesReadsBackWhole) {
  SyncStatus s{.LastSync = "2026-07-29T22:47:05+08:00",
               .ExtractedOK = 4,
               .ExtractFailed = 1,
               .Failures = {{"a.pdf", "壞檔", "2026-07-29T23:00:00+08:00"}},
               .ExtractorOK = true,
               .ExtractorError = "",
               .CloudVersion = "2026-07-28",
               .CloudCheckOK = true};
  s.AccountDetails["h:1"] = {.LastSync = "t",
                             .CloudVersion = "v",
                             .CloudCheckOK = true,
                             .ExtractedOK = 2,
                             .ExtractFailed = 1,
                             .Unreachable = 3,
                             .RetryAt = "r"};
  // Progress is optional. The blank status in the loop below covers the case where it is absent,
  // and that must read back as absent.
  s.Progress = PassProgress{.Started = "s",
                            .Updated = "u",
                            .Todo = 9,
                            .Done = 2,
                            .Failed = 1,
                            .Current = {"b.md"},
                            .EstimatedEnd = "e"};
  s.HeldRemovals = {{.Account = "h:1", .Root = "/d", .RemovedCount = 5, .ManifestCount = 10}};
  s.Untrusted = {{.Account = "h:1", .Root = "/s", .File = ".claude/settings.json"}};
  for (const SyncStatus& status : {s, SyncStatus()}) {
    auto back = DecodeSyncStatus(EncodeSyncStatus(status));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, status) << EncodeSyncStatus(status);
  }
}

// The tray shows whatever it can of a damaged file; the collector reads it
// the same way.
TEST(StatusFile, DamagedEntriesEmptyOnlyThemselves) {
  // Wrong types are spread over each level: plain fields, list entries, map values and the nested
  // progress object. The decoder has to return a status all the same.
  auto s = DecodeSyncStatus(R"({"extracted_ok": "many", "extract_failed": 2, "cloud_check_ok": 1,
    "failures": [7, {"path": "a.pdf", "error": 5}],
    "account_details": {"h:1": [], "h:2": {"cloud_check_ok": true}},
    "held_removals": [7, {"root": "/d", "removed_count": "5"}],
    "progress": {"todo": 3, "current": ["a", 1]}})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ExtractedOK, 0);
  EXPECT_EQ(s->ExtractFailed, 2);
  // The number 1 is not taken for true.
  EXPECT_FALSE(s->CloudCheckOK);
  // The entry 7 stays as a blank failure, and the second entry keeps its path while losing only
  // the error of the wrong type.
  EXPECT_EQ(s->Failures, (std::vector<ExtractFail>{{}, {.Path = "a.pdf"}}));
  // Checked before the lookups below, because operator[] on a map adds a missing key with a
  // default value and would hide that an entry had been lost.
  EXPECT_EQ(s->AccountDetails.size(), 2u);
  EXPECT_EQ(s->AccountDetails["h:1"], AccountSyncStatus());
  EXPECT_TRUE(s->AccountDetails["h:2"].CloudCheckOK);
  // Here the entry 7 is dropped instead of kept blank, unlike in the failures. The count written
  // as "5" in quotes falls back to zero.
  EXPECT_EQ(s->HeldRemovals, (std::vector<HeldRemoval>{{.Root = "/d"}}));
  ASSERT_TRUE(s->Progress);
  EXPECT_EQ(s->Progress->Todo, 3);
  // The number in this list is dropped too, whereas a wrong entry in the configuration's
  // watch_folders stays as an empty string.
  EXPECT_EQ(s->Progress->Current, std::vector<std::string>{"a"});
  // Tolerance ends at the outermost level: text that is not a JSON object, null and the empty text
  // included, gives no status at all.
  for (const char* text : {"{not json", "[]", "null", ""}) EXPECT_FALSE(DecodeSyncStatus(text)) << text;
}

TEST(PassReportLine, TheDaemonsReportReadsBackWhole) {
  // Gives one result with each field set and two that leave most of them blank, so optional fields
  // are tested both present and absent.
  PassReport full{.At = "2026-07-29T22:47:05+08:00",
                  .Folders = {"/a", "/b"},
                  .Results = {{.Account = "h:1",
                               .Root = "/a",
                               .Type = "card",
                               .Path = "x.md",
                               .Status = Outcome::Failed,
                               .HTTPStatus = 502,
                               .Error = "bad gateway",
                               .RetryAt = "2026-07-29T23:00:00+08:00"},
                              {.Type = "doc", .Path = "y.md", .Status = Outcome::Ingested},
                              {.Type = "warning", .Status = Outcome::Skipped}}};
  // The second report has only its time, so empty lists must survive the round trip as well.
  for (const PassReport& report : {full, PassReport{.At = "t"}}) {
    auto back = DecodePassReport(EncodePassReport(report));
    ASSERT_TRUE(back) << EncodePassReport(report);
    EXPECT_EQ(*back, report);
  }
  // An empty folder list is written as null but an empty result list as [], so a reader has to
  // accept both forms.
  EXPECT_EQ(EncodePassReport(PassReport{.At = "t"}),
            "{\n  \"at\": \"t\",\n  \"folders\": null,\n  \"results\": []\n}");
  // Every outcome reads back as itself.
  for (Outcome o : {Outcome::None, Outcome::Planned, Outcome::Ingested, Outcome::Removed, Outcome::Skipped,
                    Outcome::Failed})
    EXPECT_EQ(OutcomeFromName(OutcomeName(o)), o) << OutcomeName(o);
}

// Where the supervisor stops counting reports: the stream is out of step.
TEST(PassReportLine, OnlyAWrongShapeIsRefused) {
  // Only at and results can make a report fail, and only when they are neither null nor of the
  // right type. A wrong folders value or a wrong entry inside results is read around, and a bare
  // null counts as a blank report, unlike in the status file.
  struct Case {
    const char* Text;
    bool Ok;
  } cases[] = {
      {"null", true},
      {R"({"at": null, "results": null})", true},
      {R"({"at": "t", "folders": 5, "results": [7, {"path": 1, "http_status": "x"}]})", true},
      {R"({"at": 5})", false},
      {R"({"results": {}})", false},
      {"[]", false},
      {"{", false},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodePassReport(c.Text).has_value(), c.Ok) << c.Text;
  auto lenient =
      DecodePassReport(R"({"at": "t", "folders": ["/a", 1], "results": [7, {"path": 1, "status": "ok"}]})");
  ASSERT_TRUE(lenient);
  // The number is dropped and the valid folder stays.
  EXPECT_EQ(lenient->Folders, std::vector<std::string>{"/a"});
  // The entry 7 vanishes, while the object survives as a blank result: its path has the wrong type
  // and "ok" is not among the outcome names.
  EXPECT_EQ(lenient->Results, std::vector<DirectResult>{{.Status = Outcome::None}})
      << "a status the reader does not know is no outcome";
}

}  // namespace
}  // namespace collector
