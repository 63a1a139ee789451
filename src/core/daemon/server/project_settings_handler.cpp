#include "core/daemon/server/project_settings_handler.hpp"

#include "core/app/disk_copy.hpp"
#include "core/app/parts.hpp"
#include "core/app/project_ops.hpp"
#include "core/app/running_projects.hpp"
#include "core/base/json.hpp"
#include "core/daemon/server/params.hpp"
#include "core/daemon/server/response.hpp"
#include "core/node/version.hpp"
#include "core/process/port_probe.hpp"
#include "core/projects/registry.hpp"
#include "core/projects/settings_request.hpp"
#include "core/projects/validator.hpp"
#include "core/proxy/middleware.hpp"
#include "core/runtime/mutex.hpp"
#include "core/app/service_edges.hpp"
#include "core/services/runtime/controller.hpp"
#include "core/services/registry.hpp"
#include "core/units/registry/handle.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tolvex::daemon {

namespace {

// Unset and Unknown read as Proxy wherever the mode is tested.
units::AddressMode effective_address_mode(std::optional<units::AddressMode> mode) {
    return mode && *mode != units::AddressMode::Unknown ? *mode : units::AddressMode::Proxy;
}

// The stored address of the project before the change.
struct StoredAddress {
    std::optional<std::string> custom_subdomain;
    std::optional<std::uint16_t> localhost_port;
    std::optional<units::AddressMode> address_mode;
    std::optional<bool> serve_proxy_route;
};

// Merges the request into what is stored and checks the address changes.
// Answers whether the routes must be rebuilt; nothing is stored yet. Runs
// under the application lock, the port probe included.
rt::Awaitable<Result<bool, app::AppError>> prepare_settings_change(app::Tolvex& tolvex, const Uuid& id,
                                                                   ::tolvex::projects::ProjectSettings& next) {
    const ::tolvex::projects::Project* project = app::get_project(tolvex, id);
    if (project == nullptr) {
        // The registry update answers for the unknown id.
        co_return false;
    }
    next.custom_icon = project->settings.custom_icon;
    next.last_ran_at = project->settings.last_ran_at;
    const StoredAddress stored{project->settings.custom_subdomain, project->settings.localhost_port,
                               project->settings.address_mode, project->settings.serve_proxy_route};
    const bool port_requested = next.localhost_port.has_value();
    const std::vector<::tolvex::projects::Project>& all = tolvex.projects().projects;

    std::unordered_set<std::uint16_t> taken;
    for (const auto& other : all) {
        if (other.id != id && other.settings.localhost_port) {
            taken.insert(*other.settings.localhost_port);
        }
    }
    const units::AddressMode mode = effective_address_mode(next.address_mode);
    auto front = ::tolvex::projects::resolve_localhost_front_port(mode, next.localhost_port, stored.localhost_port,
                                                                  tolvex.port_pool(), taken);
    if (!front) {
        co_return Err(app::AppError::process(AnyError(std::move(front).error())));
    }
    next.localhost_port = *front;
    if (!next.serve_proxy_route) {
        next.serve_proxy_route = stored.serve_proxy_route;
    }

    const bool subdomain_changed = next.custom_subdomain != stored.custom_subdomain;
    const bool mode_changed = next.address_mode != stored.address_mode;
    const bool port_changed = next.localhost_port != stored.localhost_port;
    const bool rebuild_routes = subdomain_changed || mode_changed || port_changed ||
                                next.serve_proxy_route != stored.serve_proxy_route;

    if (subdomain_changed) {
        if (auto failure = ::tolvex::projects::validate_set_subdomain(all, id, next.custom_subdomain)) {
            co_return Err(app::AppError::unit_failure(std::move(*failure)));
        }
    }
    if (mode_changed || port_changed) {
        if (auto failure = ::tolvex::projects::validate_set_address_mode(all, id, mode, next.localhost_port)) {
            co_return Err(app::AppError::unit_failure(std::move(*failure)));
        }
    }

    // Only a port the request names, new to every project, is probed: a
    // listener there belongs to another program.
    const std::optional<std::uint16_t> port = next.localhost_port;
    const bool port_is_new = std::none_of(all.begin(), all.end(), [&](const ::tolvex::projects::Project& p) {
        return ::tolvex::projects::is_localhost_mode(p.settings.address_mode) && p.settings.localhost_port == port;
    });
    const bool probe = (mode_changed || port_changed) && port_requested &&
                       ::tolvex::projects::is_localhost_mode(next.address_mode) && port.has_value() && port_is_new;
    if (probe && tolvex.parts().pool != nullptr) {
        if (auto taken = co_await process::probe_taken_port(*tolvex.parts().pool, *port)) {
            units::UnitFailure failure(units::FailureKind(
                units::FailureKind::PortInUse{"localhost", *port, std::nullopt, std::move(taken->holder)}));
            co_return Err(app::AppError::unit_failure(std::move(failure)));
        }
    }
    co_return rebuild_routes;
}

// The settings members of a request (`changes` when `is_change`, else the
// whole settings), checked strictly, with each address mode given in its
// written name. A member the settings do not have is refused, null or not (a
// misspelt or guessed name: the caller would take the answer for the change
// made), and so is a mode that is none of the names (a file's reader would
// keep it as Unknown). `stored` is the project's current settings as written:
// a member equal to it is what the client read back, kept as it is (a newer
// version's stored mode included). The icon and the time of the last run are
// the daemon's to set; the whole settings of an older client carry them as it
// read them, and they are kept from what is stored.
Result<json::Value, std::string> requested_settings(const json::Value& given, const json::Value& stored,
                                                    bool is_change) {
    if (!given.is_object()) {
        return Err(json::DecodeError::invalid_type(given, "struct ProjectSettings").display());
    }
    json::Value out = given;
    for (auto it = out.begin(); it != out.end(); ++it) {
        const std::string& key = it.key();
        if (!::tolvex::projects::is_settings_member(key)) {
            return Err(::tolvex::projects::unknown_settings_member(key, is_change));
        }
        if (is_change && key == "custom_icon") {
            return Err(std::string("`custom_icon` can't be changed by a settings update: the icon is chosen with "
                                   "set_custom_icon and cleared with clear_custom_icon"));
        }
        if (is_change && key == "last_ran_at") {
            return Err(std::string("`last_ran_at` can't be changed: the daemon records when a run last ended"));
        }
        const auto was = stored.find(key);
        if (it.value().is_null() || (was != stored.end() && *was == it.value())) {
            continue;
        }
        auto read = ::tolvex::projects::read_requested_settings(json::Value::object({{key, it.value()}}));
        if (!read) {
            return Err(key + ": " + read.error().display());
        }
        if (key == "address_mode" && read->address_mode) {
            it.value() = json::write<json::Value>(*read->address_mode);
        }
    }
    return out;
}

// A running project's capture listener takes the new switches (unset is
// off); nothing is restarted.
rt::Awaitable<void> push_capture_switches(app::Tolvex& tolvex, const Uuid& id) {
    const app::RunningProject* record = app::running_project(tolvex, id);
    const ::tolvex::projects::Project* project = app::get_project(tolvex, id);
    const auto& middleware = tolvex.parts().middleware;
    if (record == nullptr || !record->capture_port || project == nullptr || !middleware) {
        co_return;
    }
    proxy::CaptureOptions options;
    options.response_bodies = project->settings.capture_response_bodies.value_or(false);
    options.ws_frames = project->settings.capture_ws_frames.value_or(false);
    options.reveal_redacted = project->settings.reveal_redacted.value_or(false);
    co_await middleware->set_options(id, options);
}

} // namespace

namespace handlers::projects {

rt::Awaitable<RpcResponse> update_project_settings(HandlerContext ctx) {
    auto id = extract_uuid(ctx.params, "id");
    if (!id) {
        co_return with_request_id(std::move(id).error(), ctx.request_id);
    }
    // {"settings": {...}} replaces the project's settings (older clients and
    // the AI tools send this); {"changes": {"member": value or null, ...}}
    // changes only those members of the project's current settings, under
    // the application lock, so that two clients changing different members
    // both keep theirs.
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

    auto guard = co_await lock_app(ctx);
    if (!guard) {
        co_return std::move(guard).error();
    }
    app::Tolvex& tolvex = *ctx.app.object;
    const ::tolvex::projects::Project* current = app::get_project(tolvex, *id);
    if (current == nullptr) {
        co_return app_error_response(ctx.request_id, app::AppError::project_not_found(*id), ctx.daemon_log_path);
    }
    const json::Value stored = json::write<json::Value>(current->settings);
    auto requested = requested_settings(changes != nullptr ? *changes : *member, stored, changes != nullptr);
    if (!requested) {
        co_return RpcResponse::error_response(ctx.request_id, kCodeInvalidParams,
                                              "invalid settings: " + requested.error());
    }
    auto decoded = json::read<::tolvex::projects::ProjectSettings>(
        changes != nullptr ? app::apply_member_changes(stored, *requested) : *requested);
    if (!decoded) {
        co_return RpcResponse::error_response(ctx.request_id, kCodeInvalidParams,
                                              "invalid settings: " + decoded.error().display());
    }
    // A Node.js version is read now, as every start would read it; a value
    // the project already holds is what the client read back and stays.
    if (decoded->node_version && decoded->node_version != current->settings.node_version) {
        if (auto refusal = node::version_request_refusal(*decoded->node_version)) {
            co_return RpcResponse::error_response(ctx.request_id, kCodeInvalidParams,
                                                  "invalid settings: node_version: " + *refusal);
        }
    }
    // A change that names the localhost port is kept or refused, never
    // dropped in silence.
    if (changes != nullptr && changes->contains("localhost_port")) {
        if (auto failure = ::tolvex::projects::validate_localhost_port_change(
                effective_address_mode(decoded->address_mode), decoded->localhost_port,
                current->settings.localhost_port)) {
            co_return app_error_response(ctx.request_id, app::AppError::unit_failure(std::move(*failure)),
                                         ctx.daemon_log_path);
        }
    }
    std::optional<::tolvex::projects::ProjectSettings> whole = std::move(*decoded);
    ::tolvex::projects::ProjectSettings next = std::move(*whole);

    auto prepared = co_await prepare_settings_change(tolvex, *id, next);
    if (!prepared) {
        co_return app_error_response(ctx.request_id, prepared.error(), ctx.daemon_log_path);
    }
    auto changed =
        app::change_registry(tolvex, [&](::tolvex::projects::ProjectRegistry& registry) -> Result<void, app::AppError> {
            if (auto updated = registry.update_settings(*id, std::move(next)); !updated) {
                return Err(app::AppError::project(AnyError(std::move(updated).error())));
            }
            return {};
        });
    if (!changed) {
        co_return app_error_response(ctx.request_id, changed.error(), ctx.daemon_log_path);
    }
    co_await push_capture_switches(tolvex, *id);
    if (*prepared) {
        co_await app::push_rebuilt_routes(tolvex);
    }

    const units::RegistryHandle registry = tolvex.registry();
    if (auto snapshot = co_await registry.snapshot(); !snapshot) {
        co_return RpcResponse::error_response(ctx.request_id, kCodeGeneric,
                                              "unit registry snapshot: " + snapshot.error().display());
    }
    const ::tolvex::projects::Project* project = app::get_project(tolvex, *id);
    if (project == nullptr) {
        co_return app_error_response(ctx.request_id, app::AppError::project_not_found(*id), ctx.daemon_log_path);
    }
    if (const auto& manager = tolvex.parts().services) {
        co_await app::sync_project_service_edges(registry, *project, manager->registry_copy());
    }
    co_return RpcResponse::ok(ctx.request_id);
}

} // namespace handlers::projects

} // namespace tolvex::daemon
