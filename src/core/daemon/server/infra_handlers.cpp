#include "core/daemon/server/infra_handlers.hpp"

#include "core/app/infrastructure.hpp"
#include "core/base/json.hpp"
#include "core/runtime/mutex.hpp"

namespace tolvex::daemon::handlers::infra {

rt::Awaitable<RpcResponse> infrastructure_state(HandlerContext ctx) {
    app::PendingInfrastructureState pending;
    {
        auto guard = co_await ctx.app.mutex->lock();
        pending = app::infrastructure_state_sync(*ctx.app.object);
    }
    const app::InfrastructureState state = co_await pending.resolve_async();
    co_return RpcResponse::success(ctx.request_id, json::write<json::Value>(state));
}

rt::Awaitable<RpcResponse> release_global_resources(HandlerContext ctx) {
    auto guard = co_await ctx.app.mutex->lock();
    auto released = co_await app::release_global_resources(*ctx.app.object);
    if (!released) {
        co_return RpcResponse::error_response(ctx.request_id, -32000, released.error().display());
    }
    co_return RpcResponse::ok(ctx.request_id);
}

} // namespace tolvex::daemon::handlers::infra
