#include "collector/platform/memory.hpp"

#include <malloc.h>

namespace platform {

void ReleaseFreeMemory() {
  ::_heapmin();
}

}  // namespace platform
