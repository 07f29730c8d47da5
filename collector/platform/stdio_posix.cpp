#include "collector/platform/stdio.hpp"

#include <unistd.h>

namespace platform {

// POSIX streams carry bytes unchanged already.
void SetBinaryStdio() {}

bool StderrIsTerminal() {
  return ::isatty(2) == 1;
}

}  // namespace platform
