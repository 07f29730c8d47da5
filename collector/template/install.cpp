#include "collector/template/install.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "collector/base/flags.hpp"
#include "collector/base/strfmt.hpp"
#include "collector/folder/workspace.hpp"
#include "collector/platform/fs.hpp"
#include "collector/platform/inside.hpp"
#include "collector/template/trust.hpp"

namespace collector {
namespace {

namespace fs = std::filesystem;

const std::string kVersionPath = std::string(kWorkspaceDir) + "/VERSION";
// Laid by the template only: a folder that has it has had the template.
const std::string kInstalledMarker = std::string(kWikiDir) + "/status.md";

// Depth first, each directory's entries in byte order of their names: compare
// element by element, so "a/x" comes before "a-b/x" although '-' < '/'.
std::vector<EmbeddedFile> walkOrder(std::span<const EmbeddedFile> files) {
  std::vector<EmbeddedFile> sorted(files.begin(), files.end());
  std::sort(sorted.begin(), sorted.end(), [](const EmbeddedFile& a, const EmbeddedFile& b) {
    std::string_view x = a.Path, y = b.Path;
    while (true) {
      size_t xi = x.find('/'), yi = y.find('/');
      std::string_view xe = x.substr(0, xi), ye = y.substr(0, yi);
      if (xe != ye) return xe < ye;
      if (xi == std::string_view::npos || yi == std::string_view::npos) return xi < yi;
      x.remove_prefix(xi + 1);
      y.remove_prefix(yi + 1);
    }
  });
  return sorted;
}

}  // namespace

std::string TemplateVersion() {
  for (const EmbeddedFile& f : TemplateFiles()) {
    if (f.Path != kVersionPath) continue;
    std::string_view v = f.Data;
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.remove_suffix(1);
    return std::string(v);
  }
  return "unknown";
}

base::Result<TemplateInstallResult> InstallTemplate(const std::string& folder) {
  TemplateInstallResult result;
  result.Version = TemplateVersion();

  ASSIGN_OR_RETURN(const fs::path root, platform::Absolute(platform::PathFromUtf8(folder)));
  if (IsUserWideFolder(root)) {
    // Its .claude settings and hooks would apply to every project of the user.
    return base::Fail(base::Sprintf("%s 是使用者家目錄（或它的 .claude 是全使用者共用設定），不鋪 template",
                                    platform::Utf8FromPath(root)));
  }
  if (auto made = platform::MkdirAll(root); !made) {
    return base::Fail(base::Errorf("建目標資料夾失敗：%w", made.error()));
  }

  for (const EmbeddedFile& file : walkOrder(TemplateFiles())) {
    std::string rel(file.Path);
    // Created exclusively below the root, no link followed on the way: an
    // existing file, directory or link (dangling ones included) counts as
    // taken, and a link standing for one of the template's directories
    // (.claude pointing elsewhere, say) stops the installation rather than
    // write outside the folder.
    auto written = platform::WriteBelow(root, rel, file.Data, 0644, platform::WriteBelowMode::CreateOnly);
    if (!written) {
      if (written.error().Kind() != base::ErrorKind::Exist) return std::unexpected(written.error());
      result.Skipped.push_back(std::move(rel));
      continue;
    }
    result.Installed.push_back(std::move(rel));
  }
  return result;
}

bool TemplateInstalled(const std::string& folder) {
  return platform::Lstat(platform::PathFromUtf8(folder) / platform::PathFromUtf8(kInstalledMarker))
      .has_value();
}

int RunTemplateInstall(const std::vector<std::string>& args) {
  base::FlagSet flags("collector");
  flags.SetSynopsis("collector template-install --folder <dir>");
  const std::string* folder = flags.String("folder", "", "要鋪 template 的資料夾（必填）");
  if (auto parsed = flags.ParseOrUsage(args); !parsed) return parsed.error();

  if (folder->empty()) {
    std::fputs("錯誤：--folder 為必填\n", stderr);
    return 2;
  }
  auto result = InstallTemplate(*folder);
  if (!result) {
    std::fputs(base::Sprintf("collector template-install: %s\n", result.error().Message()).c_str(), stderr);
    return 1;
  }
  std::fputs(base::Sprintf("template v%s：新鋪 %d 檔、跳過既有 %d 檔 → %s\n", result->Version,
                           result->Installed.size(), result->Skipped.size(), *folder)
                 .c_str(),
             stdout);
  // The agent settings laid are the approved ones; any other found there
  // keeps the Claude extractor off until the user approves it.
  auto planted = RecordTemplateTrust(*folder);
  if (!planted) {
    std::fputs(base::Sprintf("Claude 設定核可紀錄寫入失敗（%s）：%v\n", *folder, planted.error()).c_str(),
               stderr);
  } else if (!planted->empty()) {
    std::fputs((UntrustedAgentMessage(*folder, *planted) + "\n").c_str(), stderr);
  }
  return 0;
}

}  // namespace collector
