/*
 * Switches stdin and stdout to untranslated bytes and tests stderr through the C runtime's
 * descriptors.
 */
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "collector/platform/stdio.hpp"

namespace platform {

void SetBinaryStdio() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

bool StderrIsTerminal() {
  return _isatty(_fileno(stderr)) != 0;
}

}  // namespace platform
