#pragma once

// The C library's allocator, set up for a process that runs for days and
// serves bursts of clients.

#include <cstddef>

namespace tolvex::platform {

// One heap shared by every thread, and large blocks in mappings of their
// own. Call before a second thread allocates anything.
void tune_heap_for_long_run();

// Gives the free pages inside the heap back to the system when more than
// `at_least` bytes lie free there. Walks the heap's free blocks: a step for
// after a burst, not for every request. Whether anything was given back.
bool release_free_heap(std::size_t at_least);

} // namespace tolvex::platform
