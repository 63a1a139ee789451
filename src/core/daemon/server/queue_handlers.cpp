/*
 * Answers the requests about a project's queues: their wiring, sending into them and clearing
 * recorded deliveries. Each handler checks its parameters first and returns a failure under the
 * request's id. Wiring and clearing copy what they need from the application object under its lock
 * and do file or history work outside it, while sending goes through call_sidecar. ClearTally
 * turns the results of several history stores into one response.
 */
#include "core/daemon/server/queue_handlers.hpp"

#include "core/app/app.hpp"
#include "core/app/queues.hpp"
#include "core/base/json.hpp"
#include "core/console_history/store.hpp"
#include "core/daemon/server/params.hpp"
#include "core/daemon/server/response.hpp"
#include "core/daemon/server/sidecar_handlers.hpp"
#include "core/queues/destination.hpp"
#include "core/wrangler/dev_registry.hpp"

#include <limits>

namespace tolvex::daemon::handlers::queues {

void ClearTally::add_removed(std::uint64_t count) {
    // Comparing with the room left avoids the wrap an unsigned addition would make: with removed 5
    // below the maximum and a count of 10, room is 5 and the sum stays at the maximum.
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - removed;
    removed = count > room ? std::numeric_limits<std::uint64_t>::max() : removed + count;
}

void ClearTally::add_failure(std::string text) { last_error = std::move(text); }

RpcResponse ClearTally::response(std::uint64_t id) const {
    // Stores that give 12, a failure and 3 answer removed 15, and the failure is not mentioned; 0,
    // a failure and 0 answer the error. No stores at all is a success with removed 0.
    if (last_error && removed == 0) {
        return RpcResponse::error_response(id, kCodeGeneric, "console history: " + *last_error);
    }
    return RpcResponse::success(id, json::Value::object({{"removed", removed}}));
}

rt::Awaitable<RpcResponse> queue_wiring(HandlerContext ctx) {
    auto project = extract_uuid(ctx.params, "project_id");
    if (!project) {
        co_return with_request_id(std::move(project).error(), ctx.request_id);
    }
    // Wrangler's own files: read before the lock is taken.
    ::tolvex::wrangler::dev_registry::Sessions sessions;
    // Without a registry directory the sessions stay empty and the wiring is still answered.
    if (const auto dir = ::tolvex::wrangler::dev_registry::registry_dir()) {
        sessions = ::tolvex::wrangler::dev_registry::read_sessions(*dir);
    }
    std::vector<::tolvex::queues::QueueWiring> wiring;
    {
        auto guard = co_await lock_app(ctx);
        if (!guard) {
            // This error is already a complete response, so unlike a parameter error it needs no
            // request id added.
            co_return std::move(guard).error();
        }
        wiring = app::queue_wiring(*ctx.app.object, *project, sessions);
    }
    co_return RpcResponse::success(ctx.request_id,
                                   json::Value::object({{"queues", json::write<json::Value>(wiring)}}));
}

rt::Awaitable<RpcResponse> queue_send(HandlerContext ctx) {
    auto project = extract_uuid(ctx.params, "project_id");
    if (!project) {
        co_return with_request_id(std::move(project).error(), ctx.request_id);
    }
    auto binding = extract_string(ctx.params, "binding");
    if (!binding) {
        co_return with_request_id(std::move(binding).error(), ctx.request_id);
    }
    // For parameters that are no object this takes end() without calling find, and the is_object
    // test below then refuses them before the iterator is read.
    const auto messages = ctx.params.is_object() ? ctx.params.find("messages") : ctx.params.end();
    if (!ctx.params.is_object() || messages == ctx.params.end() || !messages->is_array() || messages->empty()) {
        co_return RpcResponse::error_response(ctx.request_id, kCodeInvalidParams,
                                              "messages must be a non-empty array");
    }
    // The messages are copied, not moved, because ctx is still passed to call_sidecar afterwards.
    json::Value body = json::Value::object({{"binding", std::move(*binding)}, {"messages", *messages}});
    auto reply = co_await handlers::sidecar::call_sidecar(ctx, *project, "queue-send", std::move(body));
    if (!reply) {
        co_return std::move(reply).error();
    }
    co_return RpcResponse::success(ctx.request_id, std::move(*reply));
}

rt::Awaitable<RpcResponse> clear_queue_deliveries(HandlerContext ctx) {
    auto project = extract_uuid(ctx.params, "project_id");
    if (!project) {
        co_return with_request_id(std::move(project).error(), ctx.request_id);
    }
    // Null or absent names no queue; the request loop refused any value that
    // is no string, which would otherwise clear every queue's deliveries.
    std::optional<std::string> queue;
    if (ctx.params.is_object()) {
        if (auto found = ctx.params.find("queue"); found != ctx.params.end() && found->is_string()) {
            queue = found->get<std::string>();
        }
    }
    std::optional<::tolvex::console_history::ConsoleHistoryHandle> history;
    std::vector<Uuid> stores;
    {
        auto guard = co_await lock_app(ctx);
        if (!guard) {
            co_return std::move(guard).error();
        }
        // The handle and the list of stores are taken together under the lock; the clearing below
        // then runs without holding up other requests.
        history = ctx.app.object->console_history();
        stores = app::queue_history_stores(*ctx.app.object, *project,
                                           queue ? std::optional<std::string_view>(*queue) : std::nullopt);
    }
    ClearTally tally;
    for (const Uuid& store : stores) {
        // A failing store does not end the loop, so the remaining ones are still cleared. An empty
        // queue covers the deliveries of every queue.
        auto removed = co_await history->clear(store, queue);
        if (removed) {
            tally.add_removed(*removed);
        } else {
            tally.add_failure(removed.error().display());
        }
    }
    co_return tally.response(ctx.request_id);
}

} // namespace tolvex::daemon::handlers::queues
