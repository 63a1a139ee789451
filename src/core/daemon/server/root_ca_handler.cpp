#include "core/daemon/server/root_ca_handler.hpp"

#include "core/app/app.hpp"
#include "core/app/errors.hpp"
#include "core/app/logging.hpp"
#include "core/app/parts.hpp"
#include "core/base/json.hpp"
#include "core/daemon/orchestration.hpp"
#include "core/daemon/server/at_login.hpp"
#include "core/daemon/server/params.hpp"
#include "core/daemon/server/response.hpp"
#include "core/persistence/atomic.hpp"
#include "core/platform/instructions.hpp"
#include "core/proxy/admin.hpp"
#include "core/proxy/files.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/mutex.hpp"

namespace tolvex::daemon::handlers::infra {

namespace {

using namespace std::chrono_literals;

// Caddy makes its authority lazily, and right after an `up` it may still be
// starting: the export waits up to about five seconds for it.
constexpr std::uint32_t kExportFetchAttempts = 20;
constexpr rt::Duration kExportFetchPause = 250ms;

} // namespace

rt::Awaitable<RpcResponse> export_root_ca_certificate(HandlerContext ctx) {
    const json::Value* asked = optional_member(ctx.params, "reconcile");
    const bool reconcile = asked == nullptr || !asked->is_boolean() || asked->get<bool>();
    // A proxy that does not run cannot be started while the helper is not
    // ready: the answer is then the helper's step as `up` gives it (a daemon
    // the helper refuses is told its one step, not that Caddy is missing).
    // A proxy that runs exports its root whatever the helper does.
    HelperCheck helper = co_await check_helper(ctx.app);
    if (!helper.step.ok && !helper.step.not_installed && helper.step.failure) {
        bool running = false;
        if (helper.snapshot) {
            const auto proxy = helper.snapshot->find(kProxyUnitId);
            running = proxy != helper.snapshot->end() && proxy->second.lifecycle.is<units::Lifecycle::Active>();
        }
        if (!running) {
            co_return unit_failure_response(ctx.request_id, *helper.step.failure, ctx.daemon_log_path);
        }
    }
    std::filesystem::path admin_socket;
    std::filesystem::path target;
    std::shared_ptr<const helper_bridge::HelperBridge> bridge;
    std::optional<rt::Sender<logs::LogEntry>> log_tx;
    const rt::Clock* clock = nullptr;
    std::optional<helper_bridge::HelperEnvironment> without_proxy;
    rt::BlockingPool* pool = nullptr;
    {
        auto guard = co_await lock_app(ctx);
        if (!guard) {
            co_return std::move(guard).error();
        }
        app::TolvexParts& parts = ctx.app.object->parts();
        if (!parts.proxy) {
            without_proxy = parts.helper_environment;
            pool = parts.pool;
        }
    }
    if (without_proxy) {
        // Without a reverse proxy there is no authority to export: the answer
        // is what `up` says of the proxy on this machine.
        auto ask_installed = [machine = *without_proxy] { return machine.tolvex_app_present(); };
        bool installed = false;
        if (pool != nullptr) {
            installed = co_await rt::run_blocking(*pool, std::move(ask_installed));
        } else {
            installed = ask_installed();
        }
        co_return unit_failure_response(ctx.request_id,
                                        installed ? missing_program_failure(kProxyUnitId)
                                                  : not_installed_failure(kProxyUnitId),
                                        ctx.daemon_log_path);
    }
    {
        auto guard = co_await lock_app(ctx);
        if (!guard) {
            co_return std::move(guard).error();
        }
        app::TolvexParts& parts = ctx.app.object->parts();
        if (!parts.proxy) {
            co_return unit_failure_response(ctx.request_id, missing_program_failure(kProxyUnitId), ctx.daemon_log_path);
        }
        auto snapshot = co_await parts.proxy->snapshot();
        if (!snapshot) {
            co_return RpcResponse::error_response(
                ctx.request_id, -32000,
                app::AppError::infrastructure_not_available("proxy actor unavailable").display());
        }
        admin_socket = snapshot->admin_socket;
        target = proxy::root_ca_cert_path(ctx.app.object->data_dir().root());
        bridge = parts.helper_bridge;
        log_tx = parts.log_tx;
        clock = parts.clock != nullptr ? parts.clock : &rt::real_clock();
    }

    // Named first: g++ 12 destroys a temporary of a co_await expression
    // twice.
    std::function<rt::Awaitable<Result<std::string, proxy::ProxyError>>()> fetch =
        [admin = proxy::AdminTransport(admin_socket)] { return proxy::fetch_root_ca_pem(admin); };
    auto pem = co_await proxy::retry_async<std::string>(kExportFetchAttempts, kExportFetchPause, *clock,
                                                        std::move(fetch));
    if (!pem) {
        co_return RpcResponse::error_response(ctx.request_id, -32000, pem.error().display());
    }
    if (auto written = persistence::atomic_write_to_target(target, *pem); !written) {
        co_return RpcResponse::error_response(ctx.request_id, -32000,
                                              proxy::ProxyError::io_error(std::move(written.error())).display());
    }
    if (reconcile && bridge) {
        if (auto reconciled = co_await bridge->reconcile_system_ca_certificate(target); !reconciled && log_tx) {
            app::try_log_infra_via(*log_tx, logs::LogLevel::Warn,
                                   "[proxy] " + std::string(platform::instructions().system_ca_store_log_name) +
                                       " CA reconcile skipped: " + reconciled.error().display());
        }
    }
    co_return RpcResponse::ok(ctx.request_id);
}

} // namespace tolvex::daemon::handlers::infra
