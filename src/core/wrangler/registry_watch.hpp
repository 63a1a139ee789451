#pragma once

// Follows Wrangler's dev registry: a background task re-reads the directory
// whenever the kernel tells of a change in it (or, where no watch can be
// had, every two seconds) and raises a change counter whenever the sessions
// or their queues differ from the last read. Receivers learn only that
// something changed and read the sessions themselves. The task ends as soon
// as the last receiver is gone, and its watch with it.

#include "core/runtime/awaitable_fwd.hpp"
#include "core/runtime/watch.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace tolvex::rt {
class Clock;
} // namespace tolvex::rt

namespace tolvex::wrangler::registry_watch {

// Between two reads when the kernel gives no watch of the directory.
inline constexpr std::chrono::seconds kPollPeriod{2};

// Starts the watcher on `ex` for the registry directory the environment
// names, or does nothing and gives none when there is none. The directory is
// fixed now. `clock` must outlive the task.
std::optional<rt::WatchReceiver<std::uint64_t>> spawn_registry_watch(const rt::Executor& ex, const rt::Clock& clock);

// The task body: the first read at once, then one after each change the
// kernel reports; without a watch, one every period (a late read delays the
// next by a whole period). Ends when the last receiver goes, without another
// read.
rt::Awaitable<void> run_registry_watch(std::filesystem::path dir, rt::WatchSender<std::uint64_t> changes,
                                       const rt::Clock& clock);

} // namespace tolvex::wrangler::registry_watch
