// Handing freed memory back to the system.
#pragma once

namespace platform {

// Returns the heap's free memory to the system where the allocator keeps
// it otherwise. A pass over a large folder frees nearly all it allocated
// (the manifest, its text, the scan); without this, an idle daemon keeps
// that peak as its resident size.
void ReleaseFreeMemory();

}  // namespace platform
