#include "core/daemon/server/handlers.hpp"

#include "core/base/json.hpp"
#include "core/daemon/server/infra_handlers.hpp"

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

} // namespace

const std::unordered_map<std::string_view, HandlerFn>& handler_table() {
    static const std::unordered_map<std::string_view, HandlerFn> table = {
        {"ping", &ping},
        {"server_info", &server_info},
        {"shutdown", &shutdown},
        {"infrastructure_state", &handlers::infra::infrastructure_state},
        {"release_global_resources", &handlers::infra::release_global_resources},
    };
    return table;
}

HandlerFn find_handler(std::string_view method) {
    const auto& table = handler_table();
    auto found = table.find(method);
    return found == table.end() ? nullptr : found->second;
}

} // namespace tolvex::daemon
