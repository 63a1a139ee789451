#pragma once

// Changes to one directory's entries, told by the kernel (inotify) instead of
// found by reading the directory again and again.
//
//   auto watch = platform::DirectoryWatch::open(ex, dir);
//   if (watch) for (;;) { co_await watch->changed(); ...read the directory... }
//
// The directory need not exist. Until it does, its nearest existing ancestor
// is watched for the missing part to appear, and the watch moves down as the
// path is made; when the directory goes, it moves up again. So a reader that
// reads after every wake-up sees the directory come, change and go.
//
// A wake-up says only that something may have changed: an entry was made,
// removed, renamed, written or had its attributes changed, or the directory
// itself appeared, went or moved. Events that arrive together count once.
// Nothing is lost between two waits: events queue in the kernel until the
// next wait reads them (an overflowing queue reads as one wake-up too).
//
// Only the directory's own entries are followed, not its subdirectories, and
// a file reached through a symbolic link in it is not watched where it lies.
//
// Not thread-safe: one task owns the watch. Its descriptor and kernel watches
// are released when it is destroyed.

#include "core/base/error.hpp"
#include "core/base/result.hpp"
#include "core/runtime/awaitable_fwd.hpp"

#include <filesystem>
#include <memory>

namespace tolvex::platform {

class DirectoryWatch {
public:
    // Starts watching `dir` with a descriptor registered on `ex`'s reactor.
    // Fails only when the kernel gives no watch (no inotify instance or
    // watch left, or a part of the path cannot be searched).
    static Result<DirectoryWatch, IoError> open(const rt::Executor& ex, std::filesystem::path dir);

    DirectoryWatch(DirectoryWatch&&) noexcept;
    DirectoryWatch& operator=(DirectoryWatch&&) noexcept;
    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;
    ~DirectoryWatch();

    // Waits until something in the directory may have changed, then takes
    // every event already queued. Err when the kernel can no longer watch
    // the path (the watch is then of no further use). The watch must outlive
    // the wait. Cancel-safe: a cancelled wait leaves the events queued.
    rt::Awaitable<Result<void, IoError>> changed();

    // Whether the directory itself is watched now (rather than an ancestor
    // waiting for it to appear).
    bool watching_directory() const;

private:
    struct State;
    explicit DirectoryWatch(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace tolvex::platform
