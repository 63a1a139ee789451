#include "core/daemon/server/project_handlers.hpp"

#include "core/app/app.hpp"
#include "core/app/data_dir.hpp"
#include "core/app/derived_stacks.hpp"
#include "core/app/infra.hpp"
#include "core/app/logging.hpp"
#include "core/app/parts.hpp"
#include "core/app/project_ops.hpp"
#include "core/app/project_toolchain.hpp"
#include "core/app/project_view.hpp"
#include "core/app/running_projects.hpp"
#include "core/app/service_edges.hpp"
#include "core/app/wire.hpp"
#include "core/base/json.hpp"
#include "core/base/utf8.hpp"
#include "core/daemon/server/params.hpp"
#include "core/daemon/server/response.hpp"
#include "core/daemon/server/warmups.hpp"
#include "core/git/facts/git.hpp"
#include "core/project_appearance/appearance.hpp"
#include "core/projects/registry.hpp"
#include "core/projects/runtime/controller.hpp"
#include "core/services/runtime/controller.hpp"
#include "core/units/registry/handle.hpp"
#include "core/wrangler/project_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace tolvex::daemon::handlers::project_registry {

namespace {

namespace reg = ::tolvex::projects;

RpcResponse registry_serialization_error(std::uint64_t id, const std::string& why) {
    return RpcResponse::error_response(id, kCodeGeneric, "serialization error: " + why);
}

RpcResponse registry_project_error(std::uint64_t id, reg::ProjectError error) {
    return RpcResponse::error_response(id, kCodeGeneric, app::AppError::project(std::move(error)).display());
}

// -32050 "project not found: {id}".
RpcResponse registry_not_found(const HandlerContext& ctx, const Uuid& project) {
    return app_error_response(ctx.request_id, app::AppError::project_not_found(project), ctx.daemon_log_path);
}

// Null, or the application error's answer.
RpcResponse registry_void_answer(const HandlerContext& ctx, const Result<void, app::AppError>& outcome) {
    if (!outcome) {
        return app_error_response(ctx.request_id, outcome.error(), ctx.daemon_log_path);
    }
    return RpcResponse::ok(ctx.request_id);
}

// The project's view with its address, or the serialization error.
RpcResponse registry_view_answer(std::uint64_t id, const app::Tolvex& tolvex, const reg::Project& project,
                                 bool proxy_serving) {
    auto written = app::write_project_view<json::Value>(app::project_view_with_url(tolvex, project, proxy_serving));
    if (!written) {
        return registry_serialization_error(id, written.error());
    }
    return RpcResponse::success(id, std::move(*written));
}

// Registers (or updates) the unit of a just-added project, then gives it
// its edges on the installed services its settings link. The answer when
// the registration fails.
rt::Awaitable<std::optional<RpcResponse>> register_added_unit(const HandlerContext& ctx, app::Tolvex& tolvex,
                                                              const Uuid& project_id) {
    const reg::Project* found = app::get_project(tolvex, project_id);
    if (found == nullptr) {
        co_return registry_not_found(ctx, project_id);
    }
    const reg::Project project = *found;
    units::Unit unit = reg::ProjectController::unit_for(project, tolvex.data_dir().projects_dir(), {});
    const units::UnitId unit_id = unit.id;
    if (auto registered = co_await tolvex.registry().register_or_update_unit(std::move(unit)); !registered) {
        co_return RpcResponse::error_response(
            ctx.request_id, kCodeGeneric,
            fmt::format("register project unit {}: {}", unit_id.to_string(), registered.error().display()));
    }
    if (tolvex.service_manager()) {
        co_await app::sync_project_service_edges(tolvex.registry(), project, tolvex.service_manager()->registry_copy());
    }
    co_return std::nullopt;
}

// The record of one running project as clients are shown it.
app::RunningProjectInfo running_info(const app::Tolvex& tolvex, const app::RunningProject& run,
                                     const std::optional<std::string>& lan_ip) {
    app::RunningProjectInfo info;
    info.project_id = run.project_id;
    const reg::Project* project = app::get_project(tolvex, run.project_id);
    info.project_name = project != nullptr ? project->name : std::string("unknown");
    info.subdomain = run.subdomain;
    if (run.capture_port) {
        info.port = run.capture_port;
    } else if (run.dev_port != 0) {
        info.port = run.dev_port;
    }
    info.upstream_https = run.upstream_https;
    info.node_version = run.node_version.to_string();
    info.framework_id = run.framework_id;
    const auto& frameworks = tolvex.parts().frameworks;
    const auto* framework = frameworks ? frameworks->get(run.framework_id) : nullptr;
    info.framework_name = framework != nullptr ? std::string(framework->display_name()) : run.framework_id;
    info.tool_version = run.tool_version.value_or("");
    info.state = run.process.state();
    info.network_host = run.network_host;
    if (run.network_host) {
        info.lan_ip = lan_ip;
    }
    if (run.share) {
        info.share_status = std::string(run.share->phase.word());
        if (const std::string* url = run.share->phase.url()) {
            info.share_url = *url;
        }
    }
    info.capture_active = run.capture_port.has_value();
    info.sidecar_active = run.sidecar_token.has_value();
    return info;
}

} // namespace

rt::Awaitable<RpcResponse> list_projects(HandlerContext ctx) {
    auto guard = co_await lock_app(ctx);
    if (!guard) {
        co_return std::move(guard).error();
    }
    app::Tolvex& tolvex = *ctx.app.object;
    app::sync_registry_if_changed(tolvex);
    const bool serving = co_await app::proxy_serving(tolvex);
    json::Value out = json::Value::array();
    for (const auto& project : tolvex.projects().projects) {
        auto written = app::write_project_view<json::Value>(app::project_view_with_url(tolvex, project, serving));
        if (!written) {
            co_return registry_serialization_error(ctx.request_id, written.error());
        }
        out.push_back(std::move(*written));
    }
    co_return RpcResponse::success(ctx.request_id, std::move(out));
}

rt::Awaitable<RpcResponse> get_project(HandlerContext ctx) {
    auto locked = co_await uuid_then_lock(ctx, "id");
    if (!locked) {
        co_return std::move(locked).error();
    }
    const Uuid& id = locked->id;
    const app::Tolvex& tolvex = *ctx.app.object;
    const reg::Project* project = app::get_project(tolvex, id);
    if (project == nullptr) {
        co_return registry_not_found(ctx, id);
    }
    const bool serving = co_await app::proxy_serving(tolvex);
    co_return registry_view_answer(ctx.request_id, tolvex, *project, serving);
}

rt::Awaitable<RpcResponse> add_project(HandlerContext ctx) {
    auto path_given = extract_absolute_path(ctx.params, "path");
    if (!path_given) {
        co_return with_request_id(std::move(path_given).error(), ctx.request_id);
    }
    const std::filesystem::path path = std::move(*path_given);
    auto guard = co_await lock_app(ctx);
    if (!guard) {
        co_return std::move(guard).error();
    }
    app::Tolvex& tolvex = *ctx.app.object;

    // Recognised by the first framework that knows the directory (its
    // package manifest read once).
    const auto detection = tolvex.parts().frameworks ? tolvex.parts().frameworks->detect(path) : std::nullopt;
    if (!detection) {
        co_return registry_project_error(ctx.request_id, reg::ProjectError(reg::ProjectError::NoFrameworkDetected{path}));
    }
    auto remote = co_await git::detect_remote(path, app::child_environment(tolvex));
    const auto appearance = project_appearance::infer(path, detection->framework_id);

    std::optional<Uuid> added_id;
    std::optional<reg::ProjectError> refused;
    std::optional<app::PendingInferredIcon> icon;
    auto changed = app::change_registry(tolvex, [&](reg::ProjectRegistry& next) -> Result<void, app::AppError> {
        const wrangler::WranglerFileReader wrangler_reader;
        auto added = next.add(path, *detection, std::move(remote), wrangler_reader);
        if (!added) {
            refused = std::move(added).error();
            return Err(app::AppError::project(AnyError(*refused)));
        }
        added_id = (*added)->id;
        icon = app::apply_inferred_appearance(tolvex, next, *added_id, appearance);
        return {};
    });
    // The project is added without its icon rather than refused for it.
    if (auto settled = app::settle_inferred_icon(tolvex, std::move(icon), changed.has_value()); !settled) {
        app::try_log_infra_via(tolvex.log_sender(), logs::LogLevel::Warn,
                               "[appearance] icon copy failed for project " + added_id->to_string() + ": " +
                                   settled.error().display());
    }
    if (refused) {
        co_return registry_project_error(ctx.request_id, std::move(*refused));
    }
    if (!changed) {
        co_return app_error_response(ctx.request_id, changed.error(), ctx.daemon_log_path);
    }
    // From here on the project stays registered whatever fails.
    const Uuid project_id = *added_id;
    if (auto failed = co_await register_added_unit(ctx, tolvex, project_id)) {
        co_return std::move(*failed);
    }
    co_await app::push_rebuilt_routes(tolvex);
    co_await app::reconcile_cloudflare_stacks(tolvex);
    warm_after_project_added(tolvex, project_id);
    co_return RpcResponse::success(ctx.request_id, json::Value::object({{"id", project_id.to_string()}}));
}

rt::Awaitable<RpcResponse> remove_project(HandlerContext ctx) {
    auto locked = co_await uuid_then_lock(ctx, "id");
    if (!locked) {
        co_return std::move(locked).error();
    }
    const Uuid& id = locked->id;
    app::Tolvex& tolvex = *ctx.app.object;

    if (app::running_project(tolvex, id) != nullptr) {
        if (auto stopped = co_await app::stop_project(tolvex, id); !stopped) {
            co_return app_error_response(ctx.request_id, stopped.error(), ctx.daemon_log_path);
        }
    }
    const reg::Project* listed = app::get_project(tolvex, id);
    if (listed == nullptr) {
        co_return registry_project_error(ctx.request_id, reg::ProjectError(reg::ProjectError::NotFound{id}));
    }
    reg::Project removed = *listed;

    // The file first: while it still lists the project, nothing of the
    // project is deleted, and a failed write leaves everything as it was.
    auto changed = app::change_registry(tolvex, [&](reg::ProjectRegistry& next) -> Result<void, app::AppError> {
        std::erase_if(next.projects, [&](const reg::Project& p) { return p.id == id; });
        return {};
    });
    if (!changed) {
        co_return app_error_response(ctx.request_id, changed.error(), ctx.daemon_log_path);
    }

    // The stores let go of the project's databases before its directory goes.
    const app::TolvexParts& parts = tolvex.parts();
    if (parts.event_store) {
        (void)co_await parts.event_store->reclaim(id);
    }
    if (parts.console_history) {
        (void)co_await parts.console_history->reclaim(id);
    }
    // What a descendant of the project's last run still prints would bring
    // its deleted logs back: its capture ends with the project.
    if (const auto& drains = tolvex.run_drains()) {
        co_await drains->end_unit(units::UnitId(id));
    }
    (void)co_await tolvex.registry().delete_unit(units::UnitId(id));
    (void)project_appearance::delete_project_dir(tolvex.data_dir().project_dir(id));

    co_await app::push_rebuilt_routes(tolvex);
    co_await app::reconcile_cloudflare_stacks(tolvex);
    auto written = reg::write_project<json::Value>(removed);
    if (!written) {
        co_return registry_serialization_error(ctx.request_id, written.error());
    }
    co_return RpcResponse::success(ctx.request_id, std::move(*written));
}

rt::Awaitable<RpcResponse> refresh_project(HandlerContext ctx) {
    auto locked = co_await uuid_then_lock(ctx, "id");
    if (!locked) {
        co_return std::move(locked).error();
    }
    const Uuid& id = locked->id;
    app::Tolvex& tolvex = *ctx.app.object;
    if (app::get_project(tolvex, id) == nullptr) {
        co_return registry_not_found(ctx, id);
    }
    co_return registry_void_answer(ctx, app::refresh_project(tolvex, id));
}

rt::Awaitable<RpcResponse> scan_directory(HandlerContext ctx) {
    auto dir = extract_absolute_path(ctx.params, "dir");
    if (!dir) {
        co_return with_request_id(std::move(dir).error(), ctx.request_id);
    }
    auto guard = co_await lock_app(ctx);
    if (!guard) {
        co_return std::move(guard).error();
    }
    const app::Tolvex& tolvex = *ctx.app.object;
    const auto& frameworks = tolvex.parts().frameworks;
    if (!frameworks) {
        co_return RpcResponse::success(ctx.request_id, json::Value::array());
    }
    auto found = reg::ProjectRegistry::scan_directory(*dir, *frameworks);
    if (!found) {
        co_return registry_project_error(ctx.request_id, std::move(found).error());
    }
    json::Value out = json::Value::array();
    for (const auto& candidate : *found) {
        out.push_back(lossy_path(candidate));
    }
    co_return RpcResponse::success(ctx.request_id, std::move(out));
}

rt::Awaitable<RpcResponse> set_custom_icon(HandlerContext ctx) {
    auto id = extract_uuid(ctx.params, "id");
    if (!id) {
        co_return with_request_id(std::move(id).error(), ctx.request_id);
    }
    auto path = extract_absolute_path(ctx.params, "path");
    if (!path) {
        co_return with_request_id(std::move(path).error(), ctx.request_id);
    }
    auto guard = co_await lock_app(ctx);
    if (!guard) {
        co_return std::move(guard).error();
    }
    co_return registry_void_answer(ctx, app::set_custom_icon(*ctx.app.object, *id, *path));
}

rt::Awaitable<RpcResponse> clear_custom_icon(HandlerContext ctx) {
    auto locked = co_await uuid_then_lock(ctx, "id");
    if (!locked) {
        co_return std::move(locked).error();
    }
    const Uuid& id = locked->id;
    co_return registry_void_answer(ctx, app::clear_custom_icon(*ctx.app.object, id));
}

rt::Awaitable<RpcResponse> project_state(HandlerContext ctx) {
    auto locked = co_await uuid_then_lock(ctx, "id");
    if (!locked) {
        co_return std::move(locked).error();
    }
    const Uuid& id = locked->id;
    const app::RunningProject* run = app::running_project(*ctx.app.object, id);
    if (run == nullptr) {
        co_return RpcResponse::ok(ctx.request_id);
    }
    co_return RpcResponse::success(ctx.request_id, json::write<json::Value>(run->process.state()));
}

rt::Awaitable<RpcResponse> is_project_running(HandlerContext ctx) {
    auto locked = co_await uuid_then_lock(ctx, "id");
    if (!locked) {
        co_return std::move(locked).error();
    }
    const Uuid& id = locked->id;
    const bool running = app::running_project(*ctx.app.object, id) != nullptr;
    co_return RpcResponse::success(ctx.request_id, json::Value(running));
}

std::vector<app::RunningProjectInfo> running_project_infos(const app::Tolvex& tolvex) {
    const auto& running = tolvex.parts().running;
    std::optional<std::string> lan_ip;
    if (std::any_of(running.begin(), running.end(), [](const auto& entry) { return entry.second.network_host; })) {
        lan_ip = app::detect_lan_ip();
    }
    std::vector<app::RunningProjectInfo> out;
    out.reserve(running.size());
    for (const auto& [id, run] : running) {
        out.push_back(running_info(tolvex, run, lan_ip));
    }
    return out;
}

rt::Awaitable<RpcResponse> running_projects(HandlerContext ctx) {
    auto guard = co_await lock_app(ctx);
    if (!guard) {
        co_return std::move(guard).error();
    }
    co_return RpcResponse::success(ctx.request_id, json::write<json::Value>(running_project_infos(*ctx.app.object)));
}

rt::Awaitable<RpcResponse> cloudflare_worker_running_map(HandlerContext ctx) {
    auto guard = co_await lock_app(ctx);
    if (!guard) {
        co_return std::move(guard).error();
    }
    const auto map = app::cloudflare_worker_running_map(*ctx.app.object);
    json::Value out = json::Value::object();
    for (const auto& [name, running] : map) {
        out[name] = running;
    }
    co_return RpcResponse::success(ctx.request_id, std::move(out));
}

} // namespace tolvex::daemon::handlers::project_registry
