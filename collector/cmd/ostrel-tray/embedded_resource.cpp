// The carried programs as the tray's RCDATA resources (1: the collector,
// 2: the engine, 3: its OCR module): the form for MSVC, whose assembler cannot .incbin them
// (see embedded_data.cpp).
#include "collector/cmd/ostrel-tray/embedded_collector.hpp"
#include "collector/platform/resource.hpp"

namespace tray {

std::string_view EmbeddedCollector() {
  return platform::ProgramResource(1);
}

std::string_view EmbeddedEngine() {
  return platform::ProgramResource(2);
}

std::string_view EmbeddedOcrModule() {
  return platform::ProgramResource(3);
}

}  // namespace tray
