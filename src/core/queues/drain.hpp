#pragma once

// Queue drain records: the Worker sidecar injected into a running Worker
// keeps every queue delivery in a bounded buffer and hands out, on a
// "queue-events" request, the deliveries newer than the caller's last
// sequence number. The daemon's drain loop asks every running Worker that
// consumes queues and stores what comes back in the console history.

#include "core/base/json_fwd.hpp"
#include "core/base/uuid.hpp"
#include "core/console_history/event.hpp"
#include "core/runtime/executor.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvex::queues {

inline constexpr std::size_t kMaxConcurrentDrains = 8;
inline constexpr std::string_view kQueueEventsPath = "queue-events";

// One decoded drain answer.
struct Drained {
    // One QueueDelivery event per recorded delivery, in the sidecar's order.
    std::vector<console_history::ConsoleEvent> events;
    // The sidecar's module instance (changes when the Worker's module is
    // evaluated again); passed back with the next request.
    std::optional<std::string> boot;
    // The sidecar's latest sequence number: the next request's "since".
    std::int64_t seq = 0;
    // Deliveries the sidecar's buffer dropped before they could be drained.
    std::uint64_t dropped = 0;
};

// One Worker to drain.
struct DrainTarget {
    Uuid project_id;
    // Where the Worker and its sidecar listen (127.0.0.1).
    std::uint16_t port = 0;
    // Sent with every sidecar request.
    std::string token;
    std::int64_t since = 0;
    // The `boot` of the previous answer.
    std::optional<std::string> boot;
};

// The sidecar client's request: POST `body` as JSON to the sidecar `path` of
// the Worker on 127.0.0.1:`port` with `token`, within the client's own time
// limit. The decoded JSON answer, or none for a failed connection, the time
// limit or an answer that is not JSON. Called from several tasks at once;
// drain_targets keeps the function object alive until every drain ended.
using SidecarPost = std::function<rt::Awaitable<std::optional<json::Value>>(
    std::uint16_t port, std::string token, std::string path, json::Value body)>;

// Reads a "queue-events" answer. None when it is not an object or its "seq"
// is not an integer within the signed 64-bit range (negative accepted).
// "boot" is kept when it is a string; "dropped" when it is a non-negative
// integer (else 0); "events" when it is an array (else empty), each element
// becoming ConsoleEvent::make(QueueDelivery, its "queue" text or "", a copy
// of the element) with the outcome Failed for "threw": true, Ok for false and
// Unknown otherwise.
std::optional<Drained> parse_drained(const json::Value& answer);

// The request body for one target: {"since": since} plus "boot" when the
// target has one.
json::Value drain_request_body(const DrainTarget& target);

// Drains every target, at most kMaxConcurrentDrains at a time, on the
// caller's executor. Returns (project id, Drained) for each target whose
// request succeeded and whose answer parsed, in completion order; a target
// that failed is simply missing.
rt::Awaitable<std::vector<std::pair<Uuid, Drained>>> drain_targets(SidecarPost post,
                                                                   std::vector<DrainTarget> targets);

} // namespace tolvex::queues
