#pragma once

// How the Worker projects' queues connect: where each producer's messages
// go, which projects keep the delivery history of a queue, which running
// Workers can be drained of their queue deliveries, and what a live
// binding-data feed of one project may read.
//
// All are called while the caller holds the application lock. They read the
// registered projects and the Workers' own Wrangler configurations (blocking
// file reads of small files) and never fail: an unknown project or a
// configuration that cannot be found, read or parsed narrows the answer.

#include "core/app/app.hpp"
#include "core/base/uuid.hpp"
#include "core/bindings/subscriptions.hpp"
#include "core/queues/destination.hpp"
#include "core/wrangler/dev_registry.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::app {

// Queue name -> the Worker projects consuming it: registration order, and
// within one project its consumer entries' order. A project listing a queue
// twice is there twice.
using QueueConsumerIndex = std::map<std::string, std::vector<Uuid>, std::less<>>;

// A running Worker whose sidecar holds queue deliveries to drain.
struct SidecarQueueConsumer {
    Uuid project_id;
    std::uint16_t port = 0;
    std::string token;
    friend bool operator==(const SidecarQueueConsumer&, const SidecarQueueConsumer&) = default;
};

// One wiring per queue producer binding of the project, in configuration
// order; `sessions` are the live dev sessions of Wrangler's dev registry
// (none: no outside Worker consumes anything). Empty for an unknown project
// or one without a readable configuration or producers.
std::vector<queues::QueueWiring> queue_wiring(const Tolvex& tolvex, const Uuid& project,
                                              const std::optional<wrangler::dev_registry::Sessions>& sessions);

QueueConsumerIndex queue_consumer_index(const Tolvex& tolvex);

// The projects whose delivery histories hold the traffic of `queue` (when
// given) or of every queue the project consumes: the project itself first,
// then each consumer of those queues once.
std::vector<Uuid> queue_history_stores(const Tolvex& tolvex, const Uuid& project,
                                       std::optional<std::string_view> queue);

// Warns, without waiting, that the sidecar evicted `evicted` deliveries
// before they were drained; dropped when the log queue is full.
void log_queue_drain_gap(const Tolvex& tolvex, std::uint64_t evicted, std::chrono::milliseconds interval);

// The running Workers that consume a queue and run with their sidecar, in
// the order of the running-project table.
std::vector<SidecarQueueConsumer> sidecar_queue_consumers(const Tolvex& tolvex);

// What the binding-data feed of `project_id` (the id exactly as the
// subscriber wrote it) may read. The project's directory, configuration and
// the consumer index are read now; the running and sidecar answers follow
// the running projects at each call.
bindings::SubscriptionDeps binding_subscription_deps(const Tolvex& tolvex, std::string_view project_id);

} // namespace tolvex::app
