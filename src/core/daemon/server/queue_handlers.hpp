#pragma once

// The handler rows about the queues of Worker projects: where each queue a
// project produces to is consumed locally, sending messages into a queue
// through the project's sidecar, and emptying the history of deliveries the
// consumers' sidecars reported.

#include "core/daemon/server/handlers.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tolvex::daemon::handlers::queues {

// {queues: [QueueWiring]}, one per producer binding of the project. Wrangler's
// dev registry is read before the application lock is taken.
rt::Awaitable<RpcResponse> queue_wiring(HandlerContext ctx);
// The sidecar's answer to "queue-send", unchanged (a rejected send is an
// answer too, with threw true).
rt::Awaitable<RpcResponse> queue_send(HandlerContext ctx);
// {removed: n}: the deliveries of the project's queues (or of the one named
// by a string `queue`) cleared from the project's history and from its
// queues' consumers'.
rt::Awaitable<RpcResponse> clear_queue_deliveries(HandlerContext ctx);

// What clearing several histories adds up to: the deliveries removed (the
// sum stops at the largest 64-bit value) and the text of the latest failure.
struct ClearTally {
    std::uint64_t removed = 0;
    std::optional<std::string> last_error;

    void add_removed(std::uint64_t count);
    void add_failure(std::string text);
    // {removed} unless a history failed and nothing was removed: then -32000
    // "console history: {last_error}".
    RpcResponse response(std::uint64_t id) const;
};

} // namespace tolvex::daemon::handlers::queues
