#include "core/platform/heap.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tolvex::platform {

void tune_heap_for_long_run() {
#if defined(__GLIBC__)
    // glibc gives each allocating thread a heap of its own, up to eight per
    // processor, and trims only the first one whole: what a burst left free
    // at the top of the others stays resident for good. Shared, the heap is
    // trimmed whole after a burst; small blocks still come from each
    // thread's own cache, without the heap's lock.
    ::mallopt(M_ARENA_MAX, 1);
    // glibc raises its mmap threshold each time it frees a large mapped
    // block, after which buffers of several MiB (a request line may hold
    // 8 MiB) come from the heap and stay there when freed. A fixed threshold
    // keeps such buffers in mappings of their own, returned to the system
    // when they are freed.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

bool release_free_heap(std::size_t at_least) {
#if defined(__GLIBC__)
    if (::mallinfo2().fordblks > at_least) {
        return ::malloc_trim(0) != 0;
    }
#else
    (void)at_least;
#endif
    return false;
}

} // namespace tolvex::platform
