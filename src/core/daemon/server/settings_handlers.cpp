#include "core/daemon/server/settings_handlers.hpp"

#include "core/app/corporate_ca.hpp"
#include "core/app/disk_copy.hpp"
#include "core/app/logging.hpp"
#include "core/app/parts.hpp"
#include "core/base/json.hpp"
#include "core/daemon/orchestration.hpp"
#include "core/daemon/server/response.hpp"
#include "core/helper_protocol/tld_policy.hpp"
#include "core/node/version.hpp"
#include "core/proxy/controller.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/mutex.hpp"
#include "core/settings/settings_request.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <unistd.h>

namespace tolvex::daemon::handlers::settings {

namespace {

using ::tolvex::settings::AppSettings;

json::Value corporate_ca_status_json(const app::CorporateCaContext& context) {
    json::Value out = json::Value::object();
    out["detected_count"] = context.subjects.size();
    out["subjects"] = json::write<json::Value>(context.subjects);
    return out;
}

// The one way the daemon's settings change: `next` is saved off the
// connection's thread (the write is flushed to disk), keeping what another
// program changed in config.json meanwhile, and that merge becomes the
// daemon's settings only once it is on disk. A failed save leaves the
// daemon's settings and what it remembers of the file as they were, so a
// later save cannot write the change the client was told had failed.
rt::Awaitable<Result<void, ::tolvex::settings::SettingsError>> change_settings(app::Tolvex& app, AppSettings next) {
    auto& parts = app.parts();
    struct Saving {
        std::filesystem::path path;
        AppSettings held;
        app::DiskCopy<AppSettings> disk;
        Result<void, ::tolvex::settings::SettingsError> outcome = {};
    };
    Saving saving{app.data_dir().config_path(), std::move(next), parts.settings_disk};
    auto save = [saving = std::move(saving)]() mutable {
        saving.outcome = app::save_settings(saving.path, saving.held, saving.disk);
        return std::move(saving);
    };
    // Not a conditional expression around the co_await: g++ 12 destroys the
    // result of such an expression twice.
    std::optional<Saving> done;
    if (parts.pool == nullptr) {
        done.emplace(save());
    } else {
        done.emplace(co_await rt::run_blocking(*parts.pool, std::move(save)));
    }
    if (!done->outcome) {
        co_return std::move(done->outcome);
    }
    app.settings_mut() = std::move(done->held);
    parts.settings_disk = std::move(done->disk);
    co_return std::move(done->outcome);
}

// A new top-level domain reaches the readers of the shared copy, the DNS
// resolver (restarted when it runs) and the reverse proxy. Nothing here is
// answered to the client.
rt::Awaitable<void> apply_tld(app::Tolvex& app, const std::string& tld) {
    auto& parts = app.parts();
    if (parts.shared_tld) {
        parts.shared_tld->set(tld);
    }
    if (parts.dns_controller) {
        parts.dns_controller->set_tld(tld);
    }
    auto units = co_await app.registry().snapshot();
    if (units) {
        const units::Unit* dns = units->get(kDnsUnitId);
        if (dns != nullptr && dns->lifecycle.is<units::Lifecycle::Active>()) {
            auto restarted = co_await app.registry().restart_unit(kDnsUnitId);
            if (!restarted && parts.log_tx) {
                app::try_log_infra_via(*parts.log_tx, logs::LogLevel::Warn,
                                       fmt::format("[dns] applying TLD .{} failed on restart: {}", tld,
                                                   restarted.error().debug()));
            }
        }
    }
    if (parts.proxy) {
        (void)co_await parts.proxy->set_tld(tld);
    }
}

// HTTPS on or off reaches the reverse proxy, and the proxy unit depends on
// the privileged helper exactly while HTTPS is on (ports 443 and 80 need it).
rt::Awaitable<void> apply_https(app::Tolvex& app, bool enabled) {
    auto& parts = app.parts();
    if (parts.proxy) {
        (void)co_await parts.proxy->set_https(enabled);
    }
    if (parts.proxy_controller) {
        // The next start asks the helper for port 443 too, or no longer.
        parts.proxy_controller->https_flag()->store(enabled);
    }
    units::ConfigChange change = enabled ? units::ConfigChange(units::ConfigChange::AddDependency{kHelperBootstrapUnitId})
                                         : units::ConfigChange(units::ConfigChange::RemoveDependency{kHelperBootstrapUnitId});
    (void)co_await app.registry().apply_change(kProxyUnitId, std::move(change));
}

} // namespace

rt::Awaitable<RpcResponse> get_settings(HandlerContext ctx) {
    auto guard = co_await lock_app(ctx);
    if (!guard) {
        co_return std::move(guard).error();
    }
    co_return RpcResponse::success(ctx.request_id, json::write<json::Value>(ctx.app.object->settings()));
}

// Params {"settings": {...}} replace the whole settings (older clients and
// the AI tools send this); {"changes": {"member": value or null, ...}} change
// only those members of the daemon's current settings, under the application
// lock, so that two clients changing different members both keep theirs.
rt::Awaitable<RpcResponse> update_settings(HandlerContext ctx) {
    const json::Value absent;
    const json::Value* member = &absent;
    const json::Value* changes = nullptr;
    if (ctx.params.is_object()) {
        if (auto found = ctx.params.find("changes"); found != ctx.params.end()) {
            changes = &*found;
        } else if (auto whole = ctx.params.find("settings"); whole != ctx.params.end()) {
            member = &*whole;
        }
    }
    if (changes != nullptr && !changes->is_object()) {
        co_return RpcResponse::error_response(ctx.request_id, kCodeInvalidParams,
                                              "invalid settings: \"changes\" must be an object");
    }
    // A member the settings do not have would be dropped by the reader, and
    // the client told its change was made.
    if (auto unknown = ::tolvex::settings::refuse_unknown_members(changes != nullptr ? *changes : *member)) {
        co_return RpcResponse::error_response(ctx.request_id, kCodeInvalidParams,
                                              "invalid settings: " + unknown->display());
    }
    std::optional<AppSettings> whole;
    if (changes == nullptr) {
        auto decoded = json::read<AppSettings>(*member);
        if (!decoded) {
            co_return RpcResponse::error_response(ctx.request_id, kCodeInvalidParams,
                                                  "invalid settings: " + decoded.error().display());
        }
        whole = std::move(*decoded);
    }

    auto guard = co_await lock_app(ctx);
    if (!guard) {
        co_return std::move(guard).error();
    }
    app::Tolvex& app = *ctx.app.object;
    if (changes != nullptr) {
        auto decoded = json::read<AppSettings>(
            app::apply_member_changes(json::write<json::Value>(app.settings()), *changes));
        if (!decoded) {
            co_return RpcResponse::error_response(ctx.request_id, kCodeInvalidParams,
                                                  "invalid settings: " + decoded.error().display());
        }
        whole = std::move(*decoded);
    }
    AppSettings next = std::move(*whole);
    // Read as every start reads it; a value already held stays as it is.
    if (next.default_node_version && next.default_node_version != app.settings().default_node_version) {
        if (auto refusal = node::version_request_refusal(*next.default_node_version)) {
            co_return RpcResponse::error_response(ctx.request_id, kCodeInvalidParams,
                                                  "invalid settings: default_node_version: " + *refusal);
        }
    }
    if (auto valid = next.validate(); !valid) {
        co_return app_error_response(ctx.request_id, app::AppError::settings(AnyError(std::move(valid).error())),
                                     ctx.daemon_log_path);
    }
    // A domain the helper will never route for this user is refused now,
    // not at the next `up`. Root's requests the helper grants whatever the
    // domain.
    if (next.tld != app.settings().tld && ::geteuid() != 0) {
        const auto admin = helper_protocol::admin_allowed_tlds(std::string(helper_protocol::kAdminConfigPath));
        if (!helper_protocol::member_may_route_tld(next.tld, admin)) {
            co_return app_error_response(
                ctx.request_id,
                app::AppError::settings(AnyError(::tolvex::settings::SettingsError::invalid_tld(
                    next.tld, fmt::format("the system helper routes only top-level domains reserved for private use "
                                          "({}) or ones the administrator allowed in {}",
                                          fmt::join(helper_protocol::kPrivateUseTlds, ", "),
                                          helper_protocol::kAdminConfigPath)))),
                ctx.daemon_log_path);
        }
    }
    // What is applied is what differs after the save, which also takes the
    // edits made to config.json meanwhile.
    const AppSettings before = app.settings();
    auto saved = co_await change_settings(app, std::move(next));
    if (!saved) {
        co_return app_error_response(ctx.request_id, app::AppError::settings(AnyError(std::move(saved).error())),
                                     ctx.daemon_log_path);
    }
    const AppSettings& current = app.settings();
    const bool tld_changed = before.tld != current.tld;
    const bool https_changed = before.https_enabled != current.https_enabled;
    const bool detection_changed = before.corporate_ca_detection != current.corporate_ca_detection;
    if (detection_changed) {
        app::apply_corporate_ca(app);
    }
    if (tld_changed) {
        const std::string tld = app.settings().tld;
        co_await apply_tld(app, tld);
    }
    if (https_changed) {
        const bool enabled = app.settings().https_enabled;
        co_await apply_https(app, enabled);
    }
    co_return RpcResponse::ok(ctx.request_id);
}

rt::Awaitable<RpcResponse> list_frameworks(HandlerContext ctx) {
    json::Value rows = json::Value::array();
    {
        auto guard = co_await lock_app(ctx);
        if (!guard) {
            co_return std::move(guard).error();
        }
        const auto& registry = ctx.app.object->parts().frameworks;
        if (registry) {
            for (const auto& framework : registry->frameworks()) {
                json::Value row = json::Value::object();
                row["id"] = std::string(framework->id());
                row["display_name"] = std::string(framework->display_name());
                row["default_port"] = framework->default_port();
                rows.push_back(std::move(row));
            }
        }
    }
    co_return RpcResponse::success(ctx.request_id, std::move(rows));
}

rt::Awaitable<RpcResponse> corporate_ca_status(HandlerContext ctx) {
    auto guard = co_await lock_app(ctx);
    if (!guard) {
        co_return std::move(guard).error();
    }
    co_return RpcResponse::success(ctx.request_id, corporate_ca_status_json(ctx.app.object->parts().corporate_ca));
}

rt::Awaitable<RpcResponse> rescan_corporate_cas(HandlerContext ctx) {
    auto guard = co_await lock_app(ctx);
    if (!guard) {
        co_return std::move(guard).error();
    }
    const auto& context = app::apply_corporate_ca(*ctx.app.object);
    co_return RpcResponse::success(ctx.request_id, corporate_ca_status_json(context));
}

} // namespace tolvex::daemon::handlers::settings
