// The collector executable as the tray's RCDATA resource 1: the form for
// MSVC, whose assembler cannot .incbin it (see embedded_data.cpp).
#include "collector/cmd/ostrel-tray/embedded_collector.hpp"
#include "collector/platform/resource.hpp"

namespace tray {

std::string_view EmbeddedCollector() {
  return platform::ProgramResource(1);
}

}  // namespace tray
