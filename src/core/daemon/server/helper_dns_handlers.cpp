#include "core/daemon/server/helper_dns_handlers.hpp"

#include "core/app/parts.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/daemon/server/params.hpp"
#include "core/daemon/server/response.hpp"
#include "core/dns/resolve.hpp"
#include "core/environment/diagnostics.hpp"
#include "core/environment/store.hpp"
#include "core/runtime/mutex.hpp"

namespace tolvex::daemon::handlers::helper_dns {

namespace {

constexpr std::string_view kNoDnsManager = "DNS manager not available";

// The DNS manager, when the daemon has one.
rt::Awaitable<Result<std::shared_ptr<dns::SharedDnsManager>, RpcResponse>> dns_manager(const HandlerContext& ctx) {
    std::shared_ptr<dns::SharedDnsManager> manager;
    {
        auto guard = co_await lock_app(ctx);
        if (!guard) {
            co_return Err(std::move(guard).error());
        }
        manager = ctx.app.object->parts().dns;
    }
    if (!manager || !manager->manager) {
        co_return Err(RpcResponse::error_response(ctx.request_id, kCodeGeneric, std::string(kNoDnsManager)));
    }
    co_return manager;
}

rt::Awaitable<Result<std::shared_ptr<environment::EnvironmentStore>, RpcResponse>> environment_store(
    const HandlerContext& ctx) {
    std::shared_ptr<environment::EnvironmentStore> store;
    {
        auto guard = co_await lock_app(ctx);
        if (!guard) {
            co_return Err(std::move(guard).error());
        }
        store = ctx.app.object->parts().environment;
    }
    if (!store) {
        co_return Err(RpcResponse::error_response(ctx.request_id, kCodeGeneric, "environment store unavailable"));
    }
    co_return store;
}

RpcResponse environment_answer(const HandlerContext& ctx, const environment::EnvironmentSnapshot& env) {
    const auto diagnostics = environment::EnvironmentDiagnostics::from(*env);
    return RpcResponse::success(ctx.request_id, json::write<json::Value>(diagnostics));
}

} // namespace

rt::Awaitable<RpcResponse> push_helper_status(HandlerContext ctx) {
    const json::Value* member = optional_member(ctx.params, "status");
    if (member == nullptr || !member->is_string()) {
        co_return RpcResponse::error_response(ctx.request_id, kCodeInvalidParams,
                                              "missing or non-string `status` param");
    }
    auto status = json::read<helper_bridge::HelperStatus>(*member);
    if (!status) {
        co_return RpcResponse::error_response(ctx.request_id, kCodeInvalidParams,
                                              "unknown helper status " + debug_quote(member->get<std::string>()));
    }
    {
        auto guard = co_await lock_app(ctx);
        if (!guard) {
            co_return std::move(guard).error();
        }
        if (auto& channel = ctx.app.object->parts().helper_status) {
            const helper_bridge::HelperStatus pushed = *status;
            (void)channel->send_if_modified([pushed](helper_bridge::HelperStatus& current) {
                if (current == pushed) {
                    return false;
                }
                current = pushed;
                return true;
            });
        }
    }
    // The unit shows the new status at once rather than at the next tick,
    // even when the status itself did not change (the helper may have).
    std::shared_ptr<const helper_bridge::HelperBootstrapController> controller;
    std::optional<units::RegistryHandle> registry;
    {
        auto guard = co_await lock_app(ctx);
        if (!guard) {
            co_return std::move(guard).error();
        }
        controller = ctx.app.object->parts().helper_bootstrap;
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
        auto guard = co_await lock_app(ctx);
        if (!guard) {
            co_return std::move(guard).error();
        }
        probe = ctx.app.object->parts().helper_diagnostics;
    }
    if (!probe) {
        co_return RpcResponse::error_response(ctx.request_id, kCodeGeneric, "helper diagnostics unavailable");
    }
    const helper_bridge::HelperDiagnostics record = co_await probe->cached_or_refresh();
    co_return RpcResponse::success(ctx.request_id, json::to_sorted(helper_bridge::to_json_value(record)));
}

rt::Awaitable<RpcResponse> dns_diagnostics(HandlerContext ctx) {
    auto manager = co_await dns_manager(ctx);
    if (!manager) {
        co_return std::move(manager).error();
    }
    dns::DnsDiagnostics diagnostics;
    {
        auto guard = co_await (*manager)->mutex.lock();
        diagnostics = (*manager)->manager->diagnostics();
    }
    co_return RpcResponse::success(ctx.request_id, json::to_sorted(dns::to_json_value(diagnostics)));
}

rt::Awaitable<RpcResponse> dns_test_resolve(HandlerContext ctx) {
    const json::Value* member = optional_member(ctx.params, "hostname");
    std::string hostname = member != nullptr && member->is_string() ? std::string(trim(member->get<std::string>())) : "";
    if (hostname.empty()) {
        co_return RpcResponse::error_response(ctx.request_id, kCodeInvalidParams, "missing or empty `hostname` param");
    }
    auto manager = co_await dns_manager(ctx);
    if (!manager) {
        co_return std::move(manager).error();
    }
    rt::BlockingPool* pool = nullptr;
    {
        auto guard = co_await lock_app(ctx);
        if (!guard) {
            co_return std::move(guard).error();
        }
        pool = ctx.app.object->parts().pool;
    }
    std::uint16_t port = 0;
    {
        auto guard = co_await (*manager)->mutex.lock();
        port = (*manager)->manager->config().port;
    }
    if (pool == nullptr) {
        co_return RpcResponse::error_response(ctx.request_id, kCodeGeneric, "no blocking pool");
    }
    // Always the loopback address: the test asks our own dnsmasq, whatever
    // address its configuration listens on.
    const dns::resolve::DirectLookup lookup(*pool);
    dns::resolve::ServerAddress server{"127.0.0.1", port};
    const dns::resolve::DnsTestResult result =
        co_await dns::resolve::run_dns_test(lookup, std::move(server), std::move(hostname));
    co_return RpcResponse::success(ctx.request_id, json::to_sorted(dns::resolve::to_json_value(result)));
}

rt::Awaitable<RpcResponse> environment_refresh(HandlerContext ctx) {
    auto store = co_await environment_store(ctx);
    if (!store) {
        co_return std::move(store).error();
    }
    (void)co_await (*store)->refresh();
    co_return environment_answer(ctx, (*store)->resolved());
}

rt::Awaitable<RpcResponse> environment_diagnostics(HandlerContext ctx) {
    auto store = co_await environment_store(ctx);
    if (!store) {
        co_return std::move(store).error();
    }
    co_return environment_answer(ctx, (*store)->resolved());
}

} // namespace tolvex::daemon::handlers::helper_dns
