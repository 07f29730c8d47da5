// The system's own words for a Windows error code (FormatMessage), or
// "error N" where it has none. Windows-only; for the platform's .cpp files.
#pragma once

#include <string>

namespace platform {

std::string WindowsErrorText(unsigned long err);

}  // namespace platform
