// Bytes compiled into the program as a resource (an RCDATA entry of a
// Windows .rc file). The tray carries the collector this way when it is
// built with MSVC, whose assembler has no .incbin.
#pragma once

#include <string_view>

namespace platform {

// The RCDATA resource `id` of the running program; empty when there is none
// (always on POSIX, where programs carry no resources).
std::string_view ProgramResource(int id);

}  // namespace platform
