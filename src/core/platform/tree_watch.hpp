#pragma once

// Changes anywhere below directory trees, told by the kernel (inotify).
//
//   auto watcher = platform::TreeWatcher::shared();        // once per process
//   auto watch = (*watcher)->watch([&] { tx.try_send({}); });
//   watch->add(dir);                                        // recursive
//
// One inotify instance serves the whole process, read by one dispatcher
// thread: the kernel allows only a few instances per user, and every live
// feed of the daemon watches a tree of its own.
//
// A watch calls its callback, on the dispatcher thread, once for every
// event below any of its trees: an entry made, written, closed after
// writing, moved, deleted or changed in its attributes. A watch given a
// filter counts only the events the filter accepts. A directory made
// (or moved) below a watched one is watched too, then walked once for
// entries it already holds, which count as one change. A kernel queue
// overflow counts as one change for every watch. The callback must not
// block and must not use the watcher; after the watch is destroyed it is
// never called again.
//
// Trees must exist when added; a directory that appears later is added by
// calling add() again. A directory below the tree that cannot be watched
// (no watch left: ENOSPC) is skipped.

#include "core/base/error.hpp"
#include "core/base/result.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

namespace tolvex::platform {

class TreeWatcher : public std::enable_shared_from_this<TreeWatcher> {
public:
    class Watch {
    public:
        ~Watch();
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

        // Watches `root` and every directory below it. Err when `root`
        // itself cannot be watched (missing, not a directory, no watch left).
        Result<void, IoError> add(const std::filesystem::path& root);

    private:
        friend class TreeWatcher;
        Watch(std::shared_ptr<TreeWatcher> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
        std::shared_ptr<TreeWatcher> owner_;
        std::uint64_t id_;
    };

    // One event, as a filter sees it.
    struct Event {
        enum class Kind : std::uint8_t { Created, Modified, ClosedAfterWrite, MovedFrom, MovedTo, Deleted, Attributes };
        Kind kind;
        // The entry's name in its directory; empty for the watched
        // directory itself.
        std::string_view name;
        bool is_directory;
    };
    // Whether an event counts as a change; called on the dispatcher thread
    // under the watcher's lock, so it must be quick and must not block.
    using EventFilter = std::function<bool(const Event&)>;

    // The process's watcher, made on first use; Err when the kernel gives
    // no inotify instance (then tried again on the next call).
    static Result<std::shared_ptr<TreeWatcher>, IoError> shared();

    // Without a filter every event counts. A queue overflow always counts.
    std::unique_ptr<Watch> watch(std::function<void()> on_change, EventFilter counts = {});

    // Watches alive now, and kernel watches held for them (for tests).
    std::size_t watch_count() const;
    std::size_t kernel_watch_count() const;

    struct State;
    explicit TreeWatcher(std::unique_ptr<State> state);
    ~TreeWatcher();

private:
    std::unique_ptr<State> state_;
};

} // namespace tolvex::platform
