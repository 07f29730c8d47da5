// The direct mode: config.json with its accounts, the knowledge-base
// webhook client, the folder and account passes, and the daemon.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "collector/base/error.hpp"
#include "collector/base/json.hpp"
#include "collector/files/config.hpp"
#include "collector/folder/page_name.hpp"

namespace collector {

// The collector's reading of config.json: the file's record with its
// defaults applied, plus what the account loop derives from it.
struct DirectConfig : ConfigRecord {
  // Documents converted and made into cards at once: extract_workers (at
  // most 16), or when unset 4 with the Gemini API, 1 with the Claude program
  // (one program per folder at a time) and on the legacy path.
  int64_t extractWorkers() const {
    if (ExtractWorkers > 0) return std::min<int64_t>(ExtractWorkers, 16);
    return Extractor == "gemma" ? 4 : 1;
  }

  // Not in the file; set on a per-account record by the account loop.
  // Absolute folders that this account watches together with another
  // account on the same host: each such account keeps its own manifest (its
  // namespace enters the name). True for the first of them in the
  // configuration, which takes over the file the folder had before.
  std::map<std::string, bool> SharedFolders;

  // Every watched folder, in order, without repeats (exact text compare).
  std::vector<std::string> Folders() const;
  std::string libraryFor(const std::string& abs_folder) const;
  std::filesystem::path manifestPathFor(const std::string& abs_folder) const;
  std::vector<std::filesystem::path> oldManifestPaths(const std::string& abs_folder) const;
  void migrateManifestIfNeeded(const std::string& abs_folder, const std::filesystem::path& target) const;

  std::string triggerURL(const std::string& workflow) const;
  struct PostResult {
    int status = 0;    // 0 when no answer came
    std::string text;  // at most 1024 bytes of the answer
    std::optional<base::Error> error;
  };
  PostResult postJSON(const std::string& url, const std::map<std::string, std::string>& body) const;
  DirectConfig makeAccountSubConfig(const AccountConfig& account) const;
};

base::Result<DirectConfig> LoadDirectConfig(const std::string& path);

// A key of config.json that the format does not have, with the known key it
// is nearest to when it looks like a typo ("" otherwise); accounts' keys
// are named "accounts[N].key".
struct UnknownConfigKey {
  std::string key;
  std::string nearest;
};
// Empty for text that is not a JSON object.
std::vector<UnknownConfigKey> UnknownConfigKeys(const std::string& text);
// One line naming them all; empty when there are none.
std::string UnknownConfigKeysWarning(const std::vector<UnknownConfigKey>& keys);
base::Status SaveDirectConfig(const std::string& path, const DirectConfig& config);

std::string ExpandHome(const std::string& path);
std::string InstanceHostOf(const std::string& url);

// The knowledge base's bundle version from "/health" (5-second client);
// second is false when no usable answer came.
// `reachable` (when given) is false when no answer came, or a 5xx one.
std::pair<std::string, bool> FetchBundleVersion(const std::string& base_url, bool* reachable = nullptr);

// Exponential back-off after `failures` failures in a row: 30 s doubling,
// at most an hour (OSTREL_RETRY_BASE_SEC replaces the 30 s).
int64_t BackoffSeconds(int64_t failures);

// One outcome record of a sync pass.
struct DirectResult {
  std::string Account;
  std::string Root;
  std::string Type;
  std::string Path;
  std::string Status;
  int HTTPStatus = 0;
  std::string Error;
  // When a failed document or account is tried again (time format of the
  // report); empty when at the next pass.
  std::string RetryAt;
};
void WriteDirectResult(base::JsonWriter& w, const DirectResult& r);

struct RootPassResult {
  std::vector<DirectResult> results;
  int exit_code = 0;
  // The folder's removals held back by the mass-delete guard: removed and
  // manifest counts (0 and 0 when the guard did not fire).
  int64_t held_removed = 0;
  int64_t held_of = 0;
  // Standing problems that are no record's failure (page names shared by
  // several documents), for status.json's failures on every pass they last.
  struct Notice {
    std::string Path;
    std::string Text;
  };
  std::vector<Notice> notices;
};

// Told what a pass does as it goes (live progress). Calls may come from
// several threads at once.
class PassObserver {
 public:
  virtual ~PassObserver() = default;
  // A folder's scan found this many documents to handle.
  virtual void Found(int64_t documents) = 0;
  virtual void Begin(const std::string& path) = 0;
  virtual void End(const std::string& path, bool failed) = 0;
};

// What file notifications told the daemon, handed to a pass; the pass
// writes back what it learned. Without one every folder is walked whole.
struct PassContext {
  // Folders (absolute roots) whose pass looks only at these relative paths;
  // a folder not listed is walked whole.
  std::map<std::string, std::vector<std::string>> only;
  // Manifest paths of folder passes that ended with nothing to do (no
  // record at all): with nothing reported they are not even scanned.
  std::set<std::string> quiet;
  // Filled by the pass: folders (absolute roots) that need a whole walk the
  // next time (a failure may have lost what was reported, or the
  // mass-delete guard held entries back).
  std::set<std::string> walk_next;
  // Standing notices of each folder (by manifest path) from its last pass,
  // repeated for the status file while the folder is quiet.
  std::map<std::string, std::vector<RootPassResult::Notice>> standing;
  // Set by the pass for its own run.
  PassObserver* observer = nullptr;
  // Accounts (keys) whose knowledge base refused a connection during this
  // pass: their remaining documents wait for the next pass.
  std::set<std::string> unreachable;
  // Accounts whose knowledge base was unreachable at the start of a pass:
  // failures in a row and when to look again (whole seconds since 1970).
  // Read back from status.json at the first pass, so a restart keeps it.
  struct AccountBackoff {
    int64_t failures = 0;
    int64_t retry_at = 0;
  };
  std::map<std::string, AccountBackoff> account_backoff;
  bool backoff_loaded = false;
  // Set for a pass asked for by hand (sync-now): back-offs are not waited
  // out, the person has likely fixed what failed.
  bool retry_now = false;
  // Guards what documents handled side by side share here.
  std::mutex mu;
};

// Syncs one folder of one account (the per-account record) once.
RootPassResult RunDirectOnceRoot(const DirectConfig& account_config, const std::string& folder, bool dry_run,
                                 PassContext* scope = nullptr);

// One pass over every account; may fill in config.ClaudeBin.
RootPassResult RunDirectOnce(DirectConfig& config, bool dry_run, PassContext* scope = nullptr);

// True (and the file removed) when the sync-now signal file was present.
bool ConsumeSyncNowSignal(const std::filesystem::path& signal_path);

// The `direct` subcommand; returns the exit status.
int RunDirect(const std::vector<std::string>& args);

// The trigger URL with the namespace (which doubles as the API key) hidden,
// for logs.
std::string MaskedTriggerURL(const DirectConfig& config, const std::string& workflow);

}  // namespace collector
