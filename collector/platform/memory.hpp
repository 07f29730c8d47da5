// Handing freed memory back to the system, and asking it for large pages.
#pragma once

#include <cstddef>

namespace platform {

// Returns the heap's free memory to the system where the allocator keeps
// it otherwise. A pass over a large folder frees nearly all it allocated
// (the manifest, its text, the scan); without this, an idle daemon keeps
// that peak as its resident size.
void ReleaseFreeMemory();

// Asks that the untouched pages of a large buffer come as huge pages when
// first written: a document of many megabytes is then read and converted
// with a few page faults instead of thousands. Only a hint; small buffers
// and systems without transparent huge pages are left as they are.
void PreferHugePages(void* data, size_t size);

}  // namespace platform
