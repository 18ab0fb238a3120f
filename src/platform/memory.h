#pragma once

namespace app::platform {

// Hands memory the allocator holds free back to the system. Start-up
// allocates and frees a great deal at once (page assets, parsed messages,
// the web engine's own first work); without this the freed pages stay
// resident in the heap for the life of the process.
void release_free_heap();

}  // namespace app::platform
