// A sync pass: per folder (cards or raw text posted, take-downs, delivery
// marks in the manifest) and over every account (readiness, version check,
// status.json), with what it reports and what it carries from one pass to
// the next.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "collector/direct/direct.hpp"
#include "collector/direct/knowledge_base.hpp"
#include "collector/extract/card_maker.hpp"
#include "collector/files/pass_report.hpp"

namespace collector {

struct RootPassResult {
  std::vector<DirectResult> Results;
  int ExitCode = 0;
  // The folder's removals held back by the mass-delete guard: removed and
  // manifest counts (0 and 0 when the guard did not fire).
  int64_t HeldRemoved = 0;
  int64_t HeldOf = 0;
  // Standing problems that are no record's failure (page names shared by
  // several documents), for status.json's failures on every pass they last.
  struct Notice {
    std::string Path;
    std::string Text;
  };
  std::vector<Notice> Notices;
  // The agent file that kept the Claude extractor from running here
  // (not as the user approved it); empty when none did.
  std::string UntrustedFile;
  // The folder is not there: its one record says so (MissingFolderText).
  bool Missing = false;
};

// "找不到資料夾：<folder>": a watched folder that does not exist.
std::string MissingFolderText(const std::string& folder);

// Told what a pass does as it goes (live progress). Calls may come from
// several threads at once.
class PassObserver {
 public:
  virtual ~PassObserver() = default;
  // A folder's scan found this many documents to handle.
  virtual void Found(int64_t documents) = 0;
  virtual void Begin(const std::string& path) = 0;
  virtual void End(const std::string& path, bool failed) = 0;
  // Page `page` of `pages` of the document begins to be read by OCR.
  virtual void Pages(const std::string& path, int64_t page, int64_t pages) {
    (void)path, (void)page, (void)pages;
  }
};

// What the daemon asks of one pass. Without a scope every folder is walked
// whole.
struct PassRequest {
  // Folders (absolute roots) whose pass looks only at these relative paths
  // (what file notifications reported); a folder not listed is walked whole.
  std::map<std::string, std::vector<std::string>> Only;
  // A pass asked for by hand (sync-now): back-offs are not waited out, the
  // person has likely fixed what failed.
  bool RetryNow = false;
  // Every present document already delivered is delivered again (the
  // knowledge base lost its pages); cards made from the same bytes are
  // posted as they are.
  bool Redeliver = false;
};

// What one pass leaves for the next: kept by whoever runs passes (the
// daemon's pickup), read and written by each pass.
struct PassMemory {
  // Manifest paths of folder passes that ended with nothing to do (no
  // record at all): with nothing reported they are not even scanned.
  std::set<std::string> Quiet;
  // Folders (absolute roots) that need a whole walk the next time (a
  // failure may have lost what was reported, or the mass-delete guard held
  // entries back).
  std::set<std::string> WalkNext;
  // Folders (absolute roots) where a scan of notified paths found documents
  // gone. They get a whole walk once their notifications have been quiet
  // for the settle window; only that walk, under the mass-delete guard,
  // takes pages down.
  std::set<std::string> WalkWhenQuiet;
  // Standing notices of each folder (by manifest path) from its last pass,
  // repeated for the status file while the folder is quiet.
  std::map<std::string, std::vector<RootPassResult::Notice>> Standing;
  // Accounts whose knowledge base was unreachable at the start of a pass:
  // failures in a row and when to look again (whole seconds since 1970).
  // Read back from status.json at the first pass, so a restart keeps it.
  struct AccountRetry {
    int64_t Failures = 0;
    int64_t RetryAt = 0;
    std::string Problem;  // why, in plain words
  };
  std::map<std::string, AccountRetry> AccountBackoff;
  bool BackoffLoaded = false;
};

// One pass over every account, posting through `kb` the cards `cards`
// makes; may fill in config.ClaudeBin. Without `kept` the pass remembers
// nothing.
RootPassResult RunDirectOnce(KnowledgeBase& kb, CardMaker& cards, DirectConfig& config, bool dry_run,
                             const PassRequest& ask = {}, PassMemory* kept = nullptr);

}  // namespace collector
