/*
 * Compares a folder's agent files, held as a map from path to fingerprint, with an approved map.
 * While a folder has no saved record, the template's own fingerprints stand in for one.
 * RecordTemplateTrust writes that first record once the template is laid, and RunTrust approves
 * whatever the folder holds at that moment.
 */
#include "collector/template/trust.hpp"

#include <cstdio>

#include "collector/base/flags.hpp"
#include "collector/base/sha256.hpp"
#include "collector/base/strfmt.hpp"
#include "collector/platform/path.hpp"
#include "collector/template/install.hpp"

namespace collector {
namespace {

// The slash is part of the prefix, so ".claude/VERSION" matches and ".claude-old/x" does not. The
// other names match only at the top of the tree: "docs/CLAUDE.md" is no agent file.
bool isAgentFile(std::string_view path) {
  return path.starts_with(".claude/") || path == "CLAUDE.md" || path == "CLAUDE.local.md" ||
         path == ".mcp.json";
}

}  // namespace

AgentFiles TemplateAgentFiles() {
  AgentFiles files;
  for (const EmbeddedFile& f : TemplateFiles()) {
    // Fingerprints are compared as whole strings, so the "sha256:" prefix and the hex form have to
    // equal what ReadAgentFiles produces, or every template file would count as changed.
    if (isAgentFile(f.Path)) files[std::string(f.Path)] = "sha256:" + base::Sha256Hex(f.Data);
  }
  return files;
}

base::Result<std::string> ChangedAgentFile(const std::string& folder) {
  const auto path = platform::PathFromUtf8(folder);
  ASSIGN_OR_RETURN(std::optional<AgentFiles> approved, LoadApprovedAgentFiles(path));
  ASSIGN_OR_RETURN(AgentFiles now, ReadAgentFiles(path));
  // Once a record exists the template is no longer consulted, so a file approved by the user
  // passes even when it differs from the template's.
  if (approved) return FirstAgentDifference(*approved, now);
  // Never approved: only the template's own files may be there; one the
  // user deleted takes nothing away from what was approved.
  const AgentFiles tmpl = TemplateAgentFiles();
  for (const auto& [rel, fp] : now) {
    auto it = tmpl.find(rel);
    if (it == tmpl.end() || it->second != fp) return rel;
  }
  return std::string();
}

std::string UntrustedAgentMessage(const std::string& folder, const std::string& file) {
  return base::Sprintf(
      "Claude 設定有未經核可的變動：%s（%s）——這個資料夾暫停 Claude 萃取；確認內容沒問題後，"
      "在選單按「信任目前的 Claude 設定」或執行 collector trust --folder %q",
      file, folder, folder);
}

base::Result<std::string> RecordTemplateTrust(const std::string& folder) {
  const auto path = platform::PathFromUtf8(folder);
  ASSIGN_OR_RETURN(std::optional<AgentFiles> approved, LoadApprovedAgentFiles(path));
  // An existing record is kept, so laying the template again approves nothing new. The first
  // record takes its fingerprints from the template, not from the disk: a file that was there
  // before and got skipped shows up as a difference below.
  if (!approved) {
    approved = TemplateAgentFiles();
    RETURN_IF_ERROR(SaveApprovedAgentFiles(path, *approved));
  }
  ASSIGN_OR_RETURN(AgentFiles now, ReadAgentFiles(path));
  return FirstAgentDifference(*approved, now);
}

int RunTrust(const std::vector<std::string>& args) {
  base::FlagSet flags("collector");
  flags.SetSynopsis("collector trust --folder <dir>");
  const std::string* folder =
      flags.String("folder", "", "核可這個資料夾目前的 Claude 設定（.claude/、CLAUDE.md）（必填）");
  if (auto parsed = flags.ParseOrUsage(args); !parsed) return parsed.error();
  if (folder->empty()) {
    std::fputs("錯誤：--folder 為必填\n", stderr);
    return 2;
  }
  // Has to run before the approval, which would otherwise leave no difference to report. A failure
  // here only drops the note from the message.
  auto before = ChangedAgentFile(*folder);
  auto approved = ApproveAgentFiles(platform::PathFromUtf8(*folder));
  if (!approved) {
    std::fputs(base::Sprintf("collector trust: %s\n", approved.error().Message()).c_str(), stderr);
    return 1;
  }
  std::string changed = before && !before->empty() ? "（含變動的 " + *before + "）" : "";
  std::fputs(base::Sprintf("已核可 %s 目前的 Claude 設定：%d 個檔案%s\n", *folder, approved->size(), changed)
                 .c_str(),
             stdout);
  return 0;
}

}  // namespace collector
