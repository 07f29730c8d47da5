// `collector direct`: its flags, the configuration and its lock, the
// template, the start-up lines, then one pass (--once) or the daemon.
#include <cstdio>
#include <memory>
#include <optional>
#include <tuple>

#include "collector/base/flags.hpp"
#include "collector/base/strfmt.hpp"
#include "collector/base/strings.hpp"
#include "collector/direct/daemon.hpp"
#include "collector/direct/direct.hpp"
#include "collector/direct/knowledge_base.hpp"
#include "collector/direct/pickup.hpp"
#include "collector/direct/templates.hpp"
#include "collector/extract/card_maker.hpp"
#include "collector/extract/gemini.hpp"
#include "collector/platform/durable.hpp"
#include "collector/platform/fs.hpp"
#include "collector/platform/watch.hpp"

namespace collector {
namespace {

void printErr(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

void writeBack(const std::string& config_path, const DirectConfig& cfg,
               const std::string& claude_bin_at_start) {
  if (cfg.ClaudeBin.empty() || cfg.ClaudeBin == claude_bin_at_start) return;
  if (auto saved = SaveDirectConfig(config_path, cfg); !saved) {
    printErr(base::Sprintf("claude_bin 回寫 config 失敗（不擋看守）：%v\n", saved.error()));
  }
}

}  // namespace

int RunDirect(const std::vector<std::string>& args) {
  base::FlagSet flags("collector");
  flags.SetSynopsis("collector direct --config <config.json> [--once] [--dry-run]");
  std::string* config_path = flags.String("config", "", "direct 模式設定檔（JSON）路徑（必填）");
  bool* once = flags.Bool("once", false, "掃一輪即退出（測試/cron；預設常駐輪詢）");
  bool* dry_run = flags.Bool("dry-run", false, "只列出會送出的動作，不 POST、不寫 manifest");
  bool* redeliver =
      flags.Bool("redeliver", false,
                 "把每份已送過的文件再送一次（知識庫掉了頁面時用；同樣內容的卡片不再叫模型；須配 --once）");
  if (auto parsed = flags.ParseOrUsage(args); !parsed) return parsed.error();

  if (config_path->empty()) {
    printErr("錯誤：--config 為必填\n");
    return 2;
  }
  if (*redeliver && !*once) {
    printErr("錯誤：--redeliver 只能配 --once（常駐時請用選單的「全部重新送出」）\n");
    return 2;
  }
  auto loaded = LoadDirectConfig(*config_path);
  if (!loaded) {
    printErr("collector direct: " + loaded.error().Message() + "\n");
    return 2;
  }
  DirectConfig cfg = std::move(*loaded);
  if (auto text = platform::ReadRegularFile(platform::PathFromUtf8(*config_path), kMaxConfigFileBytes)) {
    if (std::string warning = UnknownConfigKeysWarning(UnknownConfigKeys(*text)); !warning.empty()) {
      printErr("collector direct: " + warning + "\n");
    }
  }
  const std::string claude_bin_at_start = cfg.ClaudeBin;
  // Two collectors on one configuration would post everything twice and
  // write each other's manifests. The kernel drops the lock when its holder
  // dies, so a killed daemon never blocks the next one. A dry run posts and
  // writes nothing, so it may run beside a daemon.
  std::unique_ptr<platform::FileLock> lock;
  if (!*dry_run) {
    const std::filesystem::path lock_path = cfg.Manifest + ".lock";
    std::optional<std::unique_ptr<platform::FileLock>> held;
    auto made = platform::MkdirAll(lock_path.parent_path().empty() ? "." : lock_path.parent_path());
    auto acquired =
        made
            ? platform::FileLock::TryAcquire(lock_path)
            : base::Result<std::optional<std::unique_ptr<platform::FileLock>>>(std::unexpected(made.error()));
    if (!acquired) {
      printErr(base::Sprintf("collector direct: 無法鎖定 %s：%v\n", platform::Utf8FromPath(lock_path),
                             acquired.error()));
      return 1;
    }
    if (!*acquired) {
      printErr(base::Sprintf(
          "collector direct: 已有另一個 collector direct 在同步這份設定（%s 已被鎖住），本程序結束\n",
          platform::Utf8FromPath(lock_path)));
      return 1;
    }
    lock = std::move(**acquired);
  }
  if (!*once && !*dry_run) LayTemplates(cfg.Folders());

  KnowledgeBase kb;
  const std::unique_ptr<CardMaker> cards = MakeCardMakers(GeminiBaseURL());
  if (*once) {
    int code = RunPassAndReport(kb, *cards, cfg, *dry_run, PassRequest{.Redeliver = *redeliver}, nullptr);
    writeBack(*config_path, cfg, claude_bin_at_start);
    return code;
  }

  std::string folders;
  for (const auto& f : cfg.Folders()) folders += (folders.empty() ? "" : "、") + f;
  printErr(base::Sprintf("collector direct daemon 啟動：監看 %s → %s（每 %ds 掃一輪）\n", folders,
                         MaskedTriggerURL(cfg, cfg.IngestWF), cfg.PollSec));
  // With the accounts layout the line above shows the top-level address,
  // empty or unused; each account says where its folders go. The legacy
  // layout's one account is that address itself.
  const bool legacy = cfg.Accounts.size() == 1 && cfg.Accounts[0].CypherURL == cfg.CypherURL &&
                      cfg.Accounts[0].Namespace == cfg.Namespace;
  if (!legacy) {
    for (const AccountConfig& a : cfg.Accounts) {
      DirectConfig sub = cfg.MakeAccountSubConfig(a);
      std::string account_folders;
      for (const auto& f : sub.Folders()) account_folders += (account_folders.empty() ? "" : "、") + f;
      const std::string name = base::IsBlank(a.InstanceName) ? a.Namespace : a.InstanceName;
      const std::string workflow = sub.Extractor.empty() ? sub.IngestWF : sub.CardIngestWF;
      printErr(base::Sprintf("  帳號 %s（%s）：監看 %s → %s\n", name, InstanceHostOf(a.CypherURL),
                             account_folders.empty() ? std::string("（尚無資料夾）") : account_folders,
                             MaskedTriggerURL(sub, workflow)));
    }
  }
  // Notifications are set up before the first pass, so nothing saved while
  // it runs is missed.
  std::vector<std::string> roots;
  for (const std::string& folder : cfg.Folders()) {
    if (auto abs = platform::Absolute(platform::PathFromUtf8(folder)))
      roots.push_back(platform::Utf8FromPath(*abs));
  }
  auto watcher = platform::NewWatcher();
  Pickup pickup(watcher ? std::move(*watcher) : nullptr, roots);
  for (const auto& [root, why] : pickup.Unavailable()) {
    printErr(base::Sprintf("即時偵測無法使用（%s）：%s，改為每輪全掃\n", root, why));
  }
  // A watched folder deleted and made again gets the template back.
  Daemon::Hooks hooks;
  if (!*dry_run) hooks.BeforePass = [&cfg] { LayTemplates(cfg.Folders()); };
  Daemon daemon(kb, *cards, cfg, pickup, *dry_run, std::move(hooks));
  std::ignore = daemon.Step();  // the first pass, over every folder
  writeBack(*config_path, cfg, claude_bin_at_start);
  return daemon.Run();
}

}  // namespace collector
