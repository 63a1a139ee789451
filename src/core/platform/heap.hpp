#pragma once

// The C library's allocator, set up for a process that runs for days and
// serves bursts of clients.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::platform {

// glibc keeps in every thread a cache of small freed blocks that a trim of
// the heap never reaches; after a burst of clients those blocks hold pages
// of the heap resident. The caches can only be switched off as a process
// starts (GLIBC_TUNABLES). Starts the program again in place (the same
// process id, arguments and descriptors, through the exec of
// /proc/self/exe) with the caches off, unless GLIBC_TUNABLES already says
// how many blocks they keep. In the process so started, takes the setting
// back out of the environment, so that the programs it runs do not inherit
// it. Returns when there is nothing more to do, or when the new start
// failed (the caches then stay on). Call first thing, before a second
// thread or a descriptor worth keeping exists.
void restart_without_thread_caches(char** argv);

// One heap shared by every thread, and large blocks in mappings of their
// own. Call before a second thread allocates anything. Does nothing when a
// sanitizer's allocator stands in for the C library's.
void tune_heap_for_long_run();

// Gives the free pages inside the heap back to the system when more than
// `at_least` bytes lie free there. Walks the heap's free blocks: a step for
// after a burst, not for every request; safe from any thread at any time.
// Whether anything was given back (never, when a sanitizer's allocator
// stands in for the C library's).
bool release_free_heap(std::size_t at_least);

namespace detail {

// GLIBC_TUNABLES (`current`, nullopt when unset) with the thread caches
// switched off at its end; nullopt when it already sets their size.
std::optional<std::string> tunables_without_thread_caches(std::optional<std::string_view> current);

// GLIBC_TUNABLES as it was before tunables_without_thread_caches added to
// it: nullopt when it was unset.
std::optional<std::string> tunables_as_before(std::string_view current);

} // namespace detail

} // namespace tolvex::platform
