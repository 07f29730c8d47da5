// The OCR module as the tray's RCDATA resource 3 (MSVC; see
// embedded_ocr_data.cpp).
#include "collector/cmd/ostrel-tray/embedded_collector.hpp"
#include "collector/platform/resource.hpp"

namespace tray {

std::string_view EmbeddedOcrModule() {
  return platform::ProgramResource(3);
}

}  // namespace tray
