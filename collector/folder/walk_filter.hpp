// Which entries a walk of a watched folder takes for documents: shared by
// the scan and by its answer from the scan cache, so that both see the
// same folder.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "collector/base/error.hpp"
#include "collector/folder/ignore.hpp"
#include "collector/folder/scan.hpp"
#include "collector/platform/fs.hpp"

namespace collector {

class DocumentFilter {
 public:
  // `root` as the caller named it, `dir` the directory it resolves to;
  // `ignore_files` and `ignore_dirs` as Scan takes them. Reads the folder's
  // ignore file.
  static base::Result<DocumentFilter> Load(const std::filesystem::path& root,
                                           const std::filesystem::path& dir,
                                           const std::set<std::string>& ignore_files,
                                           const std::set<std::string>& ignore_dirs);

  enum class Verdict {
    Pass,      // not a document: go on
    SkipDir,   // a directory not to enter
    Failed,    // a document or directory that could not be read (`failure` set)
    Document,  // a document by its name: look at it (Info)
  };
  Verdict Judge(const platform::WalkEntry& entry, std::optional<ScanFailure>& failure) const;
  // The walk's answer for a verdict other than Document.
  static platform::WalkAction ActionOf(Verdict v) {
    return v == Verdict::SkipDir ? platform::WalkAction::SkipDir : platform::WalkAction::Continue;
  }

  const IgnoreRules& Rules() const { return rules_; }

 private:
  IgnoreRules rules_;
  std::set<std::string, std::less<>> ignore_rel_;
  const std::set<std::string>* ignore_dirs_ = nullptr;
};

}  // namespace collector
