// The engine's side of the OCR module: finding and loading it.
#include <filesystem>
#include <vector>

#include "collector/base/strfmt.hpp"
#include "collector/engine/ocr_module.hpp"
#include "collector/platform/module.hpp"
#include "collector/platform/path.hpp"
#include "collector/platform/process.hpp"

#ifndef OSTREL_OCR_MODULE_FILE
#error "OSTREL_OCR_MODULE_FILE must name the OCR module's file"
#endif

namespace collector::engine {

base::Result<std::unique_ptr<OcrModule>> LoadOcrModule() {
  ASSIGN_OR_RETURN(std::string self, platform::SelfExecutablePath());
  const std::filesystem::path bin = platform::PathFromUtf8(self).parent_path();
  const std::filesystem::path name = platform::PathFromUtf8(OSTREL_OCR_MODULE_FILE);
  // Beside the engine (the build tree, the tray's copy, Windows and macOS),
  // else where a system-wide install keeps its private libraries.
  std::filesystem::path chosen = bin / name;
  for (const auto& candidate : {bin / name, bin.parent_path() / "lib" / "ostrel-rag" / name}) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) {
      chosen = candidate;
      break;
    }
  }
  auto function = platform::LoadModuleFunction(chosen, kOcrModuleFunction);
  if (!function) return base::Fail(base::Errorf("OCR 模組無法載入：%s", function.error().Message()));
  std::unique_ptr<OcrModule> module(reinterpret_cast<OcrModuleFunction>(*function)());
  if (!module) return base::Fail(base::Errorf("OCR 模組無法載入：%s", platform::Utf8FromPath(chosen)));
  return module;
}

}  // namespace collector::engine
