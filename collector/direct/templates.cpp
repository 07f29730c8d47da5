/*
 * Installs the template folder by folder, where a failure is reported on standard error and the
 * remaining folders still get their turn.
 */
#include "collector/direct/templates.hpp"

#include <cstdio>

#include "collector/base/strfmt.hpp"
#include "collector/platform/fs.hpp"
#include "collector/template/install.hpp"
#include "collector/template/trust.hpp"

namespace collector {

void LayTemplates(const std::vector<std::string>& folders) {
  auto say = [](const std::string& text) {
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
  };
  for (const std::string& folder : folders) {
    // Trust is not recorded anew for a folder that has the template already.
    if (TemplateInstalled(folder)) continue;
    if (!platform::ResolveDir(platform::PathFromUtf8(folder))) continue;
    auto result = InstallTemplate(folder);
    if (!result) {
      say(base::Sprintf("template 代裝失敗（%s）：%v\n", folder, result.error()));
      continue;
    }
    say(base::Sprintf("template v%s 已鋪進 %s（新 %d 檔）\n", result->Version, folder,
                      result->Installed.size()));
    // Reached only after a fresh install; a failure here leaves the installed template in place.
    auto planted = RecordTemplateTrust(folder);
    if (!planted) {
      say(base::Sprintf("Claude 設定核可紀錄寫入失敗（%s）：%v\n", folder, planted.error()));
    } else if (!planted->empty()) {
      say(UntrustedAgentMessage(folder, *planted) + "\n");
    }
  }
}

}  // namespace collector
