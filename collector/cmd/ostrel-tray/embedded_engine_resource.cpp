// The engine executable as the tray's RCDATA resource 2 (MSVC; see
// embedded_engine_data.cpp).
#include "collector/cmd/ostrel-tray/embedded_collector.hpp"
#include "collector/platform/resource.hpp"

namespace tray {

std::string_view EmbeddedEngine() {
  return platform::ProgramResource(2);
}

}  // namespace tray
