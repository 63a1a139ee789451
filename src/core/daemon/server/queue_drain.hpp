#pragma once

// The daemon server's queue-drain task: every tick it asks each running
// Worker that consumes a queue and runs with its sidecar for the queue
// deliveries recorded since the last answer, and stores them (secrets
// masked) in that project's console history.

#include "core/daemon/server/shared.hpp"
#include "core/queues/drain.hpp"
#include "core/runtime/awaitable_fwd.hpp"

#include <chrono>
#include <cstdint>

namespace tolvex::daemon {

inline constexpr std::chrono::milliseconds kQueueDrainInterval{750};
inline constexpr std::chrono::seconds kQueueDrainRequestLimit{5};
inline constexpr std::uint64_t kQueueDrainMaxAnswer = 16ULL * 1024 * 1024;

struct QueueDrainOptions {
    std::chrono::milliseconds interval = kQueueDrainInterval;
    // How a sidecar is asked; none: the sidecar client with the limits above.
    queues::SidecarPost post;
};

// Runs until the shutdown signal. The first tick comes at once; a tick that
// takes longer than the interval delays the next rather than bunching them.
// Each tick takes the application lock only to list the consumers and to
// log a drain gap. A project that is no longer listed loses its cursor; a
// failed drain, or deliveries the history failed to store, keep it (they
// are asked for again). Failures reach nobody.
rt::Awaitable<void> run_queue_drain(SharedApp app, ShutdownReceiver shutdown, QueueDrainOptions options);

} // namespace tolvex::daemon
