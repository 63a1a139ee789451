#include "core/platform/heap.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#if defined(__GLIBC__)
#include <malloc.h>
#include <unistd.h>
#endif

namespace tolvex::platform {

namespace {

// Under AddressSanitizer or ThreadSanitizer malloc and free are the
// sanitizer's, and glibc's heap holds nothing of ours. Its statistics and
// trim would only walk that heap, and the first call into it sets it up
// without a lock: two threads making that first call at once crash.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kGlibcHeap = false;
#else
constexpr bool kGlibcHeap = true;
#endif

constexpr std::string_view kTunables = "GLIBC_TUNABLES";
constexpr std::string_view kCacheSize = "glibc.malloc.tcache_count";
constexpr std::string_view kNoCaches = "glibc.malloc.tcache_count=0";
// Set for the new start only: says that GLIBC_TUNABLES holds our addition.
constexpr std::string_view kRestarted = "TOLVEX_HEAP_RESTARTED";

void set_or_unset(std::string_view name, const std::optional<std::string>& value) {
    const std::string key(name);
    if (value) {
        ::setenv(key.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(key.c_str());
    }
}

std::optional<std::string> get(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

} // namespace

namespace detail {

std::optional<std::string> tunables_without_thread_caches(std::optional<std::string_view> current) {
    if (!current || current->empty()) {
        return std::string(kNoCaches);
    }
    if (current->find(kCacheSize) != std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(*current) + ":" + std::string(kNoCaches);
}

std::optional<std::string> tunables_as_before(std::string_view current) {
    if (current == kNoCaches) {
        return std::nullopt;
    }
    const std::string suffix = ":" + std::string(kNoCaches);
    if (current.size() > suffix.size() && current.ends_with(suffix)) {
        return std::string(current.substr(0, current.size() - suffix.size()));
    }
    return std::string(current);
}

} // namespace detail

void restart_without_thread_caches(char** argv) {
#if defined(__GLIBC__)
    const auto current = get(kTunables);
    if (get(kRestarted)) {
        set_or_unset(kRestarted, std::nullopt);
        set_or_unset(kTunables, current ? detail::tunables_as_before(*current) : std::nullopt);
        return;
    }
    const auto without = detail::tunables_without_thread_caches(current);
    if (!without) {
        return;
    }
    set_or_unset(kTunables, without);
    set_or_unset(kRestarted, std::string("1"));
    // The program is started again by its own path, not by /proc/self/exe:
    // the kernel names a process after the file it was started from, and
    // "exe" is what ps, top, ss and a port-holder message would then show.
    // The link names a replaced file "<path> (deleted)"; that path starts
    // nothing (or another file), so the link itself serves then.
    std::error_code ec;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (!ec && !self.empty() && !self.ends_with(" (deleted)")) {
        ::execv(self.c_str(), argv);
    }
    ::execv("/proc/self/exe", argv);
    // Not started again: go on as we are, with the environment as it was.
    set_or_unset(kRestarted, std::nullopt);
    set_or_unset(kTunables, current);
#else
    (void)argv;
#endif
}

void tune_heap_for_long_run() {
#if defined(__GLIBC__)
    if (!kGlibcHeap) {
        return;
    }
    // glibc gives each allocating thread a heap of its own, up to eight per
    // processor, and trims only the first one whole: what a burst left free
    // at the top of the others stays resident for good. Shared, the heap is
    // trimmed whole after a burst.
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
    if (kGlibcHeap && ::mallinfo2().fordblks > at_least) {
        return ::malloc_trim(0) != 0;
    }
#else
    (void)at_least;
#endif
    return false;
}

} // namespace tolvex::platform
