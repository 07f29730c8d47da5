#include "collector/platform/stdio.hpp"

namespace platform {

// POSIX streams carry bytes unchanged already.
void SetBinaryStdio() {}

}  // namespace platform
