// Giving the heap's free memory back to the system after a phase that freed a lot of it.
#pragma once

namespace orlim {

// Returns the free pages of every allocator arena to the system (glibc's malloc_trim; nothing
// elsewhere). A build frees several times the index's size in working state, and glibc keeps much
// of it: its threshold for serving large blocks by mmap grows with the blocks freed, so later
// large blocks come from arenas that are only trimmed at their top.
void release_free_heap();

}  // namespace orlim
