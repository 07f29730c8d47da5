// The notification scope of a folder's pass: a folder with nothing reported
// and nothing left over is not even scanned (its standing notices are told
// again), and what a pass leaves for the next (a whole walk, a quiet folder,
// standing notices) goes into the pass memory.
#include "collector/direct/manifest_paths.hpp"
#include "collector/direct/pass_steps.hpp"
#include "collector/platform/fs.hpp"

namespace collector {

RootPassResult RunNotifiedFolder(KnowledgeBase& kb, CardMaker& cards, const DirectConfig& cfg,
                                 const std::string& folder, bool dry_run, PassState& state) {
  auto root = platform::Absolute(platform::PathFromUtf8(folder));
  const std::string root_text = root ? platform::Utf8FromPath(*root) : std::string();
  auto manifest_path = root ? platform::Absolute(ManifestPathFor(cfg, root_text)) : root;
  if (!root || !manifest_path) return RunFolderPass(kb, cards, cfg, folder, dry_run, nullptr, state);
  PassMemory& kept = state.Kept;
  const std::string manifest_text = platform::Utf8FromPath(*manifest_path);
  const std::vector<std::string>* only = nullptr;
  if (auto it = state.Ask.Only.find(root_text); it != state.Ask.Only.end()) only = &it->second;
  // Nothing reported and nothing left over: the folder is as its last pass
  // left it, standing notices included.
  if (only != nullptr && only->empty() && kept.Quiet.contains(manifest_text)) {
    RootPassResult same;
    if (auto it = kept.Standing.find(manifest_text); it != kept.Standing.end()) same.Notices = it->second;
    return same;
  }
  RootPassResult out = RunFolderPass(kb, cards, cfg, folder, dry_run, only, state);
  for (const DirectResult& r : out.Results) {
    if (r.Type == "warning" || (r.Type.empty() && r.Status == Outcome::Failed))
      kept.WalkNext.insert(root_text);
  }
  if (out.Results.empty() && !dry_run) {
    kept.Quiet.insert(manifest_text);
  } else {
    kept.Quiet.erase(manifest_text);
  }
  if (out.Notices.empty()) {
    kept.Standing.erase(manifest_text);
  } else {
    kept.Standing[manifest_text] = out.Notices;
  }
  return out;
}

}  // namespace collector
