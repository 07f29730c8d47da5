/*
 * Checks how the tray sums up its condition: which icon it shows, which trouble lines explain it,
 * and what the tooltip and the extra menu rows say. The tests start from a configuration, a
 * supervisor state and a sync status that are all well, then spoil one or more parts and look at
 * the outcome. Several feed the same values to the icon, the lines and the menu, since these must
 * agree. Decoding of held removals and progress from the status JSON is covered too.
 */
#include <gtest/gtest.h>

#include "collector/cmd/ostrel-tray/menu_model.hpp"
#include "collector/cmd/ostrel-tray/tray_state.hpp"

namespace tray {
namespace {

// Keeps the extractor at the top level, unlike signedIn further down, where it sits inside the
// account.
TrayConfig oneAccount() {
  TrayConfig cfg;
  cfg.Extractor = "gemma";
  cfg.Accounts.resize(1);
  cfg.Accounts[0].InstanceName = "工作庫";
  cfg.Accounts[0].CypherURL = "http://127.0.0.1:8080";
  cfg.Accounts[0].WatchFolders = {"/home/u/docs"};
  return cfg;
}

TraySyncStatus healthy() {
  TraySyncStatus s;
  s.Present = true;
  s.ExtractorOK = true;
  s.CloudCheckOK = true;
  // The key must equal host and port of the address in oneAccount; otherwise the entry would not
  // belong to that account and a test that spoils it would prove nothing.
  s.AccountDetails["127.0.0.1:8080"] = {.CloudVersion = "2026-07-29", .CloudCheckOK = true};
  return s;
}

supervisor::SupervisorStatus watching() {
  supervisor::SupervisorStatus st;
  st.State = supervisor::ChildState::Watching;
  st.Rounds = 1;
  return st;
}

TEST(TrayState, IconFollowsTheWorstNews) {
  const TrayConfig cfg = oneAccount();
  struct Case {
    const char* What;
    // Changes the healthy starting values in place, so a row names just what differs from "all
    // well".
    std::function<void(supervisor::SupervisorStatus&, TraySyncStatus&, TrayFacts&)> Set;
    TrayIcon Want;
  } cases[] = {
      {"all well", [](auto&, auto&, auto&) {}, TrayIcon::Synced},
      {"never started", [](auto& st, auto&, auto&) { st.State = supervisor::ChildState::None; },
       TrayIcon::Stopped},
      {"stopped", [](auto& st, auto&, auto&) { st.State = supervisor::ChildState::Stopped; },
       TrayIcon::Stopped},
      {"first pass", [](auto& st, auto&, auto&) { st.State = supervisor::ChildState::Starting; },
       TrayIcon::Syncing},
      {"progress",
       [](auto&, auto& s, auto&) { s.Progress = collector::PassProgress{.Todo = 340, .Done = 12}; },
       TrayIcon::Syncing},
      {"no progress: the pass ended", [](auto&, auto& s, auto&) { s.Progress.reset(); }, TrayIcon::Synced},
      {"sync-now", [](auto&, auto&, auto& f) { f.SyncRequested = true; }, TrayIcon::Syncing},
      {"knowledge base down",
       [](auto&, auto& s, auto&) { s.AccountDetails["127.0.0.1:8080"].CloudCheckOK = false; },
       TrayIcon::Offline},
      {"failures", [](auto&, auto& s, auto&) { s.ExtractFailed = 2; }, TrayIcon::Attention},
      {"engine not ready",
       [](auto&, auto& s, auto&) {
         // The flag and the message are set together because the message is what explains the
         // missing engine.
         s.ExtractorOK = false;
         s.ExtractorError = "金鑰是空的";
       },
       TrayIcon::Attention},
      {"held removals",
       [](auto&, auto& s, auto&) {
         // Reads as account, folder, files gone and files known, here 5 of 10.
         s.HeldRemovals.push_back({"127.0.0.1:8080", "/home/u/docs", 5, 10});
       },
       TrayIcon::Attention},
      {"child ended", [](auto& st, auto&, auto&) { st.State = supervisor::ChildState::Error; },
       TrayIcon::Attention},
      {"keeps failing, restarting",
       [](auto& st, auto&, auto&) {
         // Starting alone shows the syncing icon, as in "first pass". Failed runs behind it turn
         // the same state into a call for attention, so the icon does not look busy during endless
         // restarts.
         st.State = supervisor::ChildState::Starting;
         st.FailedRuns = 3;
       },
       TrayIcon::Attention},
      {"paused wins",
       [](auto& st, auto& s, auto& f) {
         // Stopped and failures would each give another icon by themselves, so this row proves
         // that pause is judged before both.
         st.State = supervisor::ChildState::Stopped;
         s.ExtractFailed = 1;
         f.Paused = true;
       },
       TrayIcon::Paused},
      {"no status file yet is not offline", [](auto&, auto& s, auto&) { s = TraySyncStatus(); },
       TrayIcon::Synced},
  };
  for (const Case& c : cases) {
    // Fresh values for each row keep one row's changes out of the next.
    supervisor::SupervisorStatus st = watching();
    TraySyncStatus sync = healthy();
    TrayFacts facts;
    c.Set(st, sync, facts);
    // Names are compared instead of enum values so that a failed check prints readable text.
    EXPECT_EQ(TrayIconName(ChooseTrayIcon(cfg, st, sync, facts)), TrayIconName(c.Want)) << c.What;
  }
}

TEST(TrayState, OfflineWithoutPerAccountDetailsUsesTheTopLevelCheck) {
  TrayConfig cfg = oneAccount();
  TraySyncStatus sync;
  sync.Present = true;
  // There are no per-account details here, so the top-level result is applied to the configured
  // account and reported under its host.
  sync.CloudCheckOK = false;
  EXPECT_EQ(UnreachableHosts(cfg, sync), std::vector<std::string>{"127.0.0.1:8080"});
  cfg.Accounts.clear();
  EXPECT_TRUE(UnreachableHosts(cfg, sync).empty()) << "no account: nothing to reach";
}

TEST(TrayState, TroubleLinesExplainAndGoAwayWhenFixed) {
  const TrayConfig cfg = oneAccount();
  supervisor::SupervisorStatus st = watching();
  TraySyncStatus sync = healthy();
  EXPECT_TRUE(TroubleLines(cfg, st, sync, {}).empty());

  st.State = supervisor::ChildState::Error;
  st.FailedRuns = 2;
  st.LastError = "exit status 2";
  // This text is preferred to LastError, which appears in none of the lines. Its "collector
  // direct: " prefix is dropped to leave the cause.
  st.LastFailure = "collector direct: config 缺必填欄位：manifest";
  sync.AccountDetails["127.0.0.1:8080"].CloudCheckOK = false;
  // The trailing slash is deliberate: the line must still name the folder "docs" and not an empty
  // last part.
  sync.HeldRemovals.push_back({"127.0.0.1:8080", "/home/u/docs/", 5, 10});
  sync.Untrusted.push_back({"127.0.0.1:8080", "/home/u/shared", ".claude/settings.json"});
  // The comparison also fixes the order: pause, then the sync program, the connection, held
  // removals and unapproved settings.
  EXPECT_EQ(
      TroubleLines(cfg, st, sync, {.Paused = true}),
      (std::vector<std::string>{
          "同步已暫停——資料夾的變動會在繼續後補上", "⚠ 同步程式無法啟動：config 缺必填欄位：manifest",
          "⚠ 連不上知識庫（127.0.0.1:8080）——恢復後會自動補送", "⚠ 「docs」有 5/10 個檔案不見了，先不下架",
          "⚠ 「shared」的 Claude 設定有未核可的變動（.claude/settings.json），Claude 萃取暫停"}));

  // The next good pass and report clear every line.
  st = watching();
  sync = healthy();
  EXPECT_TRUE(TroubleLines(cfg, st, sync, {}).empty());

  // A refusal's row stays narrow, whatever the collector wrote.
  st.FailedRuns = 1;
  st.LastFailure = std::string(300, 'x');
  auto lines = TroubleLines(cfg, st, {}, {});
  ASSERT_EQ(lines.size(), 1u);
  // Of the 300 characters 36 remain, and the ellipsis marks the cut.
  EXPECT_EQ(lines[0], "⚠ 同步程式無法啟動：" + std::string(36, 'x') + "…");
  // Without its prefix the first line has 30 characters and fits. The ellipsis appears because a
  // second line was left out, not because of the length.
  st.LastFailure = "collector direct: 已有另一個 collector direct 在同步這份設定\n第二行";
  EXPECT_EQ(TroubleLines(cfg, st, {}, {})[0],
            "⚠ 同步程式無法啟動：已有另一個 collector direct 在同步這份設定…");
}

// The configuration sign-in writes: the extractor sits inside the account
// and the top level has none. The failures status.json lists are trouble
// all the same.
TrayConfig signedIn() {
  TrayConfig cfg;
  cfg.Accounts.resize(1);
  cfg.Accounts[0].InstanceName = "工作庫";
  cfg.Accounts[0].CypherURL = "http://127.0.0.1:8080";
  cfg.Accounts[0].Namespace = "ns";
  cfg.Accounts[0].Extractor = "gemma";
  cfg.Accounts[0].WatchFolders = {"/home/u/docs"};
  return cfg;
}

TEST(TrayState, SignInConfigurationShowsFailuresAndMissingFolders) {
  TrayConfig cfg = signedIn();
  EXPECT_EQ(EffectiveExtractor(cfg), "gemma");
  supervisor::SupervisorStatus st = watching();
  TraySyncStatus sync = healthy();
  // The reported total is 3, but just two entries concern documents; the other two report a
  // missing folder. The menu therefore shows 2, and the repeated folder message becomes a single
  // trouble line.
  sync.ExtractFailed = 3;
  sync.Failures = {{"a.docx", "docx 讀不出來"},
                   {"sub/b.docx", "docx 讀不出來"},
                   {"", "找不到資料夾：/home/u/gone"},
                   {"/home/u/gone", "找不到資料夾：/home/u/gone"}};
  EXPECT_EQ(TrayIconName(ChooseTrayIcon(cfg, st, sync, {})), "attention");
  EXPECT_EQ(FailedDocumentCount(sync), 2);
  EXPECT_EQ(TroubleLines(cfg, st, sync, {}), std::vector<std::string>{"⚠ 找不到資料夾：/home/u/gone"});
  std::string menu =
      MenuText(BuildMenuItems(cfg, sync, {"狀態：看守中", false}, {"立刻同步", true}, "v", nullptr));
  EXPECT_NE(menu.find("[x] ⚠ 萃取失敗 2 檔\n"), std::string::npos) << menu;

  // The status line speaks for the account's extractor.
  sync = healthy();
  sync.ExtractorOK = false;
  sync.ExtractorError = "金鑰是空的——請在設定裡輸入 Gemini API Key";
  // EffectiveExtractor supplies the account's extractor. Passing the empty top-level field instead
  // would hide the engine error from the status line.
  EXPECT_EQ(BuildStatusLabel(EffectiveExtractor(cfg), st, sync), "⚠ 萃取引擎未就緒：" + sync.ExtractorError);
  EXPECT_EQ(TrayIconName(ChooseTrayIcon(cfg, st, sync, {})), "attention");

  // Signed in with no folder yet: not the green check.
  cfg.Accounts[0].WatchFolders.clear();
  sync = healthy();
  EXPECT_EQ(TrayIconName(ChooseTrayIcon(cfg, st, sync, {})), "attention");
  EXPECT_EQ(TroubleLines(cfg, st, sync, {}),
            std::vector<std::string>{"⚠ 還沒有要同步的資料夾——用「＋ 新增知識資料夾…」選一個"});

  // A broken config.json outranks everything, pause included.
  cfg = signedIn();
  // Pause and a child that never started are added on purpose: either could choose another icon,
  // and neither may hide an unreadable configuration.
  cfg.BrokenRow = "⚠ 設定檔第 14 行第 28 欄有錯…";
  st.State = supervisor::ChildState::None;
  EXPECT_EQ(TrayIconName(ChooseTrayIcon(cfg, st, healthy(), {.Paused = true})), "attention");
}

TEST(TrayState, RefusalIsNotCalledTemporary) {
  supervisor::SupervisorStatus st;
  st.State = supervisor::ChildState::Error;
  TraySyncStatus sync;
  EXPECT_EQ(BuildStatusLabel("", st, sync), "暫時出錯，正在自動重試") << "a run that ended after passes";
  // Failed runs together with a failure text change the wording from a temporary error to a
  // program that cannot start. The wording must hold through the next Starting state, or the line
  // would flicker with each retry.
  st.FailedRuns = 2;
  st.LastFailure = "collector direct: 已有另一個 collector direct 在同步這份設定";
  EXPECT_EQ(BuildStatusLabel("", st, sync), "同步程式無法啟動");
  st.State = supervisor::ChildState::Starting;  // the next try
  EXPECT_EQ(BuildStatusLabel("", st, sync), "同步程式無法啟動");
}

TEST(TrayState, FailedDocumentRowsCarryTheirActions) {
  TrayConfig cfg = signedIn();
  TraySyncStatus sync = healthy();
  // Seven documents, d/0 to d/6, exceed the five rows the menu gives them. Rows 0 to 4 appear, 5
  // must not, and a closing row points to the main window.
  for (int i = 0; i < 7; ++i) sync.Failures.push_back({"d/" + std::to_string(i) + ".docx", "壞了"});
  sync.ExtractFailed = 7;
  MenuExtras extras;
  // The folder is known for this document alone. Opening and ignoring need it and are disabled for
  // 1.docx, while a retry stays possible without it.
  extras.FailedIn["d/0.docx"] = "/home/u/docs";
  auto items = BuildMenuItems(cfg, sync, {"狀態：看守中", false}, {"立刻同步", true}, "v", &extras);
  std::string text = MenuText(items);
  EXPECT_NE(text.find("[x] ⚠ 萃取失敗 7 檔\n"
                      "[x]     0.docx\n"
                      "    [x] 打開\n"
                      "    [x] 立刻重試\n"
                      "    [x] 不再同步這個檔案\n"
                      "[x]     1.docx\n"
                      "    [ ] 打開\n"
                      "    [x] 立刻重試\n"
                      "    [ ] 不再同步這個檔案\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[x]     4.docx\n"), std::string::npos);
  EXPECT_EQ(text.find("5.docx"), std::string::npos) << "five rows, then the window";
  EXPECT_NE(text.find("[x]     …其他的在主視窗\n"), std::string::npos);
  for (const MenuItem& m : items) {
    if (m.Label != "    0.docx") continue;
    // Index 2 is the third entry, after open and retry. Folder and relative path are carried
    // separately, the same pair IgnoreDocument takes.
    EXPECT_EQ(m.Submenu[2].Action, MenuAction::IgnoreDocument);
    EXPECT_EQ(m.Submenu[2].Folder, "/home/u/docs");
    EXPECT_EQ(m.Submenu[2].Path, "d/0.docx");
  }
}

TEST(TrayState, TooltipShowsProgressWhileAPassRuns) {
  TraySyncStatus sync;
  EXPECT_EQ(TrayTooltip("狀態：看守中 · 上次同步 09:05", sync, {}),
            "Ostrel RAG\n狀態：看守中 · 上次同步 09:05");
  // A pass that has started without any counts yet shows plain text instead of "0/0".
  sync.Progress = collector::PassProgress{};
  EXPECT_EQ(ProgressText(sync), "同步中…");
  sync.Progress = collector::PassProgress{.Todo = 340, .Done = 12};
  EXPECT_EQ(ProgressText(sync), "同步中 12/340…");
  // Progress takes the place of the status text after the "狀態：" label, and trouble lines follow on
  // rows of their own.
  EXPECT_EQ(TrayTooltip("狀態：看守中", sync, {"⚠ 連不上知識庫（h）——恢復後會自動補送"}),
            "Ostrel RAG\n狀態：同步中 12/340…\n⚠ 連不上知識庫（h）——恢復後會自動補送");
}

// Turns the address used for syncing into the page a browser should open: the "executor." prefix
// becomes "app.", the port stays and the path is reduced to a slash. Text that is no web address
// gives an empty string.
TEST(TrayState, KnowledgeBasePage) {
  EXPECT_EQ(KnowledgeBasePageURL("https://executor.kb.example/"), "https://app.kb.example/");
  EXPECT_EQ(KnowledgeBasePageURL(" http://127.0.0.1:8080 "), "http://127.0.0.1:8080/");
  EXPECT_EQ(KnowledgeBasePageURL("https://kb.example:8443/x"), "https://kb.example:8443/");
  EXPECT_EQ(KnowledgeBasePageURL("not a url"), "");
  EXPECT_EQ(KnowledgeBasePageURL("smb://kb.example/share"), "") << "only web pages are opened";
}

TEST(TrayState, DecodesHeldRemovalsAndProgress) {
  // The stray 7 is not an object and is skipped without losing the valid entry before it.
  TraySyncStatus s = DecodeTraySyncStatus(R"({"extracted_ok": 1,
    "held_removals": [{"account": "h:1", "root": "/d", "removed_count": 5, "manifest_count": 10}, 7],
    "progress": {"started": "2026-07-29T22:47:05+08:00", "todo": 340, "done": 12, "failed": 1, "current": ["a.pdf"]}})");
  EXPECT_TRUE(s.Present);
  ASSERT_EQ(s.HeldRemovals.size(), 1u);
  EXPECT_EQ(s.HeldRemovals[0].Root, "/d");
  EXPECT_EQ(s.HeldRemovals[0].RemovedCount, 5);
  EXPECT_EQ(s.HeldRemovals[0].ManifestCount, 10);
  EXPECT_TRUE(s.Progress.has_value());
  EXPECT_EQ(s.Progress->Done, 12);
  EXPECT_EQ(s.Progress->Todo, 340);
  // A missing "progress" key leaves the optional empty, which is how the end of a pass is
  // recognised. JSON that is not an object does not count as a present status.
  EXPECT_FALSE(DecodeTraySyncStatus("{}").Progress.has_value());
  EXPECT_FALSE(DecodeTraySyncStatus("[]").Present);
}

TEST(TrayState, MenuExtrasSitBesideTheFixedRows) {
  TrayConfig cfg = oneAccount();
  TraySyncStatus sync = healthy();
  // Each field brings or alters rows: Paused turns the pause entry into "繼續同步", HeldRemovals adds
  // the release row, Untrusted adds one row per folder, and Autostart false prints "(off)".
  // Designated initializers must keep the order in which MenuExtras declares its members.
  MenuExtras extras{
      .Paused = true,
      .Trouble = {"同步已暫停——資料夾的變動會在繼續後補上", "⚠ 「docs」有 5/10 個檔案不見了，先不下架"},
      .HeldRemovals = true,
      .Untrusted = {{"h:1", "/home/u/shared", ".claude/settings.json"}},
      .Autostart = false};
  std::string text =
      MenuText(BuildMenuItems(cfg, sync, {"狀態：尚未開始", false}, {"立刻同步", true}, "v0.15.0", &extras));
  EXPECT_EQ(text,
            "[ ] ◉ 工作庫 · Gemini\n"
            "[x]   📁 docs\n"
            "    [x] 刪除這個知識庫\n"
            "[x]   ＋ 新增知識資料夾…\n"
            "[x]   打開知識庫網頁\n"
            "---\n"
            "[ ] 狀態：尚未開始\n"
            "[ ] 同步已暫停——資料夾的變動會在繼續後補上\n"
            "[ ] ⚠ 「docs」有 5/10 個檔案不見了，先不下架\n"
            "[x]   放行這次下架（確認資料夾沒問題再按）\n"
            "[x]   信任「shared」目前的 Claude 設定…\n"
            "---\n"
            "[x] 立刻同步\n"
            "[x] 繼續同步\n"
            "[x] 全部重新送出\n"
            "[x] ＋ 新增帳號…\n"
            "[x] 打開紀錄檔\n"
            "[x] 顯示主視窗\n"
            "[x] (off) 登入時自動啟動\n"
            "---\n"
            "[ ] 版本 v0.15.0\n"
            "[x] 結束 Ostrel RAG\n");
}

}  // namespace
}  // namespace tray
