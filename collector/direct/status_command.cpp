/*
 * Tells how a configuration's daemon and its last pass are doing, as text or JSON. RunStatus loads
 * the configuration first, because its Manifest leads to both the lock file and the status file,
 * then fills a StatusView from the two. TroubleOf turns the status into a list of reasons, and
 * that one list decides the closing line of the text, the JSON's "healthy" and the exit code, so
 * the three agree. The renderers build strings from the view and read no files.
 */
#include "collector/direct/status_command.hpp"

#include <cstdio>
#include <memory>

#include <nlohmann/json.hpp>

#include "collector/base/flags.hpp"
#include "collector/base/json.hpp"
#include "collector/base/strfmt.hpp"
#include "collector/base/time.hpp"
#include "collector/direct/direct.hpp"
#include "collector/direct/progress.hpp"
#include "collector/platform/durable.hpp"
#include "collector/platform/fs.hpp"

namespace collector {
namespace {

// "HH:MM" of a time in the file's format; the text itself when it is not one.
std::string hourMinute(const std::string& rfc3339) {
  if (auto t = base::ParseRFC3339(rfc3339)) return base::FormatLocalHourMinute(*t);
  return rfc3339;
}

// Whether a daemon holds the lock: the lock is taken and let go at once
// (the kernel's lock cannot be asked about otherwise). A lock file that is
// not there has never been held, and is not made here.
std::optional<bool> daemonRunning(const DirectConfig& cfg) {
  const std::filesystem::path lock_path = platform::PathFromUtf8(cfg.Manifest + ".lock");
  if (!platform::Lstat(lock_path)) return false;
  auto held = platform::FileLock::TryAcquire(lock_path);
  // The attempt itself failed, which says nothing about a holder: the answer is unknown, not "no".
  if (!held) return std::nullopt;
  // An empty optional means the lock is held elsewhere, so a daemon runs. A lock won here is
  // dropped when `held` goes out of scope on return.
  return !held->has_value();
}

// Unreachable is looked at first: CloudCheckOK and the version are told only for an account whose
// count of failed contacts is zero.
std::string accountLine(const std::string& key, const AccountSyncStatus& a) {
  std::string line = "  " + key + "：";
  if (a.Unreachable > 0) {
    line += base::Sprintf("連不上（%s），連續 %d 次，%s 再試", a.Error.empty() ? "原因不明" : a.Error,
                          a.Unreachable, hourMinute(a.RetryAt));
  } else if (a.CloudCheckOK) {
    line += "知識庫可連線";
    if (!a.CloudVersion.empty()) line += "，版本 " + a.CloudVersion;
  } else {
    line += "知識庫有回應，但看不出版本";
  }
  if (a.ExtractedOK > 0 || a.ExtractFailed > 0)
    line += base::Sprintf("；上一輪 %d 份完成、%d 失敗", a.ExtractedOK, a.ExtractFailed);
  return line + "\n";
}

}  // namespace

std::vector<std::string> TroubleOf(bool have_status, const SyncStatus& s) {
  std::vector<std::string> out;
  // Without a status, `s` holds nothing read from a file, so the other checks would report on
  // defaults.
  if (!have_status) {
    out.push_back("還沒有同步紀錄（status.json 不存在或讀不出來）");
    return out;
  }
  if (!s.ExtractorOK) out.push_back("萃取器沒有就緒：" + s.ExtractorError);
  if (!s.Failures.empty()) out.push_back(base::Sprintf("%d 份文件同步失敗", s.Failures.size()));
  for (const auto& [key, a] : s.AccountDetails) {
    if (a.Unreachable > 0) out.push_back("知識庫連不上：" + key);
  }
  if (!s.HeldRemovals.empty()) out.push_back("有消失的檔案等待確認才下架");
  return out;
}

std::string RenderStatusText(const StatusView& v) {
  std::string out = "設定檔：" + v.ConfigPath + "\n";
  // Three answers: an empty optional is "cannot tell" and must be tested before it is
  // dereferenced.
  if (!v.DaemonRunning) {
    out += "同步程式：無法確認是否在執行\n";
  } else {
    out += *v.DaemonRunning ? "同步程式：執行中\n" : "同步程式：沒有在執行\n";
  }
  if (!v.HaveStatus) {
    out += "上一輪：還沒有同步紀錄\n";
  } else {
    const SyncStatus& s = v.Last;
    out += "上一輪：" + (s.LastSync.empty() ? std::string("（不明）") : s.LastSync);
    if (s.ExtractedOK > 0 || s.ExtractFailed > 0)
      out += base::Sprintf("，%d 份完成、%d 失敗", s.ExtractedOK, s.ExtractFailed);
    out += "\n";
    if (s.Progress) {
      // An unknown daemon counts as running here, so the pass is called broken off only when it is
      // certain that no daemon is there to finish it.
      if (v.DaemonRunning.value_or(true)) {
        out += "進行中：" + ProgressLine(*s.Progress) + "\n";
      } else {
        out += base::Sprintf("進行中的一輪沒有做完就停了（%d/%d）\n", s.Progress->Done, s.Progress->Todo);
      }
    }
    if (!s.ExtractorOK) out += "萃取器：" + s.ExtractorError + "\n";
    if (!s.AccountDetails.empty()) {
      out += "帳號：\n";
      for (const auto& [key, a] : s.AccountDetails) out += accountLine(key, a);
    }
    if (!s.Failures.empty()) {
      out += base::Sprintf("失敗的文件（%d）：\n", s.Failures.size());
      for (const ExtractFail& f : s.Failures) {
        // A failure without a path shows its error alone, with no leading separator.
        out += "  " + (f.Path.empty() ? f.Error : f.Path + "：" + f.Error);
        // The retry note is in the text of a backed-off failure already.
        if (!f.RetryAt.empty() && f.Error.find("再試") == std::string::npos)
          out += "（" + hourMinute(f.RetryAt) + " 再試）";
        out += "\n";
      }
    }
    for (const HeldRemoval& h : s.HeldRemovals) {
      out += base::Sprintf("暫緩下架：%s 的 %s 有 %d/%d 個檔案消失，確認後才下架\n", h.Account, h.Root,
                           h.RemovedCount, h.ManifestCount);
    }
  }
  out += v.Trouble.empty() ? "狀態：正常\n" : "狀態：需要注意\n";
  return out;
}

std::string RenderStatusJson(const StatusView& v) {
  base::JsonWriter w(2);
  w.BeginObject();
  w.Field("config", v.ConfigPath);
  // Null when it could not be told, so a script must expect three values, not two.
  w.Key("daemon_running");
  if (v.DaemonRunning) {
    w.Bool(*v.DaemonRunning);
  } else {
    w.Null();
  }
  w.Field("healthy", v.Trouble.empty());
  w.Key("trouble").BeginArray();
  for (const std::string& t : v.Trouble) w.String(t);
  w.EndArray();
  // The last pass as status.json tells it, under one key.
  w.Key("status");
  // Parsing into nlohmann::json sorts object keys by name, so their order here can differ from the
  // encoder's.
  if (v.HaveStatus) {
    // Compact, as the writer takes an encoded value.
    w.Raw(nlohmann::json::parse(EncodeSyncStatus(v.Last))
              .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } else {
    w.Null();
  }
  w.EndObject();
  return w.Take();
}

// Usage errors end before any file is looked at. A missing or unreadable status does not stop the
// command: it becomes a trouble line, is still printed in the chosen form, and gives exit code 1.
int RunStatus(const std::vector<std::string>& args) {
  base::FlagSet flags("collector");
  flags.SetSynopsis("collector status [--config <config.json>] [--json]");
  std::string* config_path =
      flags.String("config", "", "設定檔路徑（預設：系統匣的 ~/.ostrel-rag/config.json）");
  bool* json = flags.Bool("json", false, "以 JSON 輸出（給程式讀）");
  auto parsed = flags.ParseOrUsage(args);
  if (!parsed) return parsed.error();
  const std::vector<std::string>& rest = *parsed;
  if (!rest.empty()) {
    std::fprintf(stderr, "collector status: 多餘的參數 %s\n%s", rest.front().c_str(), flags.Usage().c_str());
    return 2;
  }
  std::string path = *config_path;
  if (path.empty()) {
    // Where the tray keeps its configuration.
    auto home = platform::HomeDir();
    if (!home) {
      std::fprintf(stderr, "collector status: %s\n", home.error().Message().c_str());
      return 1;
    }
    path = platform::Utf8FromPath(*home / kAppDirName / "config.json");
  }
  auto cfg = LoadDirectConfig(path);
  if (!cfg) {
    std::fprintf(stderr, "collector status: %s\n", cfg.error().Message().c_str());
    return 1;
  }
  StatusView view{.ConfigPath = path,
                  .DaemonRunning = daemonRunning(*cfg),
                  .HaveStatus = false,
                  .Last = {},
                  .Trouble = {}};
  // A file that cannot be read and one that cannot be decoded end alike, with HaveStatus false and
  // Last empty.
  if (auto text = platform::ReadFile(StatusFilePath(cfg->Manifest))) {
    if (auto last = DecodeSyncStatus(*text)) {
      view.HaveStatus = true;
      view.Last = std::move(*last);
    }
  }
  // Must come after the status is read and before rendering, as both renderers and the exit code
  // depend on it.
  view.Trouble = TroubleOf(view.HaveStatus, view.Last);
  // The text form ends with its own newline; the JSON gets one here.
  const std::string out = *json ? RenderStatusJson(view) + "\n" : RenderStatusText(view);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return view.Trouble.empty() ? 0 : 1;
}

}  // namespace collector
