/*
 * Picks a subcommand from the first argument and carries out the one-pass folder scan, with or
 * without delivery. Run goes from flags and settings to a scan against the manifest, then
 * delivers, saves the manifest and prints the result as JSON on standard output; diagnostics go to
 * standard error. A plain scan may finish early from the scan cache. Delivery comes before saving,
 * so that changes whose announcement failed can be held back from the saved state. Exit status 2
 * stands for bad usage or settings, 1 for a failure during the work.
 */
#include "collector/cli.hpp"

#include <cstdio>
#include <iostream>
#include <optional>
#include <set>

#include "collector/base/flags.hpp"
#include "collector/base/json.hpp"
#include "collector/convert/command.hpp"
#include "collector/direct/direct.hpp"
#include "collector/direct/status_command.hpp"
#include "collector/folder/manifest.hpp"
#include "collector/folder/scan.hpp"
#include "collector/folder/scan_cache.hpp"
#include "collector/objectstore/payload.hpp"
#include "collector/objectstore/trigger.hpp"
#include "collector/platform/fs.hpp"
#include "collector/template/install.hpp"
#include "collector/template/trust.hpp"

namespace collector {

namespace {

constexpr const char* kUsage =
    "用法:\n"
    "  collector scan   --root <dir> --manifest <file> [--max-removed-ratio 0.4] [--dry-run]\n"
    "  collector upload --root <dir> --manifest <file> [--max-removed-ratio 0.4] [--dry-run]\n"
    "  collector sync   --root <dir> --manifest <file> [--max-removed-ratio 0.4] [--dry-run]\n"
    "  collector direct --config <config.json> [--once] [--dry-run] [--redeliver]\n"
    "  collector trust  --folder <dir>（核可資料夾目前的 Claude 設定）\n"
    "upload 需環境變數: CF_ACCOUNT_ID / CF_API_TOKEN / R2_BUCKET\n"
    "sync   另需:      OSTREL_TRIGGER_URL（named-webhook 觸發完整 URL）\n"
    "direct（無 R2）:  監看資料夾 → 讀檔內容直送實例 rag_ingest_direct workflow；設定走 --config JSON";

void printJson(base::JsonWriter& w) {
  std::string out = w.Take();
  out += '\n';
  // Written by length and flushed at once, so a reader on a pipe has the whole document with its
  // closing newline before the process winds down.
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string VersionString() {
  std::string version = OSTREL_VERSION;
  std::string build_time = OSTREL_BUILD_TIME;
  if (build_time.empty()) return version;
  return version + " (build " + build_time + ")";
}

void Usage() {
  std::fprintf(stderr, "%s\n", kUsage);
}

void ReportFailure(const std::string& text) {
  // The text goes in as an argument, never as the format, because messages may carry paths
  // containing a percent sign.
  std::fprintf(stderr, "collector: %s\n", text.c_str());
}

// CollectorMain sets sync only together with upload: sync is an upload that also triggers the
// workflow. A dry run still scans and prints, but saves neither manifest nor cache.
int Run(const std::vector<std::string>& args, bool upload, bool sync) {
  base::FlagSet flags("collector");
  flags.SetSynopsis(std::string(sync     ? "collector sync  "
                                : upload ? "collector upload"
                                         : "collector scan  ") +
                    " --root <dir> --manifest <file> [--max-removed-ratio 0.4] [--dry-run]");
  std::string* root_flag = flags.String("root", "", "知識資料夾根路徑（必填）");
  std::string* manifest_flag = flags.String("manifest", "", "manifest JSON 檔路徑（必填；不存在會建新）");
  double* ratio = flags.Float("max-removed-ratio", kDefaultMaxRemovedRatio,
                              "大量刪除防呆門檻（removed 數 > manifest 條目 × 本值 → 全部不下架、只發警告）");
  bool* dry_run = flags.Bool("dry-run", false,
                             "只輸出事件（upload/sync 模式另列 planned 清單），不更新 manifest、不碰網路");
  // The error value here is itself the exit status, so it is returned without a further message.
  if (auto parsed = flags.ParseOrUsage(args); !parsed) return parsed.error();

  if (root_flag->empty() || manifest_flag->empty()) {
    std::fprintf(stderr, "錯誤：--root 與 --manifest 皆為必填\n");
    return 2;
  }
  ObjectStoreSettings store;
  // Settings are loaded before any folder work, so a missing one stops the run at once with
  // nothing changed. A dry run needs none and leaves store at its defaults.
  if (upload && !*dry_run) {
    auto settings = LoadObjectStoreSettings(sync);
    // The comma operator reports first and then yields the exit status; the same pattern is used
    // for the failures below.
    if (!settings) return ReportFailure(settings.error().Message()), 2;
    store = std::move(*settings);
  }

  auto root = platform::Absolute(platform::PathFromUtf8(*root_flag));
  if (!root) return ReportFailure(root.error().Message()), 1;
  auto manifest_path = platform::Absolute(platform::PathFromUtf8(*manifest_flag));
  if (!manifest_path) return ReportFailure(manifest_path.error().Message()), 1;

  // The manifest may lie inside the scanned root. Both scans get its absolute path to ignore, so
  // that the collector's own state is not taken for a document.
  const std::set<std::string> ignore_files = {platform::Utf8FromPath(*manifest_path)};
  // A folder as its manifest has it gives a change set, and leaves a
  // manifest, that the scan cache can tell without reading the manifest.
  CachedScan cached;
  // Only a plain scan may take this shortcut, since delivery needs the loaded manifest. Without a
  // payload, a listing that the attempt did produce is handed to Scan below.
  if (!upload) cached = ScanFromCache(*root, *manifest_path, ignore_files, {});
  if (cached.Payload) {
    base::JsonWriter w(2);
    WritePayload(w, *cached.Payload);
    printJson(w);
    return 0;
  }

  auto manifest = LoadManifest(*manifest_path, platform::Utf8FromPath(*root));
  if (!manifest) return ReportFailure(manifest.error().Message()), 1;

  // The scan brings *manifest up to date in memory only. The file keeps the earlier state until
  // Save, and the failed-dispatch step below relies on that.
  auto payload =
      Scan(*root, *manifest, ignore_files, {}, *ratio, nullptr, cached.Listing ? &*cached.Listing : nullptr);
  if (!payload) return ReportFailure(payload.error().Message()), 1;
  // Entries that could not be read are kept in the manifest as they were;
  // the rest of the change set stands, and the run reports them and fails.
  for (const ScanFailure& f : payload->Failures) {
    ReportFailure((f.IsDir ? "讀資料夾失敗：" : "讀檔失敗：") + f.Cause.Message());
  }

  std::optional<ObjectStoreRun> delivered;
  // Delivery runs before the save: if the process dies in between, the file still describes the
  // old state and the next run finds the same changes again.
  if (upload) delivered = DeliverScan(*root, *payload, *manifest, store, sync, *dry_run);
  if (delivered && delivered->Dispatch && delivered->Dispatch->Status == DispatchStatus::Failed) {
    // The file still holds the state before the scan: what was not
    // announced stays to be announced by the next run.
    auto before = LoadManifest(*manifest_path, root->string());
    // The earlier entries are read back from disk because the in-memory manifest has already moved
    // on. This has to happen before Save overwrites them.
    if (before) KeepUndispatched(*manifest, before->Entries, payload->Events);
  }

  if (!*dry_run) {
    // A failed save returns before anything is printed, so outside a dry run the JSON appears only
    // once the manifest is on disk.
    if (auto saved = manifest->Save(*manifest_path); !saved) return ReportFailure(saved.error().Message()), 1;
    // Only a cache: a failure to write it changes nothing.
    if (!upload && !cached.CacheCurrent) (void)WriteScanCache(*manifest_path, *manifest);
  }

  base::JsonWriter w(2);
  if (delivered)
    WriteObjectStoreRun(w, *delivered);
  else
    WritePayload(w, *payload);
  printJson(w);
  // The process ends here: freeing a large manifest entry by entry costs
  // more than its lookups did, so it is handed over, still reachable, to
  // the exit.
  [[maybe_unused]] static Manifest* finished = nullptr;
  finished = new Manifest(std::move(*manifest));
  // Unlike the earlier failures, this status 1 comes with a full JSON result: one unreadable file
  // among many still leaves the other changes saved and printed.
  return (delivered && delivered->Failed) || !payload->Failures.empty() ? 1 : 0;
}

int CollectorMain(const std::vector<std::string>& args) {
  if (args.empty()) {
    Usage();
    return 2;
  }
  // Safe to index only because the empty case has returned above. The command name is then
  // dropped, so each handler sees just its own arguments.
  const std::string& cmd = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "scan") return Run(rest, false, false);
  if (cmd == "upload") return Run(rest, true, false);
  if (cmd == "sync") return Run(rest, true, true);
  if (cmd == "direct") return RunDirect(rest);
  if (cmd == "status") return RunStatus(rest);
  if (cmd == "template-install") return RunTemplateInstall(rest);
  if (cmd == "trust") return RunTrust(rest);
  if (cmd == "convert") return RunConvertCommand(rest);
  if (cmd == "version" || cmd == "--version" || cmd == "-v") {
    std::printf("%s\n", VersionString().c_str());
    return 0;
  }
  // An unknown command ends like an empty command line: usage on standard error and status 2,
  // leaving standard output empty.
  Usage();
  return 2;
}

}  // namespace collector
