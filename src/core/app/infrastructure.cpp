#include "core/app/infrastructure.hpp"

#include "core/app/parts.hpp"
#include "core/base/stderr_sink.hpp"
#include "core/runtime/select.hpp"
#include "core/units/failure.hpp"

namespace tolvex::app {

namespace {

rt::Awaitable<Result<void, AppError>> stop_proxy(proxy::ProxyHandle proxy) {
    auto stopped = co_await proxy.stop();
    if (!stopped) {
        co_return Err(AppError::proxy(std::move(stopped).error()));
    }
    co_return Result<void, AppError>{};
}

rt::Awaitable<Result<void, AppError>> stop_dns(std::shared_ptr<const dns::DnsController> dns) {
    auto stopped = co_await dns->stop_dns();
    if (!stopped) {
        co_return Err(AppError::unit_failure(std::move(stopped).error()));
    }
    co_return Result<void, AppError>{};
}

} // namespace

rt::Awaitable<InfrastructureState> PendingInfrastructureState::resolve_async() const {
    InfrastructureState state;
    state.dns_available = dns_available;
    state.proxy_available = proxy_available;
    state.dns = dns.value_or(process::ProcessState::Stopped);
    state.proxy = process::ProcessState::Stopped;
    if (proxy) {
        auto snapshot = co_await proxy->snapshot();
        if (snapshot) {
            state.proxy = snapshot->process_state;
        }
    }
    co_return state;
}

PendingInfrastructureState infrastructure_state_sync(const std::shared_ptr<dns::SharedDnsManager>& dns,
                                                     const std::optional<proxy::ProxyHandle>& proxy) {
    PendingInfrastructureState pending;
    pending.dns_available = dns != nullptr;
    pending.proxy_available = proxy.has_value();
    pending.proxy = proxy;
    if (dns) {
        if (auto guard = dns->mutex.try_lock()) {
            pending.dns = dns->manager ? dns->manager->process_state() : std::nullopt;
        }
    }
    return pending;
}

PendingInfrastructureState infrastructure_state_sync(const Tolvex& tolvex) {
    const TolvexParts& p = tolvex.parts();
    return infrastructure_state_sync(p.dns, p.proxy);
}

rt::Awaitable<Result<void, AppError>> bounded_actor_stop(std::string label, std::chrono::seconds limit,
                                                         rt::Awaitable<Result<void, AppError>> stop,
                                                         const rt::Clock& clock) {
    auto deadline = clock.sleep_for(limit);
    auto outcome = co_await rt::select(std::move(stop), std::move(deadline));
    if (outcome.index() == 1) {
        eprint_line("[Tolvex] " + label + " did not stop within " + std::to_string(limit.count()) +
                    "s of shutdown");
        co_return Err(AppError::timeout(label + " stop", static_cast<std::uint64_t>(limit.count())));
    }
    auto result = std::get<0>(std::move(outcome));
    if (!result) {
        eprint_line("[Tolvex] " + label + " stop failed during teardown: " + result.error().display());
    }
    co_return result;
}

rt::Awaitable<Result<void, AppError>> release_global_resources(std::optional<proxy::ProxyHandle> proxy,
                                                               std::shared_ptr<const dns::DnsController> dns,
                                                               const rt::Clock& clock, std::chrono::seconds limit) {
    Result<void, AppError> proxy_result;
    if (proxy) {
        proxy_result = co_await bounded_actor_stop("proxy", limit, stop_proxy(*proxy), clock);
    }
    Result<void, AppError> dns_result;
    if (dns) {
        dns_result = co_await bounded_actor_stop("DNS", limit, stop_dns(dns), clock);
    }
    if (!proxy_result) {
        co_return proxy_result;
    }
    co_return dns_result;
}

rt::Awaitable<Result<void, AppError>> release_global_resources(const Tolvex& tolvex) {
    const TolvexParts& p = tolvex.parts();
    co_return co_await release_global_resources(p.proxy, p.dns_controller, *p.clock);
}

} // namespace tolvex::app
