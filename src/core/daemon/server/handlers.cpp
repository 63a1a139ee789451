#include "core/daemon/server/handlers.hpp"

#include "core/app/stacks.hpp"
#include "core/app/unit_listing.hpp"
#include "core/base/json.hpp"
#include "core/daemon/server/infra_handlers.hpp"
#include "core/runtime/mutex.hpp"

#include <unistd.h>

namespace tolvex::daemon {

namespace {

// --- the daemon itself: none of these touches the application object ---

rt::Awaitable<RpcResponse> ping(HandlerContext ctx) {
    co_return RpcResponse::ok(ctx.request_id);
}

rt::Awaitable<RpcResponse> server_info(HandlerContext ctx) {
    const ServerInfo info{PROTOCOL_VERSION, TOLVEX_VERSION, static_cast<std::uint32_t>(::getpid())};
    co_return RpcResponse::success(ctx.request_id, json::write<json::Value>(info));
}

// The answer only: the request loop stops the daemon once this answer is
// written, so the client always reads it first.
rt::Awaitable<RpcResponse> shutdown(HandlerContext ctx) {
    co_return RpcResponse::ok(ctx.request_id);
}

// --- listings: the application object stays locked until the answer is built ---

// The application lock, or the error that answers a server without one.
rt::Awaitable<Result<rt::MutexGuard, RpcResponse>> lock_app(const HandlerContext& ctx) {
    if (!ctx.app.object || !ctx.app.mutex) {
        co_return Err(RpcResponse::error_response(ctx.request_id, kCodeGeneric, "application object unavailable"));
    }
    auto guard = co_await ctx.app.mutex->lock();
    co_return guard;
}

rt::Awaitable<RpcResponse> list_units(HandlerContext ctx) {
    auto guard = co_await lock_app(ctx);
    if (!guard) {
        co_return std::move(guard).error();
    }
    auto rows = co_await app::list_units(*ctx.app.object);
    if (!rows) {
        co_return RpcResponse::error_response(ctx.request_id, kCodeGeneric, rows.error().display());
    }
    co_return RpcResponse::success(ctx.request_id, json::write<json::Value>(*rows));
}

rt::Awaitable<RpcResponse> list_stacks(HandlerContext ctx) {
    auto guard = co_await lock_app(ctx);
    if (!guard) {
        co_return std::move(guard).error();
    }
    auto summaries = co_await app::list_stacks(*ctx.app.object);
    if (!summaries) {
        co_return RpcResponse::error_response(ctx.request_id, kCodeGeneric, summaries.error().display());
    }
    co_return RpcResponse::success(ctx.request_id, json::write<json::Value>(*summaries));
}

} // namespace

const std::unordered_map<std::string_view, HandlerFn>& handler_table() {
    static const std::unordered_map<std::string_view, HandlerFn> table = {
        {"ping", &ping},
        {"server_info", &server_info},
        {"shutdown", &shutdown},
        {"infrastructure_state", &handlers::infra::infrastructure_state},
        {"release_global_resources", &handlers::infra::release_global_resources},
        {"list_units", &list_units},
        {"list_stacks", &list_stacks},
    };
    return table;
}

HandlerFn find_handler(std::string_view method) {
    const auto& table = handler_table();
    auto found = table.find(method);
    return found == table.end() ? nullptr : found->second;
}

} // namespace tolvex::daemon
