/*
 * Answers client requests about the shared proxy, DNS, the command shims and the machine-wide
 * program. A handler first takes the application lock through lock_app, whose failure is already a
 * finished response. Some then copy the handles they need, leave the locked scope and only
 * afterwards wait for the proxy actor or the helper. Others keep the guard to their end, because
 * they go on using references into the application object. Failed actions answer with a generic
 * error, while the read-only proxy queries fall back to an empty or partial answer.
 */
#include "core/daemon/server/infra_handlers.hpp"

#include "core/app/errors.hpp"
#include "core/app/infrastructure.hpp"
#include "core/app/logging.hpp"
#include "core/app/parts.hpp"
#include "core/app/stages.hpp"
#include "core/app/system_shims.hpp"
#include "core/base/json.hpp"
#include "core/base/utf8.hpp"
#include "core/daemon/orchestration.hpp"
#include "core/proxy/config.hpp"
#include "core/proxy/diagnostics.hpp"
#include "core/proxy/files.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/mutex.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace tolvex::daemon::handlers::infra {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCaddyUnitName = "caddy";

// Failures built here share one code, so a client can tell them apart only by the message.
RpcResponse generic_error(const HandlerContext& ctx, std::string message) {
    return RpcResponse::error_response(ctx.request_id, kCodeGeneric, std::move(message));
}

// no_caddy() stands for an application that holds no proxy handle, no_actor() for a handle whose
// snapshot request failed.
std::string no_caddy() { return app::AppError::infrastructure_not_available("caddy binary not found").display(); }
std::string no_actor() { return app::AppError::infrastructure_not_available("proxy actor unavailable").display(); }

// The verb goes in as a bare infinitive: "install" gives "refusing to install the machine-wide
// tolvex CLI from a debug build".
std::string refusal(std::string_view verb) {
    return fmt::format("refusing to {} the machine-wide tolvex CLI from a debug build: /Library/Application "
                       "Support/Tolvex and /usr/local/bin belong to the production install, which a dev build must "
                       "not rewrite (DEV-BUILD-COEXISTENCE.md). Use a release build, or manage the dev copy under "
                       "this data dir.",
                       verb);
}

// The teardown reports this as the reason of a skipped step rather than as an error, since leaving
// the program in place is the intended result there.
constexpr std::string_view kDebugBuildCliSkip =
    "left the machine-wide tolvex CLI in place: this is a debug build, and /Library/Application Support/Tolvex "
    "belongs to the production install. Run `tolvex uninstall` from a release build to remove it.";

app::UninstallStepOutcome done() { return {app::UninstallStepOutcome::Done{}}; }
// For a step that had nothing to act on or does not apply to this build; a step that was tried and
// went wrong uses failed().
app::UninstallStepOutcome skipped(std::string_view reason) {
    return {app::UninstallStepOutcome::Skipped{std::string(reason)}};
}
app::UninstallStepOutcome failed(std::string error) { return {app::UninstallStepOutcome::Failed{std::move(error)}}; }

// Turns a helper's answer into a recorded outcome, so that an error in one step does not end the
// teardown before the later ones.
app::UninstallStepOutcome helper_step(const helper_bridge::BridgeResult<void>& answer) {
    return answer ? done() : failed(answer.error().display());
}

// The proxy unit's operational line; dropped when the log queue is full.
void log_proxy(const app::Tolvex& tolvex, std::string message) {
    // The log sender is optional. Without it the line is dropped and the caller carries on as
    // usual.
    if (const auto& log_tx = tolvex.parts().log_tx) {
        app::try_log_operational_via(*log_tx, kProxyUnitId.uuid(), std::string(kCaddyUnitName), std::move(message));
    }
}

// Both machine-wide verbs: refused by a development build, else the helper's
// answer.
enum class CliVerb { Install, Remove };

// Reads the build's permission and copies the bridge pointer under the lock, then waits for the
// helper without it, so a slow helper does not hold up other requests.
rt::Awaitable<RpcResponse> machine_wide_cli(const HandlerContext& ctx, CliVerb verb) {
    std::shared_ptr<const helper_bridge::HelperBridge> bridge;
    {
        auto guard = co_await lock_app(ctx);
        if (!guard) {
            co_return std::move(guard).error();
        }
        // Tested before the bridge, so a build that does not manage the program gets the refusal
        // text whether or not a bridge exists.
        if (!ctx.app.object->parts().manages_system_cli) {
            co_return generic_error(ctx, refusal(verb == CliVerb::Install ? "install" : "remove"));
        }
        // The shared_ptr copy keeps the bridge alive after the guard is gone.
        bridge = ctx.app.object->helper_bridge();
    }
    if (!bridge) {
        co_return generic_error(ctx, "helper bridge unavailable");
    }
    // The initial value is never read: both branches assign the helper's answer before the test
    // below.
    helper_bridge::BridgeResult<void> answer{};
    if (verb == CliVerb::Install) {
        answer = co_await bridge->reconcile_installed_cli();
    } else {
        answer = co_await bridge->remove_installed_cli();
    }
    if (!answer) {
        co_return generic_error(ctx, answer.error().display());
    }
    co_return RpcResponse::ok(ctx.request_id);
}

} // namespace

rt::Awaitable<RpcResponse> infrastructure_state(HandlerContext ctx) {
    app::PendingInfrastructureState pending;
    {
        auto guard = co_await lock_app(ctx);
        if (!guard) {
            co_return std::move(guard).error();
        }
        // Only gathers what can be had at once. The value is declared outside this scope because
        // it is completed after the guard is released.
        pending = app::infrastructure_state_sync(*ctx.app.object);
    }
    const app::InfrastructureState state = co_await pending.resolve_async();
    co_return RpcResponse::success(ctx.request_id, json::write<json::Value>(state));
}

rt::Awaitable<RpcResponse> release_global_resources(HandlerContext ctx) {
    auto guard = co_await lock_app(ctx);
    if (!guard) {
        co_return std::move(guard).error();
    }
    // The application object is used by reference across this wait, so the guard must not be
    // narrowed to an inner scope as in infrastructure_state.
    auto released = co_await app::release_global_resources(*ctx.app.object);
    if (!released) {
        co_return generic_error(ctx, released.error().display());
    }
    co_return RpcResponse::ok(ctx.request_id);
}

// Fills one field of the summary per step, strictly one after another: the proxy and DNS are
// stopped before the helper is asked to remove the files that belong to them.
rt::Awaitable<RpcResponse> uninstall_all(HandlerContext ctx) {
    auto guard = co_await lock_app(ctx);
    if (!guard) {
        co_return std::move(guard).error();
    }
    // These references, and the bridge reference further down, point into the application object
    // and hold only while the guard lives.
    const app::Tolvex& tolvex = *ctx.app.object;
    const app::TolvexParts& parts = tolvex.parts();
    app::UninstallSummary summary;

    // A proxy that is not there counts as skipped, not failed, because there is nothing left to
    // stop.
    if (!parts.proxy) {
        summary.proxy_stop = skipped("the reverse proxy was not running");
    } else {
        const auto stopped = co_await parts.proxy->stop();
        summary.proxy_stop = stopped ? done() : failed(stopped.error().display());
    }

    // The DNS part can exist without a manager, so both are tested before the manager is used.
    if (!parts.dns || !parts.dns->manager) {
        summary.dns_stop = skipped("DNS was not running");
    } else {
        // The DNS part has its own mutex, taken here inside the application lock. Code needing
        // both must keep that order, or two tasks could wait for each other. It is released at the
        // end of this branch, before the helper steps.
        auto dns_guard = co_await parts.dns->mutex.lock();
        const auto stopped = co_await parts.dns->manager->stop();
        summary.dns_stop = stopped ? done() : failed(stopped.error().display());
    }

    const auto& bridge = tolvex.helper_bridge();
    if (!bridge) {
        // Without a bridge the resolver and certificate steps fail, as they were due and could not
        // run. The program's step fails only in a build that manages it; in another build it would
        // have been skipped anyway.
        summary.resolver_remove = summary.ca_remove = failed("helper bridge unavailable");
        summary.installed_cli_remove =
            parts.manages_system_cli ? failed("helper bridge unavailable") : skipped(kDebugBuildCliSkip);
    } else {
        // The helper gets the top-level domain from the current settings and the certificate's
        // path under the data directory, so both must still describe what was installed.
        summary.resolver_remove = helper_step(co_await bridge->remove_resolver(tolvex.settings().tld));
        summary.ca_remove =
            helper_step(co_await bridge->remove_trusted_ca_certificate(proxy::root_ca_cert_path(tolvex.data_dir().root())));
        if (parts.manages_system_cli) {
            summary.installed_cli_remove = helper_step(co_await bridge->remove_installed_cli());
        } else {
            summary.installed_cli_remove = skipped(kDebugBuildCliSkip);
        }
    }
    co_return RpcResponse::success(ctx.request_id, json::write<json::Value>(summary));
}

rt::Awaitable<RpcResponse> proxy_routes(HandlerContext ctx) {
    std::optional<proxy::ProxyHandle> handle;
    {
        auto guard = co_await lock_app(ctx);
        if (!guard) {
            co_return std::move(guard).error();
        }
        // Copies the handle so that the actor can be asked after the lock is released.
        handle = ctx.app.object->parts().proxy;
    }
    // Starts as an array, not null, so the client gets [] on each path that adds no route.
    json::Value views = json::Value::array();
    if (handle) {
        if (auto snapshot = co_await handle->snapshot()) {
            for (const auto& route : snapshot->routes) {
                views.push_back(json::to_sorted(proxy::to_json(proxy::ProxyRouteView::from_route(route))));
            }
        }
    }
    co_return RpcResponse::success(ctx.request_id, std::move(views));
}

rt::Awaitable<RpcResponse> proxy_diagnostics(HandlerContext ctx) {
    std::optional<proxy::ProxyHandle> handle;
    fs::path data_dir;
    bool https_enabled = false;
    {
        auto guard = co_await lock_app(ctx);
        if (!guard) {
            co_return std::move(guard).error();
        }
        // The three inputs are copied under one lock and so belong to the same moment. The actor's
        // snapshot is taken later and may already reflect a newer state.
        handle = ctx.app.object->parts().proxy;
        data_dir = ctx.app.object->data_dir().root();
        https_enabled = ctx.app.object->settings().https_enabled;
    }
    // Stays empty without a proxy or when the actor fails; build_proxy_diagnostics takes the empty
    // optional as it is, so neither case needs an error here.
    std::optional<proxy::ProxySnapshot> snapshot;
    if (handle) {
        if (auto answered = co_await handle->snapshot()) {
            snapshot = std::move(*answered);
        }
    }
    const auto diagnostics = proxy::build_proxy_diagnostics(snapshot, data_dir, https_enabled);
    co_return RpcResponse::success(ctx.request_id, json::to_sorted(proxy::to_json(diagnostics)));
}

rt::Awaitable<RpcResponse> revert_proxy_to_last_good(HandlerContext ctx) {
    // Held for the whole method, across the actor's round trip.
    auto guard = co_await lock_app(ctx);
    if (!guard) {
        co_return std::move(guard).error();
    }
    const auto handle = ctx.app.object->parts().proxy;
    if (!handle) {
        co_return generic_error(ctx, no_caddy());
    }
    auto reverted = co_await handle->revert_to_last_good();
    if (!reverted) {
        co_return generic_error(ctx, "revert_proxy_to_last_good failed: " + reverted.error().display());
    }
    json::Value result = json::Value::object();
    // false is still a successful answer: having nothing to go back to is a normal result, whereas
    // a missing proxy is an error.
    result["reverted"] = *reverted;
    co_return RpcResponse::success(ctx.request_id, std::move(result));
}

// Takes the actor's snapshot, generates the document from it, adapts that to the listener mode and
// writes the file. The log gets one line for the request and one for its outcome.
rt::Awaitable<RpcResponse> prepare_proxy_config(HandlerContext ctx) {
    auto guard = co_await lock_app(ctx);
    if (!guard) {
        co_return std::move(guard).error();
    }
    const app::Tolvex& tolvex = *ctx.app.object;
    const auto& handle = tolvex.parts().proxy;
    if (!handle) {
        co_return generic_error(ctx, no_caddy());
    }
    // Unlike in proxy_routes, a failed snapshot is an error here. Going on without routes would
    // overwrite the desired configuration with one that serves nothing.
    auto snapshot = co_await handle->snapshot();
    if (!snapshot) {
        co_return generic_error(ctx, no_actor());
    }
    const fs::path caddy_dir = tolvex.data_dir().caddy_dir();
    const fs::path config_path = caddy_dir / proxy::kDesiredConfigFile;
    // Captures by reference and is called again after the write for the success line; the failure
    // line reuses the text made before it.
    const auto summary = [&] {
        return proxy::format_proxy_config_summary(config_path, snapshot->admin_socket, snapshot->routes);
    };
    const std::string requested = summary();
    log_proxy(tolvex, "prepare_proxy_config requested: " + requested);
    // The file holds what the installed Caddy runs, in the listener form of
    // its last start. The preview is not applied: the file keeps the time
    // of the last configuration Caddy took, which the diagnostics report.
    const json::Value document = proxy::adapt_for_listener_mode(
        proxy::generate_caddy_config(snapshot->routes, snapshot->admin_socket, tolvex.settings().https_enabled,
                                     caddy_dir / "data", snapshot->fallback),
        snapshot->listener_mode);
    // An existing directory is no error for create_directories. One that cannot be made is left
    // for the write below to report, so the client gets a single error.
    std::error_code ignored;
    fs::create_directories(caddy_dir, ignored);
    auto written = proxy::write_caddy_config(document, config_path, proxy::ConfigTime::KeepPrevious);
    if (!written) {
        log_proxy(tolvex, "prepare_proxy_config failed: " + requested + " error=" + written.error().display());
        co_return generic_error(ctx, "proxy error: " + written.error().display());
    }
    log_proxy(tolvex, "prepare_proxy_config wrote config: " + summary());
    co_return RpcResponse::success(ctx.request_id, json::Value::object({{"config_path", lossy_path(config_path)}}));
}

rt::Awaitable<RpcResponse> retry_chown_caddy_data(HandlerContext ctx) {
    // An optional, so that the value can be built inside the locked scope and still be there for
    // the helper call after it.
    std::optional<app::AppDataDir> data_dir;
    std::shared_ptr<const helper_bridge::HelperBridge> bridge;
    {
        auto guard = co_await lock_app(ctx);
        if (!guard) {
            co_return std::move(guard).error();
        }
        data_dir.emplace(ctx.app.object->data_dir());
        bridge = ctx.app.object->helper_bridge();
    }
    if (!bridge) {
        co_return generic_error(ctx, "helper bridge unavailable");
    }
    const auto repaired = co_await app::chown_caddy_dir_to_user(*data_dir, *bridge, nullptr);
    if (!repaired) {
        co_return generic_error(ctx, repaired.error().display());
    }
    co_return RpcResponse::ok(ctx.request_id);
}

rt::Awaitable<RpcResponse> system_shim_status(HandlerContext ctx) {
    auto guard = co_await lock_app(ctx);
    if (!guard) {
        co_return std::move(guard).error();
    }
    // This call does not suspend, so the lock is held for just as long as it takes. The same goes
    // for installing and removing the shims below.
    const auto status = app::system_shim_status(*ctx.app.object);
    co_return RpcResponse::success(ctx.request_id, json::write<json::Value>(status));
}

rt::Awaitable<RpcResponse> install_system_shims(HandlerContext ctx) {
    auto guard = co_await lock_app(ctx);
    if (!guard) {
        co_return std::move(guard).error();
    }
    auto installed = app::install_system_shims(*ctx.app.object);
    if (!installed) {
        co_return generic_error(ctx, installed.error().display());
    }
    // Only the status member of the install result goes to the client, in place of a bare
    // acknowledgement.
    co_return RpcResponse::success(ctx.request_id, json::write<json::Value>(installed->status));
}

rt::Awaitable<RpcResponse> remove_system_shims(HandlerContext ctx) {
    auto guard = co_await lock_app(ctx);
    if (!guard) {
        co_return std::move(guard).error();
    }
    auto removed = app::remove_system_shims(*ctx.app.object);
    if (!removed) {
        co_return generic_error(ctx, removed.error().display());
    }
    co_return RpcResponse::ok(ctx.request_id);
}

rt::Awaitable<RpcResponse> reconcile_installed_cli(HandlerContext ctx) {
    // machine_wide_cli takes the context by reference. That works because this coroutine owns it
    // and stays suspended until the inner one has finished.
    co_return co_await machine_wide_cli(ctx, CliVerb::Install);
}

rt::Awaitable<RpcResponse> remove_installed_cli(HandlerContext ctx) {
    co_return co_await machine_wide_cli(ctx, CliVerb::Remove);
}

} // namespace tolvex::daemon::handlers::infra
