#include "core/daemon/server/helper_dns_handlers.hpp"

#include "core/app/parts.hpp"
#include "core/base/json.hpp"
#include "core/daemon/server/params.hpp"
#include "core/daemon/server/response.hpp"
#include "core/dns/resolve.hpp"
#include "core/runtime/mutex.hpp"

namespace tolvex::daemon::handlers::helper_dns {

namespace {

json::Value unordered(const json::OrderedValue& value) { return json::Value::parse(value.dump()); }

} // namespace

rt::Awaitable<RpcResponse> push_helper_status(HandlerContext ctx) {
    const json::Value* member = optional_member(ctx.params, "status");
    if (member == nullptr) {
        co_return RpcResponse::error_response(ctx.request_id, -32602, "missing param: status");
    }
    auto status = json::read<helper_bridge::HelperStatus>(*member);
    if (!status) {
        co_return RpcResponse::error_response(ctx.request_id, -32602, "invalid status: " + status.error().display());
    }
    std::shared_ptr<const helper_bridge::HelperBootstrapController> controller;
    std::optional<units::RegistryHandle> registry;
    {
        auto guard = co_await ctx.app.mutex->lock();
        auto& parts = ctx.app.object->parts();
        if (parts.helper_status) {
            parts.helper_status->send(*status);
        }
        controller = parts.helper_bootstrap;
        registry.emplace(ctx.app.object->registry());
    }
    if (controller) {
        co_await helper_bridge::reflect_helper_status(controller, *registry);
    }
    co_return RpcResponse::ok(ctx.request_id);
}

rt::Awaitable<RpcResponse> helper_diagnostics(HandlerContext ctx) {
    std::shared_ptr<helper_bridge::HelperDiagnosticsProbe> probe;
    {
        auto guard = co_await ctx.app.mutex->lock();
        probe = ctx.app.object->parts().helper_diagnostics;
    }
    if (!probe) {
        co_return RpcResponse::error_response(ctx.request_id, -32000, "helper diagnostics unavailable");
    }
    const helper_bridge::HelperDiagnostics record = co_await probe->cached_or_refresh();
    co_return RpcResponse::success(ctx.request_id, unordered(helper_bridge::to_json_value(record)));
}

rt::Awaitable<RpcResponse> dns_test_resolve(HandlerContext ctx) {
    auto hostname = extract_string(ctx.params, "hostname");
    if (!hostname) {
        co_return with_request_id(std::move(hostname).error(), ctx.request_id);
    }
    std::uint16_t port = dns::DnsConfig{}.port;
    rt::BlockingPool* pool = nullptr;
    std::shared_ptr<dns::SharedDnsManager> manager;
    {
        auto guard = co_await ctx.app.mutex->lock();
        manager = ctx.app.object->parts().dns;
        pool = ctx.app.object->parts().pool;
    }
    if (manager) {
        auto guard = co_await manager->mutex.lock();
        port = manager->manager->config().port;
    }
    if (pool == nullptr) {
        co_return RpcResponse::error_response(ctx.request_id, -32000, "no blocking pool");
    }
    const dns::resolve::DirectLookup lookup(*pool);
    dns::resolve::ServerAddress server{"127.0.0.1", port};
    const dns::resolve::DnsTestResult result = co_await dns::resolve::run_dns_test(lookup, std::move(server), *hostname);
    co_return RpcResponse::success(ctx.request_id, unordered(dns::resolve::to_json_value(result)));
}

} // namespace tolvex::daemon::handlers::helper_dns
