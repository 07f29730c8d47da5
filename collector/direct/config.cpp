// config.json: loading with its defaults and checks, writing, and the rules
// derived from it (folders, library names).
#include <cctype>
#include <set>

#include "collector/base/strfmt.hpp"
#include "collector/base/strings.hpp"
#include "collector/convert/engine_protocol.hpp"
#include "collector/convert/pdf.hpp"
#include "collector/direct/direct.hpp"
#include "collector/platform/fs.hpp"

namespace collector {
namespace {

void trimOneSlash(std::string& url) {
  if (!url.empty() && url.back() == '/') url.pop_back();
}

}  // namespace

std::string InstanceHostOf(const std::string& url) {
  size_t pos = 0;
  // An optional scheme: a letter, then letters, digits, "+", "-", "." up to ":".
  if (!url.empty() && std::isalpha(static_cast<unsigned char>(url[0]))) {
    size_t i = 1;
    while (i < url.size() && (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' ||
                              url[i] == '-' || url[i] == '.'))
      ++i;
    if (i < url.size() && url[i] == ':') pos = i + 1;
  }
  if (url.compare(pos, 2, "//") != 0) return url;
  pos += 2;
  size_t end = url.find_first_of("/?#", pos);
  std::string authority = url.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  for (char ch : authority) {
    if (std::isspace(static_cast<unsigned char>(ch)) || static_cast<unsigned char>(ch) < 0x20) return url;
  }
  return authority.empty() ? url : authority;
}

std::vector<std::string> DirectConfig::Folders() const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& f) {
    if (!f.empty() && seen.insert(f).second) out.push_back(f);
  };
  add(WatchFolder);
  for (const auto& f : WatchFolders) add(f);
  for (const auto& a : Accounts)
    for (const auto& f : a.WatchFolders) add(ExpandHome(f));
  return out;
}

std::string DirectConfig::LibraryFor(const std::string& abs_folder) const {
  return LibraryNameFor(Libraries, abs_folder);
}

base::Result<DirectConfig> LoadDirectConfig(const std::string& path) {
  auto text = platform::ReadRegularFile(platform::PathFromUtf8(path), kMaxConfigFileBytes);
  if (!text) return std::unexpected(base::Error::Wrap("讀 config 失敗", text.error()));
  auto decoded = DecodeConfig(*text, ConfigDecoding::Strict);
  if (!decoded) return std::unexpected(base::Error::Wrap("config JSON 解析失敗", decoded.error()));
  DirectConfig c;
  static_cast<ConfigRecord&>(c) = std::move(*decoded);

  c.Manifest = ExpandHome(c.Manifest);
  c.WatchFolder = ExpandHome(c.WatchFolder);
  for (auto& f : c.WatchFolders) f = ExpandHome(f);
  for (auto& a : c.Accounts)
    for (auto& f : a.WatchFolders) f = ExpandHome(f);

  AddLegacyAccount(c, ConfigDecoding::Strict);
  InheritEngineSettings(c);

  std::vector<std::string> missing;
  if (c.Manifest.empty()) missing.push_back("manifest");
  if (c.Accounts.empty()) missing.push_back("accounts（或 cypher_url 連線設定）");
  for (size_t i = 0; i < c.Accounts.size(); ++i) {
    if (c.Accounts[i].CypherURL.empty()) missing.push_back(base::Sprintf("accounts[%d] 缺 cypher_url", i));
    if (c.Accounts[i].Namespace.empty()) missing.push_back(base::Sprintf("accounts[%d] 缺 namespace", i));
  }
  if (!missing.empty()) {
    std::string joined;
    for (size_t i = 0; i < missing.size(); ++i) joined += (i ? ", " : "") + missing[i];
    return base::Fail(base::Sprintf("config 缺必填欄位：%s", joined));
  }

  for (auto& a : c.Accounts) {
    if (a.APIKey.empty()) a.APIKey = a.Namespace;
    trimOneSlash(a.CypherURL);
  }
  if (c.APIKey.empty()) c.APIKey = c.Namespace;
  if (c.Library.empty()) c.Library = kDefaultLibrary;
  if (c.IngestWF.empty()) c.IngestWF = kDefaultIngestWorkflow;
  if (c.RemovedWF.empty()) c.RemovedWF = kDefaultRemovedWorkflow;
  if (c.CardIngestWF.empty()) c.CardIngestWF = kDefaultCardIngestWorkflow;
  if (c.LLMModel.empty()) c.LLMModel = kDefaultLLMModel;

  if (!c.Extractor.empty() && c.Extractor != "claude" && c.Extractor != "gemma") {
    return base::Fail(base::Sprintf("extractor 只能是 claude / gemma（或留空走舊制），got %q", c.Extractor));
  }
  if (c.PollSec < 1) c.PollSec = kDefaultPollSec;
  // A day at most: the daemon turns the interval into clock durations, and
  // a huge value overflows them (into a pass every second) differently on
  // each platform.
  if (c.PollSec > kMaxPollSec) c.PollSec = kMaxPollSec;
  if (c.MaxRemoved <= 0) c.MaxRemoved = kDefaultMaxRemovedRatio;
  if (c.OcrLanguages.empty()) c.OcrLanguages = kDefaultOcrLanguages;
  if (!engine::ValidLanguages(c.OcrLanguages)) {
    return base::Fail(
        base::Sprintf("ocr_languages 不正確：%q（Tesseract 的寫法，例如 chi_tra+eng）", c.OcrLanguages));
  }
  if (c.OcrMaxPages < 1) c.OcrMaxPages = kDefaultOcrMaxPages;
  // Conversion reads these process-wide: the documents of the passes that
  // follow are read by OCR so.
  SetOcrSettings({c.OcrLanguages, c.OcrMaxPages});
  trimOneSlash(c.CypherURL);
  return c;
}

// The file holds API keys: it is replaced in one step (the tray reads it at
// start and must never see half of it) and always left readable by its
// owner alone.
base::Status SaveDirectConfig(const std::string& path, const DirectConfig& config) {
  return platform::WriteFileAtomic(platform::PathFromUtf8(path), EncodeConfigAsCollector(config), 0600,
                                   ".config-");
}

}  // namespace collector
