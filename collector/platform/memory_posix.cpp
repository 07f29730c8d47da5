#include "collector/platform/memory.hpp"

#include <cstdlib>  // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform {

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  // glibc returns only the top of the main heap by itself; this also gives
  // back the free pages inside it and in the other threads' arenas.
  ::malloc_trim(0);
#endif
  // The macOS allocator returns free pages by itself.
}

}  // namespace platform
