// The direct mode's configuration: config.json as the collector reads it,
// with the rules derived from it, and the `direct` subcommand. The
// knowledge-base client, the pass and the daemon have their own headers.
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
  // most 16), or when unset 4 with the Gemini API and 1 on the legacy path.
  // The Claude program always runs once per folder at a time, whatever the
  // setting: it writes its cards into the folder, and a run is known by the
  // cards that appeared while it ran.
  int64_t EffectiveExtractWorkers() const {
    if (Extractor == "claude") return 1;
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
  std::string LibraryFor(const std::string& abs_folder) const;

  DirectConfig MakeAccountSubConfig(const AccountConfig& account) const;
};

base::Result<DirectConfig> LoadDirectConfig(const std::string& path);

// A key of config.json that the format does not have, with the known key it
// is nearest to when it looks like a typo ("" otherwise); accounts' keys
// are named "accounts[N].key".
struct UnknownConfigKey {
  std::string Key;
  std::string Nearest;
};
// Empty for text that is not a JSON object.
std::vector<UnknownConfigKey> UnknownConfigKeys(const std::string& text);
// One line naming them all; empty when there are none.
std::string UnknownConfigKeysWarning(const std::vector<UnknownConfigKey>& keys);
base::Status SaveDirectConfig(const std::string& path, const DirectConfig& config);

std::string InstanceHostOf(const std::string& url);

// Exponential back-off after `failures` failures in a row: 30 s doubling,
// at most an hour (OSTREL_RETRY_BASE_SEC replaces the 30 s).
int64_t BackoffSeconds(int64_t failures);
// The largest back-off step.
inline constexpr int64_t kMaxBackoffSeconds = 3600;
// Whether a back-off that ends at `retry_at` (seconds since 1970) still
// holds at `now`. A deadline further away than the largest step cannot have
// been set by this clock (a clock that ran ahead, a tampered file): due.
bool BackoffHolds(int64_t retry_at, int64_t now);

// The `direct` subcommand; returns the exit status.
int RunDirect(const std::vector<std::string>& args);

}  // namespace collector
