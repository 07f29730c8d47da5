// The collector carried inside the tray, and where it is written to be run:
// the application directory's "bin" folder, rewritten only when the copy
// there differs, with a collector beside the tray's own executable as the
// fallback. The engine program the collector starts (ostrel-engine) is
// carried the same way and written beside the collector's copy, and so is
// the OCR module the engine loads (ostrel-ocr).
#pragma once

#include <string>
#include <string_view>

#include "collector/base/error.hpp"

namespace tray {

// The carried executable's bytes (defined by the build of the tray program).
std::string_view EmbeddedCollector();

// AppDir/bin/ostrel-collector (".exe" on Windows).
std::string CollectorCopyPath();
// Writes `bytes` to `path` unless a file with the same digest is there.
base::Result<std::string> EnsureEmbeddedCollectorAt(std::string_view bytes, const std::string& path);
base::Result<std::string> EnsureEmbeddedCollector(std::string_view bytes);
// The collector to start: the written copy, else the one beside the tray's
// executable, else the bare name (looked up on the search path).
std::string CollectorBinPath(std::string_view bytes);

// The carried engine's bytes, and AppDir/bin/ostrel-engine (".exe" on
// Windows), where the collector's copy looks for it.
std::string_view EmbeddedEngine();
std::string EngineCopyPath();
base::Result<std::string> EnsureEmbeddedEngine(std::string_view bytes);

// The carried OCR module's bytes, and AppDir/bin/ostrel-ocr.so (".dll" on
// Windows), where the engine's copy looks for it.
std::string_view EmbeddedOcrModule();
std::string OcrModuleCopyPath();
base::Result<std::string> EnsureEmbeddedOcrModule(std::string_view bytes);

}  // namespace tray
