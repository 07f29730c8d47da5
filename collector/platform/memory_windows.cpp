#include "collector/platform/memory.hpp"

#include <malloc.h>

namespace platform {

void ReleaseFreeMemory() {
  ::_heapmin();
}

// Large pages on Windows need a privilege ordinary users do not hold.
void PreferHugePages(void*, size_t) {}

}  // namespace platform
