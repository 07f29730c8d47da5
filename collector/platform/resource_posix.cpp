#include "collector/platform/resource.hpp"

namespace platform {

std::string_view ProgramResource(int /*id*/) {
  return {};
}

}  // namespace platform
