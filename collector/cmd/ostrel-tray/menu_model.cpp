/*
 * Turns the configuration, the collector's status file and the supervisor's state into the tray
 * menu's rows and the texts shown with them. The status file is first decoded into a record, which
 * the label functions and BuildMenuItems then read. No state is kept between calls. BuildMenuItems
 * does not work out the status line itself: the caller passes its label in, usually one from
 * BuildStatusLabel, along with the label of the sync row. Rows carry their action and its data,
 * such as an account index or a folder, so the layer that shows them needs no lookup of its own.
 */
#include "collector/cmd/ostrel-tray/menu_model.hpp"

#include "collector/base/strfmt.hpp"
#include "collector/base/time.hpp"
#include "collector/base/utf8.hpp"
#include "collector/cmd/ostrel-tray/portal.hpp"
#include "collector/cmd/ostrel-tray/tray_state.hpp"
#include "collector/platform/fs.hpp"

namespace tray {

namespace {

MenuItem item(std::string label, bool enabled, MenuAction action = MenuAction::None) {
  MenuItem m;
  m.Label = std::move(label);
  m.Enabled = enabled;
  m.Action = action;
  return m;
}
MenuItem separator() {
  MenuItem m;
  m.Role = MenuRole::Separator;
  return m;
}

// Walks the tree depth first, appending to `out`, and adds four spaces of indent per level, so a
// submenu's rows follow directly below the row that holds them.
void renderText(const std::vector<MenuItem>& items, const std::string& indent, std::string& out) {
  for (const MenuItem& m : items) {
    if (m.Role == MenuRole::Separator) {
      out += indent + "---\n";
      continue;
    }
    std::string mark;
    // An empty Checked means the row is no switch and gets no mark; a switch that is off still
    // prints "(off) ".
    if (m.Checked) mark = *m.Checked ? "(on) " : "(off) ";
    out += indent + (m.Enabled ? "[x] " : "[ ] ") + mark + m.Label + "\n";
    renderText(m.Submenu, indent + "    ", out);
  }
}

}  // namespace

// Present stays false when the text cannot be decoded, which lets a caller tell a missing record
// from one whose fields merely hold their defaults.
TraySyncStatus DecodeTraySyncStatus(const std::string& text) {
  TraySyncStatus s;
  if (auto decoded = collector::DecodeSyncStatus(text)) {
    // Assigns only the base part of `s`, so every field of the collector's record is taken over
    // without listing them here. Present is not part of it and is set separately.
    static_cast<collector::SyncStatus&>(s) = std::move(*decoded);
    s.Present = true;
  }
  return s;
}

TraySyncStatus LoadTraySyncStatus(const TrayConfig& cfg) {
  // A regular file of a sane size only: a FIFO planted there must not
  // freeze the menu.
  auto text = platform::ReadRegularFile(collector::StatusFilePath(cfg.ManifestPath()),
                                        collector::kMaxStatusFileBytes);
  // A file that could not be read gives the same empty record as one that could not be decoded, so
  // callers have a single "nothing known" case.
  return text ? DecodeTraySyncStatus(*text) : TraySyncStatus();
}

// The suffix for the status line, or an empty string when there is nothing to count: no extractor
// set, an extractor that reported an error, or no file extracted yet. A false ExtractorOK without
// an error text does not hide the count.
std::string SyncStatusLabel(bool extractor_set, const TraySyncStatus& sync) {
  if (!extractor_set) return "";
  if (!sync.ExtractorOK && !sync.ExtractorError.empty()) return "";
  if (sync.ExtractedOK <= 0) return "";
  return base::Sprintf(" · 已萃 %d 檔", sync.ExtractedOK);
}

// The first matching case wins, so the order is the priority. A refused start comes before the
// child's state, because the supervisor may be in any state between two attempts and the refusal
// would otherwise be hidden. A state that matches none of the cases falls through to the "not
// started" text.
std::string BuildStatusLabel(const std::string& top_extractor, const supervisor::SupervisorStatus& st,
                             const TraySyncStatus& sync) {
  // Runs that end before their first pass are a refusal (a configuration
  // it will not take, another collector holding the lock), not a hiccup.
  if (st.FailedRuns > 0 && !st.LastFailure.empty()) return "同步程式無法啟動";
  if (st.State == supervisor::ChildState::Error) return "暫時出錯，正在自動重試";
  if (st.State == supervisor::ChildState::Starting) return "啟動中…";
  if (st.State == supervisor::ChildState::Watching) {
    const bool extractor_set = !top_extractor.empty();
    // Both conditions are needed: an empty status record may leave ExtractorOK false with no error
    // text, and that must not be shown as a broken engine.
    if (extractor_set && !sync.ExtractorOK && !sync.ExtractorError.empty()) {
      return "⚠ 萃取引擎未就緒：" + sync.ExtractorError;
    }
    // A default time point means no round has finished, so the label leaves out the time instead
    // of printing the epoch.
    if (st.LastRoundAt != supervisor::TimePoint{}) {
      int64_t unix =
          std::chrono::duration_cast<std::chrono::seconds>(st.LastRoundAt.time_since_epoch()).count();
      return base::Sprintf("看守中 · 上次同步 %s", base::FormatLocalHourMinute(unix)) +
             SyncStatusLabel(extractor_set, sync);
    }
    return "看守中" + SyncStatusLabel(extractor_set, sync);
  }
  return "尚未開始";
}

// Compares the part before '+' as text, which orders zero-padded dates correctly: "2026-07-27+a1"
// is cut to "2026-07-27" and is stale, "2026-07-28" is not. Without a '+', find gives npos and the
// whole string is compared.
bool TrayCloudVersionStale(const std::string& cloud_version, bool cloud_check_ok) {
  if (!cloud_check_ok) return false;
  // The check succeeded but the server named no version, which counts as stale. A failed check
  // above says nothing either way and must not raise the warning.
  if (cloud_version.empty()) return true;
  return cloud_version.substr(0, cloud_version.find('+')) < "2026-07-28";
}

std::string VersionText(const std::string& version, const std::string& build_time) {
  if (version == "dev" && !build_time.empty()) return "dev (" + build_time + ")";
  return version;
}

// Every entry ends in a blank line, and the final trim removes the one left after the last entry.
std::string FailureDetailsText(const TraySyncStatus& sync) {
  std::string text = base::Sprintf("本輪有 %d 個檔案沒有成功進知識庫：\n\n", FailedDocumentCount(sync));
  for (const collector::ExtractFail& f : DocumentFailures(sync))
    text += "• " + f.Path + "\n  " + f.Error + "\n\n";
  // Whole folders that failed are no document; they close the list.
  for (const std::string& why : FolderFailures(sync)) text += "• " + why + "\n\n";
  return std::string(base::TrimUnicodeSpace(text));
}

// Rows are appended in display order: the accounts with their folders, the status row with its
// troubles and failures, then the general commands. Each block guarded by `extras` is skipped when
// it is null, so the fixed rows must not depend on it.
std::vector<MenuItem> BuildMenuItems(const TrayConfig& cfg, const TraySyncStatus& sync,
                                     const LastingItem& status_item, const LastingItem& sync_now_item,
                                     const std::string& version_text, const MenuExtras* extras) {
  std::vector<MenuItem> items;
  for (size_t i = 0; i < cfg.Accounts.size(); ++i) {
    const AccountCfg& a = cfg.Accounts[i];
    items.push_back(item("◉ " + AccountDisplayName(a) + AccountEngineLabel(cfg.Extractor, a), false));
    // The details are looked up by the short host, so two accounts on the same host share one
    // entry. An account without an entry gets no warning.
    if (auto it = sync.AccountDetails.find(ShortCypherHost(a.CypherURL));
        it != sync.AccountDetails.end() &&
        TrayCloudVersionStale(it->second.CloudVersion, it->second.CloudCheckOK)) {
      items.push_back(item("  ⚠ 知識庫需要更新（點我）", true, MenuAction::OpenInstallPage));
    }
    for (const std::string& folder : a.WatchFolders) {
      // The folder row has an action of its own as well as a submenu; Qt does not trigger such an
      // entry by itself, which is what SubmenuEntryClick is for.
      MenuItem f = item("  📁 " + FolderBaseName(folder), true, MenuAction::OpenFolder);
      f.Folder = folder;
      MenuItem remove = item("刪除這個知識庫", true, MenuAction::RemoveFolder);
      // An index into cfg.Accounts, so it holds only as long as the configuration this menu was
      // built from; after accounts change the menu has to be rebuilt.
      remove.Account = static_cast<int>(i);
      remove.Folder = folder;
      f.Submenu.push_back(std::move(remove));
      items.push_back(std::move(f));
    }
    MenuItem add = item("  ＋ 新增知識資料夾…", true, MenuAction::PickFolder);
    add.Account = static_cast<int>(i);
    items.push_back(std::move(add));
    if (extras != nullptr) {
      MenuItem web = item("  打開知識庫網頁", true, MenuAction::OpenKnowledgeBase);
      web.Account = static_cast<int>(i);
      items.push_back(std::move(web));
    }
    items.push_back(separator());
  }
  if (cfg.Accounts.empty()) {
    items.push_back(item("未連線到任何知識庫", false));
    items.push_back(separator());
  }

  MenuItem status = item(status_item.Label, status_item.Enabled);
  status.Role = MenuRole::StatusItem;
  items.push_back(std::move(status));
  if (extras != nullptr) {
    if (!extras->ConfigProblem.empty()) {
      items.push_back(item(extras->ConfigProblem, true, MenuAction::ShowConfigProblem));
    }
    for (const std::string& line : extras->Trouble) {
      // Other troubles can stand beside the start failure, so the flag alone does not pick the
      // row. The prefix has to match the wording of the incoming line exactly, or the row turns
      // into a disabled one without its action.
      const bool start_failure = extras->StartFailure && line.rfind("⚠ 同步程式無法啟動：", 0) == 0;
      items.push_back(start_failure ? item(line, true, MenuAction::ShowStartFailure) : item(line, false));
    }
    if (extras->HeldRemovals) {
      items.push_back(item("  放行這次下架（確認資料夾沒問題再按）", true, MenuAction::ReleaseRemovals));
    }
    for (const collector::UntrustedSettings& u : extras->Untrusted) {
      MenuItem trust = item("  信任「" + FolderBaseName(u.Root) + "」目前的 Claude 設定…", true,
                            MenuAction::TrustAgentSettings);
      trust.Folder = u.Root;
      items.push_back(std::move(trust));
    }
  }
  // Whatever the file lists failed, whichever account's extractor it was.
  if (const int64_t failed = FailedDocumentCount(sync); failed > 0) {
    items.push_back(item(base::Sprintf("⚠ 萃取失敗 %d 檔", failed), true, MenuAction::ShowFailures));
    if (extras != nullptr) {
      size_t shown = 0;
      for (const collector::ExtractFail& f : DocumentFailures(sync)) {
        // Compares before counting up: with 7 failures the rows 0 to 4 are listed, and the sixth
        // finds `shown` at 5 and adds the pointer to the main window instead. Exactly 5 failures
        // give no such row.
        if (shown++ == kMenuFailureRows) {
          items.push_back(item("    …其他的在主視窗", true, MenuAction::ShowMainWindow));
          break;
        }
        auto in = extras->FailedIn.find(f.Path);
        const std::string folder = in == extras->FailedIn.end() ? "" : in->second;
        MenuItem row = item("    " + FolderBaseName(f.Path), true, MenuAction::None);
        for (auto [label, action] :
             {std::pair{"打開", MenuAction::OpenDocument}, std::pair{"立刻重試", MenuAction::RetryDocument},
              std::pair{"不再同步這個檔案", MenuAction::IgnoreDocument}}) {
          // Without its folder the document can be retried, not opened or ignored.
          MenuItem act = item(label, !folder.empty() || action == MenuAction::RetryDocument, action);
          act.Folder = folder;
          act.Path = f.Path;
          row.Submenu.push_back(std::move(act));
        }
        items.push_back(std::move(row));
      }
    }
  }
  // Used only when the status has no details per account; otherwise the warnings stand under their
  // accounts and this one would repeat them.
  if (sync.AccountDetails.empty() && TrayCloudVersionStale(sync.CloudVersion, sync.CloudCheckOK)) {
    items.push_back(item("⚠ 知識庫需要更新（點我）", true, MenuAction::OpenInstallPage));
  }
  items.push_back(separator());
  MenuItem sync_now = item(sync_now_item.Label, sync_now_item.Enabled, MenuAction::SyncNow);
  // The role, not the label, marks this row as the lasting one, since its label can change from
  // one menu to the next.
  sync_now.Role = MenuRole::SyncNowItem;
  items.push_back(std::move(sync_now));
  if (extras != nullptr) {
    items.push_back(item(extras->Paused ? "繼續同步" : "暫停同步", true, MenuAction::TogglePause));
    items.push_back(item("全部重新送出", true, MenuAction::Redeliver));
  }
  items.push_back(item("＋ 新增帳號…", true, MenuAction::AddAccount));
  if (extras != nullptr) {
    items.push_back(item("打開紀錄檔", true, MenuAction::OpenLog));
    items.push_back(item("顯示主視窗", true, MenuAction::ShowMainWindow));
    // An empty optional leaves the switch out altogether, while a false one shows it unchecked.
    if (extras->Autostart) {
      MenuItem autostart = item("登入時自動啟動", true, MenuAction::ToggleAutostart);
      autostart.Checked = *extras->Autostart;
      items.push_back(std::move(autostart));
    }
  }
  items.push_back(separator());
  items.push_back(item("版本 " + version_text, false));
  items.push_back(item("結束 Ostrel RAG", true, MenuAction::Quit));
  return items;
}

std::string MenuText(const std::vector<MenuItem>& items) {
  std::string out;
  renderText(items, "", out);
  return out;
}

}  // namespace tray
