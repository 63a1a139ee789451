#include "core/daemon/server/project_run_handlers.hpp"

#include "core/app/infrastructure.hpp"
#include "core/app/parts.hpp"
#include "core/app/project_ops.hpp"
#include "core/app/running_projects.hpp"
#include "core/app/share.hpp"
#include "core/base/json.hpp"
#include "core/daemon/orchestration.hpp"
#include "core/daemon/server/at_login.hpp"
#include "core/daemon/server/params.hpp"
#include "core/daemon/server/response.hpp"
#include "core/daemon/server/start.hpp"
#include "core/projects/registry.hpp"
#include "core/projects/runtime/managed_tools.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/mutex.hpp"
#include "core/tunnel/share_controller.hpp"
#include "core/units/failure.hpp"
#include "core/units/registry/handle.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvex::daemon {

namespace {

// The registered projects marked for automatic start that do not run, in
// registry order.
std::vector<Uuid> autostart_candidates(const app::Tolvex& tolvex) {
    std::vector<Uuid> ids;
    for (const ::tolvex::projects::Project& project : tolvex.projects().projects) {
        if (project.settings.auto_start && app::running_project(tolvex, project.id) == nullptr) {
            ids.push_back(project.id);
        }
    }
    return ids;
}

// One pass of the start pipeline without progress: none on success, else
// the message the pipeline answered with and, when the start failed as the
// project's own failure, that failure.
struct AutostartError {
    std::string message;
    std::optional<units::UnitFailure> failure;
};
rt::Awaitable<std::optional<AutostartError>> autostart_one(const SharedApp& app, std::uint64_t request_id,
                                                           const Uuid& id) {
    ::tolvex::projects::SilentProgress silent;
    RpcResponse answer = co_await start_project_core(app, request_id, id, units::Requester::user(), false, silent);
    if (!answer.error) {
        co_return std::nullopt;
    }
    AutostartError out{answer.error->message, std::nullopt};
    if (answer.error->data && answer.error->data->is_object()) {
        if (auto envelope = json::read<units::WireFailureEnvelope>(*answer.error->data)) {
            out.failure = std::move(envelope->failure);
        }
    }
    co_return out;
}

// A stop names the run it stops: each project's registry run, taken
// before the stop is made.
struct RunBeforeStop {
    Uuid id;
    std::uint64_t run = 0;
};

rt::Awaitable<std::vector<RunBeforeStop>> runs_before_stop(const units::RegistryHandle& registry,
                                                           const std::vector<Uuid>& ids) {
    std::vector<RunBeforeStop> runs;
    for (const Uuid& id : ids) {
        auto run = co_await registry.current_run(units::UnitId(id));
        runs.push_back(RunBeforeStop{id, run ? *run : 0});
    }
    co_return runs;
}

// Every registered project: a stop of everything also takes the ones that
// do not run now but would again (a start under way, a restart the policy
// scheduled after a crash).
std::vector<Uuid> registered_ids(const app::Tolvex& tolvex) {
    std::vector<Uuid> ids;
    for (const ::tolvex::projects::Project& project : tolvex.projects().projects) {
        ids.push_back(project.id);
    }
    return ids;
}

// Every running project stopped and the proxy and DNS released, under the
// application lock (held by the caller); the ids that were running.
struct StoppedEverything {
    std::vector<Uuid> stopped;
    Result<void, app::AppError> released;
};

rt::Awaitable<StoppedEverything> stop_everything_locked(app::Tolvex& tolvex) {
    StoppedEverything out{{}, Result<void, app::AppError>{}};
    for (const auto& [id, record] : tolvex.parts().running) {
        out.stopped.push_back(id);
    }
    out.released = co_await app::stop_all(tolvex);
    co_return out;
}

// The stopped projects' units leave their running states at once, and
// nobody claims them any more: the death monitor of each run reports the
// stop too, but only once it gets the application lock back, so a listing
// right after the answer would still show them running. Every road that
// stops projects on request (a project's stop, stopping all, `down`) tells
// the registry through here; the ids of those the registry found something
// of to stop (a start under way, a scheduled restart).
rt::Awaitable<std::vector<Uuid>> report_projects_stopped(const units::RegistryHandle& registry,
                                                         const std::vector<RunBeforeStop>& runs) {
    std::vector<Uuid> taken;
    for (const RunBeforeStop& run : runs) {
        auto reported = co_await registry.report_stop_requested(units::UnitId(run.id), run.run);
        if (reported && *reported) {
            taken.push_back(run.id);
        }
    }
    co_return taken;
}

} // namespace

namespace handlers::projects {

rt::Awaitable<RpcResponse> stop_project(HandlerContext ctx) {
    auto id = extract_uuid(ctx.params, "id");
    if (!id) {
        co_return with_request_id(std::move(id).error(), ctx.request_id);
    }
    auto guard = co_await lock_app(ctx);
    if (!guard) {
        co_return std::move(guard).error();
    }
    const units::RegistryHandle registry = ctx.app.object->registry();
    const std::vector<Uuid> ids{*id};
    const std::vector<RunBeforeStop> runs = co_await runs_before_stop(registry, ids);
    auto stopped = co_await app::stop_project(*ctx.app.object, *id);
    if (!stopped && stopped.error().kind() != app::AppError::Kind::ProjectNotRunning) {
        co_return app_error_response(ctx.request_id, stopped.error(), ctx.daemon_log_path);
    }
    // Told before the lock is let go: a start queued behind this stop
    // reports its run afterwards, never before this stop.
    const std::vector<Uuid> taken = co_await report_projects_stopped(registry, runs);
    if (!stopped && taken.empty()) {
        co_return app_error_response(ctx.request_id, stopped.error(), ctx.daemon_log_path);
    }
    co_return RpcResponse::ok(ctx.request_id);
}

rt::Awaitable<RpcResponse> stop_all(HandlerContext ctx) {
    auto guard = co_await lock_app(ctx);
    if (!guard) {
        co_return std::move(guard).error();
    }
    const units::RegistryHandle registry = ctx.app.object->registry();
    const std::vector<RunBeforeStop> runs = co_await runs_before_stop(registry, registered_ids(*ctx.app.object));
    StoppedEverything done = co_await stop_everything_locked(*ctx.app.object);
    (void)co_await report_projects_stopped(registry, runs);
    if (!done.released) {
        co_return RpcResponse::error_response(ctx.request_id, kCodeGeneric, done.released.error().display());
    }
    co_return RpcResponse::ok(ctx.request_id);
}

rt::Awaitable<RpcResponse> start_auto(HandlerContext ctx) {
    std::vector<Uuid> ids;
    {
        auto guard = co_await lock_app(ctx);
        if (!guard) {
            co_return std::move(guard).error();
        }
        ids = autostart_candidates(*ctx.app.object);
    }
    json::Value results = json::Value::array();
    for (const Uuid& id : ids) {
        const std::optional<AutostartError> error = co_await autostart_one(ctx.app, ctx.request_id, id);
        json::Value row = json::Value::object();
        row["id"] = id.to_string();
        row["success"] = !error.has_value();
        row["error"] = error ? json::Value(error->message) : json::Value();
        results.push_back(std::move(row));
    }
    co_return RpcResponse::success(ctx.request_id, std::move(results));
}

rt::Awaitable<RpcResponse> share_status(HandlerContext ctx) {
    auto id = extract_uuid(ctx.params, "id");
    if (!id) {
        co_return with_request_id(std::move(id).error(), ctx.request_id);
    }
    json::Value status = json::Value::object();
    status["sharing"] = false;
    status["url"] = json::Value();
    {
        auto guard = co_await lock_app(ctx);
        if (!guard) {
            co_return std::move(guard).error();
        }
        const app::RunningProject* record = app::running_project(*ctx.app.object, *id);
        if (record != nullptr && record->share) {
            status["sharing"] = true;
            if (const std::string* url = record->share->phase.url()) {
                status["url"] = *url;
            }
        }
    }
    co_return RpcResponse::success(ctx.request_id, std::move(status));
}

rt::Awaitable<RpcResponse> stop_share(HandlerContext ctx) {
    auto id = extract_uuid(ctx.params, "id");
    if (!id) {
        co_return with_request_id(std::move(id).error(), ctx.request_id);
    }
    std::shared_ptr<tunnel::TunnelShareController> controller;
    {
        auto guard = co_await lock_app(ctx);
        if (!guard) {
            co_return std::move(guard).error();
        }
        controller = ctx.app.object->tunnel_share_controller();
    }
    if (controller) {
        co_await controller->unregister_share(*id);
    }

    auto guard = co_await lock_app(ctx);
    if (!guard) {
        co_return std::move(guard).error();
    }
    auto stopped = co_await app::stop_share(*ctx.app.object, *id);
    if (!stopped) {
        co_return app_error_response(ctx.request_id, stopped.error(), ctx.daemon_log_path);
    }
    co_return RpcResponse::ok(ctx.request_id);
}

} // namespace handlers::projects

namespace handlers::lifecycle {

rt::Awaitable<RpcResponse> up(HandlerContext ctx) {
    if (!ctx.app.object || !ctx.app.mutex) {
        auto unavailable = co_await lock_app(ctx);
        co_return std::move(unavailable).error();
    }
    UpReport report = co_await up_infra_only(ctx.app);
    if (!report.infra_failed) {
        std::vector<Uuid> ids;
        {
            auto guard = co_await ctx.app.mutex->lock();
            ids = autostart_candidates(*ctx.app.object);
        }
        for (const Uuid& id : ids) {
            AutoStartResult result;
            result.project_id = id;
            {
                auto guard = co_await ctx.app.mutex->lock();
                if (const ::tolvex::projects::Project* project = app::get_project(*ctx.app.object, id)) {
                    result.project_name = project->name;
                }
            }
            std::optional<AutostartError> error = co_await autostart_one(ctx.app, ctx.request_id, id);
            if (error) {
                result.error = std::move(error->message);
                result.failure = std::move(error->failure);
            }
            result.success = !result.error.has_value();
            report.autostart.push_back(std::move(result));
        }
    }
    co_return RpcResponse::success(ctx.request_id, json::write<json::Value>(report));
}

rt::Awaitable<RpcResponse> down(HandlerContext ctx) {
    if (!ctx.app.object || !ctx.app.mutex) {
        auto unavailable = co_await lock_app(ctx);
        co_return std::move(unavailable).error();
    }
    DownReport report;
    std::optional<units::RegistryHandle> registry;
    {
        auto guard = co_await ctx.app.mutex->lock();
        // The names are taken before the stop, while the records are there.
        for (const auto& [id, record] : ctx.app.object->parts().running) {
            StoppedProject stopped{id, std::nullopt};
            if (const ::tolvex::projects::Project* project = app::get_project(*ctx.app.object, id)) {
                stopped.project_name = project->name;
            }
            report.stopped.push_back(std::move(stopped));
        }
        registry.emplace(ctx.app.object->registry());
        const std::vector<RunBeforeStop> runs = co_await runs_before_stop(*registry, registered_ids(*ctx.app.object));
        StoppedEverything done = co_await stop_everything_locked(*ctx.app.object);
        const std::vector<Uuid> taken = co_await report_projects_stopped(*registry, runs);
        for (const Uuid& id : taken) {
            const bool listed = std::any_of(report.stopped.begin(), report.stopped.end(),
                                            [&id](const StoppedProject& s) { return s.project_id == id; });
            if (!listed) {
                StoppedProject stopped{id, std::nullopt};
                if (const ::tolvex::projects::Project* project = app::get_project(*ctx.app.object, id)) {
                    stopped.project_name = project->name;
                }
                report.stopped.push_back(std::move(stopped));
            }
        }
        report.projects_stopped = done.released.has_value();
        if (!done.released) {
            report.projects_error = done.released.error().display();
        }
    }
    report.any_failed = !report.projects_stopped;
    const std::array<std::pair<std::string_view, units::UnitId>, 2> steps{{
        {kProxyStepLabel, kProxyUnitId},
        {kDnsStepLabel, kDnsUnitId},
    }};
    auto registered = co_await registry->snapshot();
    for (const auto& [label, unit] : steps) {
        if (registered && !registered->contains(unit)) {
            // Not installed on this machine: nothing runs, nothing to stop.
            continue;
        }
        auto stopped = co_await registry->stop_unit(unit);
        if (stopped) {
            report.infrastructure.push_back(UnitStepResult::succeeded(std::string(label), unit));
        } else {
            report.infrastructure.push_back(UnitStepResult::failed(std::string(label), unit, std::move(stopped).error()));
            report.any_failed = true;
        }
    }
    co_return RpcResponse::success(ctx.request_id, json::write<json::Value>(report));
}

} // namespace handlers::lifecycle

} // namespace tolvex::daemon
