#include "platform/memory.h"

#include <windows.h>

namespace app::platform {

void release_free_heap() {
    // Coalesces free blocks and decommits the large ones.
    HeapCompact(GetProcessHeap(), 0);
}

}  // namespace app::platform
