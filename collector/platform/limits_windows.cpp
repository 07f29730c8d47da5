#include <stdlib.h>
#include <windows.h>

#include "collector/platform/limits.hpp"

namespace platform {

void SetEnv(const std::string& name, const std::string& value) {
  // Both the C runtime's copy and the process block: children see the latter.
  ::_putenv_s(name.c_str(), value.c_str());
  ::SetEnvironmentVariableA(name.c_str(), value.c_str());
}

void LimitAddressSpace(uint64_t) {
  // A job object could cap it; the engine runs in the collector's job already.
}

const char* NullDevice() {
  return "NUL";
}

const char* ExecutableSuffix() {
  return ".exe";
}

}  // namespace platform
