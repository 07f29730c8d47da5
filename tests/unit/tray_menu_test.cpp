/*
 * Checks the text the tray shows: the menu built from configuration and sync status, the status
 * line, the cloud version warning and the list of failures. Most menu cases compare the rendered
 * text of BuildMenuItems, while a few index into the items to check actions and roles. The status
 * line prints local time, so its test runs in a fixture that pins the time zone. Decoding of the
 * status JSON is checked last, with wrong types and broken input.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "collector/cmd/ostrel-tray/menu_model.hpp"

namespace tray {
namespace {

const LastingItem kStatus{"狀態：看守中", false};
const LastingItem kSyncNow{"立刻同步", true};

// Holds the status row, the sync row and the version constant, so a test varies just the
// configuration and the sync status.
std::string menuOf(const TrayConfig& cfg, const TraySyncStatus& sync) {
  return MenuText(BuildMenuItems(cfg, sync, kStatus, kSyncNow, "v0.15.0"));
}

// The rows below the status block, shared by the full-text comparisons. "[x]" marks a row that can
// be clicked and "[ ]" one that cannot.
const char* kTail =
    "---\n"
    "[x] 立刻同步\n"
    "[x] ＋ 新增帳號…\n"
    "---\n"
    "[ ] 版本 v0.15.0\n"
    "[x] 結束 Ostrel RAG\n";

TEST(TrayMenu, NoAccount) {
  TrayConfig cfg;
  EXPECT_EQ(menuOf(cfg, {}), std::string("[ ] 未連線到任何知識庫\n---\n[ ] 狀態：看守中\n") + kTail);
}

TEST(TrayMenu, AccountsWithFoldersAndWarnings) {
  TrayConfig cfg;
  // The top-level extractor serves accounts that name none: the first account reads "Gemini" from
  // here, while the second has its own and reads "Claude".
  cfg.Extractor = "gemma";
  cfg.Accounts.resize(2);
  cfg.Accounts[0].InstanceName = "工作庫";
  cfg.Accounts[0].CypherURL = "https://a.example:8443";
  cfg.Accounts[0].WatchFolders = {"/home/u/Reports", "/home/u/My Notes/"};
  cfg.Accounts[1].CypherURL = "https://b.example";
  cfg.Accounts[1].Extractor = "claude";

  TraySyncStatus sync;
  sync.ExtractFailed = 2;
  sync.AccountDetails["a.example:8443"] = {.CloudVersion = "2026-07-27+abc", .CloudCheckOK = true};
  sync.AccountDetails["b.example"] = {.CloudVersion = "2026-07-28", .CloudCheckOK = true};
  // Top-level version is ignored while per-account details exist.
  sync.CloudVersion = "";
  sync.CloudCheckOK = true;

  EXPECT_EQ(menuOf(cfg, sync), std::string("[ ] ◉ 工作庫 · Gemini\n"
                                           "[x]   ⚠ 知識庫需要更新（點我）\n"
                                           "[x]   📁 Reports\n"
                                           "    [x] 刪除這個知識庫\n"
                                           "[x]   📁 My Notes\n"
                                           "    [x] 刪除這個知識庫\n"
                                           "[x]   ＋ 新增知識資料夾…\n"
                                           "---\n"
                                           "[ ] ◉ b.example · Claude\n"
                                           "[x]   ＋ 新增知識資料夾…\n"
                                           "---\n"
                                           "[ ] 狀態：看守中\n"
                                           "[x] ⚠ 萃取失敗 2 檔\n") +
                                   kTail);

  auto items = BuildMenuItems(cfg, sync, kStatus, kSyncNow, "v");
  // Submenu rows are nested and do not count here. The top level runs heading 0, warning 1,
  // Reports 2, My Notes 3, add folder 4, separator 5, second heading 6, its add folder 7.
  EXPECT_EQ(items[3].Submenu[0].Action, MenuAction::RemoveFolder);
  EXPECT_EQ(items[3].Submenu[0].Account, 0);
  // The label drops the trailing slash, but the action keeps the folder exactly as configured, so
  // it still equals the entry in WatchFolders.
  EXPECT_EQ(items[3].Submenu[0].Folder, "/home/u/My Notes/");
  EXPECT_EQ(items[7].Action, MenuAction::PickFolder);
  EXPECT_EQ(items[7].Account, 1);
}

TEST(TrayMenu, WarningsFollowTheStatusFileAndVersion) {
  TrayConfig cfg;
  TraySyncStatus sync;
  sync.ExtractFailed = 3;
  sync.ExtractedOK = 5;
  sync.CloudCheckOK = true;
  sync.CloudVersion = "2026-01-01";
  std::string text = menuOf(cfg, sync);
  // The collector counts failures under the extractor each account uses;
  // what it counted shows, whatever the top level says.
  EXPECT_NE(text.find("[x] ⚠ 萃取失敗 3 檔\n"), std::string::npos) << text;
  // The separator in the search text pins the warning as the last row of its block. With no
  // account details, the top-level version and check decide.
  EXPECT_NE(text.find("[x] ⚠ 知識庫需要更新（點我）\n---"), std::string::npos);
  sync.CloudCheckOK = false;
  EXPECT_EQ(menuOf(cfg, sync).find("需要更新"), std::string::npos);
}

TEST(TrayMenu, LastingItemsCarryTheirState) {
  TrayConfig cfg;
  auto items = BuildMenuItems(cfg, {}, {"狀態：尚未連線", false}, {"同步中…", false}, "dev (20260729-1528)");
  EXPECT_NE(MenuText(items).find("[ ] 同步中…\n"), std::string::npos);
  EXPECT_NE(MenuText(items).find("[ ] 版本 dev (20260729-1528)\n"), std::string::npos);
  // Without accounts the rows are notice 0, separator 1, status 2, separator 3, sync 4. The roles
  // let a caller find the two lasting rows without matching their text.
  EXPECT_EQ(items[2].Role, MenuRole::StatusItem);
  EXPECT_EQ(items[4].Role, MenuRole::SyncNowItem);
  // The build stamp is added to "dev" alone; a release version is shown as it is, even when a
  // stamp is given.
  EXPECT_EQ(VersionText("dev", "20260729-1528"), "dev (20260729-1528)");
  EXPECT_EQ(VersionText("dev", ""), "dev");
  EXPECT_EQ(VersionText("v0.15.0", "20260729-1528"), "v0.15.0");
}

// The expectations follow plain string order against "2026-07-28": "2026-07-27+abc" sorts before
// it and is stale, "2026-07-28+old" is longer with the same start and is not. An empty version
// sorts first, so it is stale too, but a failed check silences the warning in both cases.
TEST(TrayMenu, CloudVersionStale) {
  EXPECT_TRUE(TrayCloudVersionStale("2026-07-27+abc", true));
  EXPECT_FALSE(TrayCloudVersionStale("2026-07-28", true));
  EXPECT_FALSE(TrayCloudVersionStale("2026-07-28+old", true));
  EXPECT_TRUE(TrayCloudVersionStale("", true));
  EXPECT_FALSE(TrayCloudVersionStale("2020-01-01", false));
  EXPECT_FALSE(TrayCloudVersionStale("", false));
  EXPECT_TRUE(TrayCloudVersionStale("v0.15.0", true) == ("v0.15.0" < std::string("2026-07-28")));
}

// Pins the zone to Asia/Taipei for tests that print a clock time and puts the previous TZ back
// afterwards. An unset TZ is remembered apart from an empty one, because the C library treats them
// differently.
class LocalTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    had_ = tz != nullptr;
    if (had_) old_ = tz;
    setenv("TZ", "Asia/Taipei", 1);
    // The C library caches the zone, so it must be told to read TZ again after each change.
    tzset();
  }
  void TearDown() override {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  bool had_ = false;
  std::string old_;
};

TEST_F(LocalTime, StatusLabel) {
  supervisor::SupervisorStatus st;
  TraySyncStatus sync;
  using supervisor::ChildState;
  struct Case {
    ChildState State;
    const char* Want;
  } by_state[] = {{ChildState::None, "尚未開始"},
                  {ChildState::Stopped, "尚未開始"},
                  {ChildState::Starting, "啟動中…"},
                  {ChildState::Error, "暫時出錯，正在自動重試"}};
  for (const Case& c : by_state) {
    st.State = c.State;
    EXPECT_EQ(BuildStatusLabel("gemma", st, sync), c.Want) << supervisor::ChildStateName(c.State);
  }

  st.State = ChildState::Watching;
  EXPECT_EQ(BuildStatusLabel("gemma", st, sync), "看守中");
  st.LastRoundAt = std::chrono::sys_seconds(std::chrono::seconds(1785287100));  // 2026-07-29T09:05:00+08:00
  sync.ExtractedOK = 3;
  sync.ExtractorOK = true;
  EXPECT_EQ("狀態：" + BuildStatusLabel("gemma", st, sync), "狀態：看守中 · 上次同步 09:05 · 已萃 3 檔");
  EXPECT_EQ(BuildStatusLabel("", st, sync), "看守中 · 上次同步 09:05") << "no extractor: no count";

  // An extractor error replaces the whole line, sync time included, but just when an extractor is
  // in use: the empty name below still gives the ordinary text.
  sync.ExtractorOK = false;
  sync.ExtractorError = "金鑰是空的——請在設定裡輸入 Gemini API Key";
  EXPECT_EQ(BuildStatusLabel("gemma", st, sync),
            "⚠ 萃取引擎未就緒：金鑰是空的——請在設定裡輸入 Gemini API Key");
  EXPECT_EQ(BuildStatusLabel("", st, sync), "看守中 · 上次同步 09:05");

  sync.ExtractorError.clear();
  EXPECT_EQ(SyncStatusLabel(true, sync), " · 已萃 3 檔") << "not ready without a message still counts";
  sync.ExtractedOK = 0;
  EXPECT_EQ(SyncStatusLabel(true, sync), "");
}

TEST(TraySyncStatus, DecodeIsLenient) {
  // One field of the wrong type must not spoil the rest: "many" leaves the count at 0 and the
  // number 1 leaves the flag false, while their neighbours are still read.
  TraySyncStatus s = DecodeTraySyncStatus(R"({
    "last_sync": "2026-07-29T22:47:05+08:00", "extracted_ok": "many", "extract_failed": 2,
    "failures": [{"path": "a.pdf", "error": "壞檔"}, {"path": "", "error": "資料夾讀不到"}],
    "extractor_ok": true, "cloud_check_ok": 1,
    "account_details": {"h:1": {"cloud_version": "2026-07-27", "cloud_check_ok": true}}, "extra": null})");
  EXPECT_EQ(s.ExtractedOK, 0);
  EXPECT_EQ(s.ExtractFailed, 2);
  EXPECT_TRUE(s.ExtractorOK);
  EXPECT_FALSE(s.CloudCheckOK);
  ASSERT_EQ(s.AccountDetails.count("h:1"), 1u);
  EXPECT_TRUE(s.AccountDetails["h:1"].CloudCheckOK);
  // The heading counts 1 although two failures are listed, because the entry with an empty path
  // stands for no document. Its message is still shown, without a path line.
  EXPECT_EQ(FailureDetailsText(s), "本輪有 1 個檔案沒有成功進知識庫：\n\n• a.pdf\n  壞檔\n\n• 資料夾讀不到");

  TraySyncStatus broken = DecodeTraySyncStatus("{not json");
  EXPECT_EQ(broken.ExtractFailed, 0);
  EXPECT_TRUE(broken.Failures.empty());
  EXPECT_EQ(FailureDetailsText(broken), "本輪有 0 個檔案沒有成功進知識庫：");
}

}  // namespace
}  // namespace tray
