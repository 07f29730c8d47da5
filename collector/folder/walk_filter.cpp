#include "collector/folder/walk_filter.hpp"

#include "collector/base/strfmt.hpp"
#include "collector/base/utf8.hpp"
#include "collector/convert/convert.hpp"

namespace collector {
namespace {

// Hidden files, and the lock files office programs keep beside an open
// document ("~$report.docx"), come and go on their own; reporting them
// would make a small folder trip the mass-delete guard on every pass.
bool isIgnoredName(std::string_view name) {
  return name.starts_with(".") || name.starts_with("~$");
}

}  // namespace

base::Result<DocumentFilter> DocumentFilter::Load(const std::filesystem::path& root,
                                                  const std::filesystem::path& dir,
                                                  const std::set<std::string>& ignore_files,
                                                  const std::set<std::string>& ignore_dirs) {
  DocumentFilter f;
  f.ignore_dirs_ = &ignore_dirs;
  // Ignored files as keys relative to the root, "/"-separated like the
  // walk's RelPath on every system (on Windows the caller's absolute paths
  // carry "\\" and the root may be spelt with either separator).
  for (const std::string& file : ignore_files) {
    std::filesystem::path rel =
        platform::PathFromUtf8(file).lexically_normal().lexically_relative(root.lexically_normal());
    if (rel.empty() || *rel.begin() == "..") continue;
    f.ignore_rel_.insert(platform::SlashedUtf8FromPath(rel));
  }
  // What the person keeps out of the sync, read afresh on every walk: a
  // document it comes to name vanishes from the change set like a removed
  // one (and so comes down, under the mass-delete guard).
  ASSIGN_OR_RETURN(f.rules_, IgnoreRules::Load(dir));
  return f;
}

DocumentFilter::Verdict DocumentFilter::Judge(const platform::WalkEntry& entry,
                                              std::optional<ScanFailure>& failure) const {
  if (entry.RelPath().empty()) return Verdict::Pass;  // the root itself
  const std::string& name = entry.Name();
  if (!rules_.Empty() && rules_.Excludes(entry.RelPath(), entry.IsDir())) {
    return entry.IsDir() ? Verdict::SkipDir : Verdict::Pass;
  }
  if (const base::Error* cause = entry.Failure()) {
    // Directories reach here only when they were entered, so they are
    // not ignored ones; files only when their type could not be read.
    if (entry.IsDir() || (!isIgnoredName(name) && IsSupportedDocument(name))) {
      failure = ScanFailure{entry.RelPath(), entry.IsDir(), *cause};
      return Verdict::Failed;
    }
    return Verdict::Pass;
  }
  if (entry.IsDir()) {
    // Ignored directories are the root's own (the workspace folder): a
    // folder of that name deeper down is the user's.
    if (name.starts_with(".") || ignore_dirs_->contains(entry.RelPath())) return Verdict::SkipDir;
    return Verdict::Pass;
  }
  if (isIgnoredName(name) || !IsSupportedDocument(name)) return Verdict::Pass;
  if (!ignore_rel_.empty() && ignore_rel_.contains(entry.RelPath())) return Verdict::Pass;
  // Paths are kept as UTF-8 text (the manifest, the records, the page
  // names); a name in another encoding could not be matched again on
  // the next pass, and would be posted and taken down on every pass.
  if (!base::IsValidUTF8(entry.RelPath())) {
    failure =
        ScanFailure{entry.RelPath(), false,
                    base::Error::New(base::Sprintf("檔名不是有效的 UTF-8，請改名：%q", entry.RelPath()))};
    return Verdict::Failed;
  }
  return Verdict::Document;
}

}  // namespace collector
