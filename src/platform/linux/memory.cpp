#include "platform/memory.h"

#include <malloc.h>

namespace app::platform {

void release_free_heap() {
    // Every arena, not only the top of the main heap.
    malloc_trim(0);
}

}  // namespace app::platform
