// config.json: the one record of the file both programs keep, its one
// decoder (strict for the collector, lenient for the tray), the two
// programs' writers, the rules that complete a record (the single-account
// layout, per-account engine settings) and the defaults.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collector/base/error.hpp"

namespace collector {

// The folder in the home folder where the tray keeps config.json, the state
// files and the log, and where the collector looks by default.
inline constexpr const char* kAppDirName = ".ostrel-rag";

// config.json is read only up to this size: a few accounts and folders take
// kilobytes.
inline constexpr int64_t kMaxConfigFileBytes = int64_t{16} << 20;

// Defaults of keys left out or empty.
inline constexpr std::string_view kDefaultLibrary = "kb";
inline constexpr std::string_view kDefaultIngestWorkflow = "rag_ingest_direct";
inline constexpr std::string_view kDefaultRemovedWorkflow = "rag_takedown_direct";
inline constexpr std::string_view kDefaultCardIngestWorkflow = "rag_ingest_card";
inline constexpr std::string_view kDefaultLLMModel = "gemma-4-31b-it";
// Share of a folder's documents that may vanish in one pass before the
// removals are held back as a likely accident.
inline constexpr double kDefaultMaxRemovedRatio = 0.4;
inline constexpr int64_t kDefaultPollSec = 5;
// Pages are read by OCR in these languages (Tesseract's "a+b" form), at
// most this many pages per document.
inline constexpr std::string_view kDefaultOcrLanguages = "chi_tra+eng";
inline constexpr int64_t kDefaultOcrMaxPages = 100;
// The longest interval between passes, in seconds (one day).
inline constexpr int64_t kMaxPollSec = 24 * 60 * 60;

// The file's keys, at the top level and in an account.
inline constexpr std::array<std::string_view, 23> kConfigKeys = {"accounts",          "watch_folder",
                                                                 "watch_folders",     "manifest",
                                                                 "cypher_url",        "namespace",
                                                                 "api_key",           "email",
                                                                 "instance_name",     "library",
                                                                 "libraries",         "ingest_workflow",
                                                                 "removed_workflow",  "extractor",
                                                                 "claude_bin",        "gemini_api_key",
                                                                 "llm_model",         "card_ingest_workflow",
                                                                 "poll_interval_sec", "max_removed_ratio",
                                                                 "extract_workers",   "ocr_languages",
                                                                 "ocr_max_pages"};
inline constexpr std::array<std::string_view, 10> kAccountConfigKeys = {
    "instance_name", "email",     "cypher_url", "namespace",      "api_key",
    "watch_folders", "libraries", "extractor",  "gemini_api_key", "llm_model"};

struct AccountConfig {
  std::string InstanceName;
  std::string Email;
  std::string CypherURL;
  std::string Namespace;
  std::string APIKey;
  std::vector<std::string> WatchFolders;
  std::map<std::string, std::string> Libraries;
  std::string Extractor;
  std::string GeminiAPIKey;
  std::string LLMModel;

  bool operator==(const AccountConfig&) const = default;
};

// What config.json holds, as written (no defaults applied).
struct ConfigRecord {
  std::vector<AccountConfig> Accounts;
  std::string WatchFolder;
  std::vector<std::string> WatchFolders;
  std::string Manifest;
  std::string CypherURL;
  std::string Namespace;
  std::string APIKey;
  std::string Email;
  std::string InstanceName;
  std::string Library;
  std::map<std::string, std::string> Libraries;
  std::string IngestWF;
  std::string RemovedWF;
  std::string Extractor;
  std::string ClaudeBin;
  std::string GeminiAPIKey;
  std::string LLMModel;
  std::string CardIngestWF;
  int64_t PollSec = 0;
  double MaxRemoved = 0;
  // Documents converted and made into cards at once; 0 lets the collector
  // choose.
  int64_t ExtractWorkers = 0;
  // OCR languages and page cap per document; empty and 0 take the defaults.
  std::string OcrLanguages;
  int64_t OcrMaxPages = 0;

  // The single-account layout's folders: watch_folder, then watch_folders,
  // without empty entries or repeats (exact text compare).
  std::vector<std::string> LegacyFolders() const;

  bool operator==(const ConfigRecord&) const = default;
};

// Strict (the collector): a value of the wrong type is an error naming the
// key. Lenient (the tray, which must start with whatever the file holds): a
// value of the wrong type leaves that key unset, list entries that are not
// text become "", map entries that are not text are left out. In both null
// leaves a key unset and unknown keys are ignored.
enum class ConfigDecoding { Strict, Lenient };
// Fails for text that is not a JSON object (strict: with the line and
// column of a syntax error).
base::Result<ConfigRecord> DecodeConfig(const std::string& text, ConfigDecoding mode);

// The collector's writer: every key it relies on is written even when empty.
std::string EncodeConfigAsCollector(const ConfigRecord& config);
// The tray's writer: its own key order, empty values left out.
std::string EncodeConfigAsTray(const ConfigRecord& config);

// Whether the record uses the single-account layout: no accounts, and a
// top-level address. Strict takes any address that is not empty, lenient
// one that is not blank.
bool UsesLegacyAccount(const ConfigRecord& config, ConfigDecoding mode);
// The one account of the single-account layout, made from the top-level keys.
AccountConfig LegacyAccountOf(const ConfigRecord& config);
// Turns the single-account layout into that one account; true when it did.
bool AddLegacyAccount(ConfigRecord& config, ConfigDecoding mode);
// An account's engine setting (extractor, Gemini key, model): its own when
// not blank, else the top level's.
std::string InheritedSetting(const std::string& own, const std::string& top);
// Fills each account's blank extractor, Gemini key and model from the top
// level where that is not blank; true when any changed.
bool InheritEngineSettings(ConfigRecord& config);

// A path of the file with "~" or a leading "~/" read as the home folder, as
// both programs read the folders and the manifest; other paths as they are.
std::string ExpandHome(const std::string& path);

// Line and column (both from 1, the column in characters) where JSON text
// stops being valid; nullopt for valid text.
std::optional<std::pair<int64_t, int64_t>> JsonSyntaxErrorAt(const std::string& text);

// A library name made of a folder's name: lower-case ASCII letters, digits,
// "-" and "_", every run of other characters one "_", none at either end;
// empty when nothing is left.
std::string LibrarySlugOfName(std::string_view name);
// The slug of a folder path's last element, either separator on every
// system: a Windows folder (C:\Users\u\Docs) slugs to its last name.
std::string LibrarySlug(const std::string& folder);
// The library a folder's cards go to, for both programs (the tray announces
// it to the portal, the collector posts to it): the folder's entry in
// `libraries` when not blank (trimmed), else its slug, else "lib_" and six
// hex digits of the path's SHA-256 (a folder named only in Chinese).
std::string LibraryNameFor(const std::map<std::string, std::string>& libraries,
                           const std::string& abs_folder);

}  // namespace collector
