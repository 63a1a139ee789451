#include "core/daemon/server/start.hpp"

#include "core/app/parts.hpp"
#include "core/app/running_projects.hpp"
#include "core/app/start/dev_server.hpp"
#include "core/daemon/server/params.hpp"
#include "core/daemon/server/project_host.hpp"
#include "core/daemon/server/response.hpp"
#include "core/daemon/server/share.hpp"
#include "core/daemon/server/writer.hpp"
#include "core/environment/recapture.hpp"
#include "core/node/error.hpp"
#include "core/projects/runtime/death_monitor.hpp"
#include "core/projects/runtime/failure_mapping.hpp"
#include "core/projects/runtime/readiness_monitor.hpp"
#include "core/projects/runtime/upstream_watcher.hpp"
#include "core/runtime/mutex.hpp"
#include "core/services/runtime/controller.hpp"
#include "core/units/registry/handle.hpp"

#include <optional>
#include <utility>

namespace tolvex::daemon {

namespace {

bool host_flag(const json::Value& params) {
    if (!params.is_object()) {
        return false;
    }
    auto found = params.find("host");
    return found != params.end() && found->is_boolean() && found->get<bool>();
}

std::shared_ptr<projects::ProjectHost> host_of(const SharedApp& app) {
    if (app.project_host) {
        return app.project_host;
    }
    return std::make_shared<AppProjectHost>(app);
}

// A start refused because the project runs already (a concurrent start won)
// or is not registered is no failure of the project.
bool is_projects_failure(const app::AppError& error) {
    const auto kind = error.kind();
    return kind != app::AppError::Kind::ProjectAlreadyRunning && kind != app::AppError::Kind::ProjectNotFound;
}

// What the monitors of a run need, cloned under the lock.
struct RunHandles {
    std::optional<projects::RunningWatches> watches;
    units::RegistryHandle registry;
    projects::death_monitor::MonitorContext monitors;
};

} // namespace

RpcResponse resolve_error_response(std::uint64_t id, const app::AppError& error) {
    if (error.kind() == app::AppError::Kind::Node && error.cause() != nullptr) {
        const AnyError& cause = *error.cause();
        std::int32_t code = kCodeGeneric;
        if (const auto* node_error = cause.as<node::NodeError>()) {
            if (auto kind = node::classify_node_error(*node_error)) {
                code = kind->rpc_code();
            }
        }
        return RpcResponse::error_response(id, code, cause.display());
    }
    return app_error_response(id, error, std::filesystem::path());
}

rt::Awaitable<RpcResponse> start_project_core(SharedApp app, std::uint64_t request_id, Uuid project,
                                              units::Requester requester, bool host,
                                              projects::ProgressReporter& progress) {
    co_await progress.report("Validating project...");
    auto resolved = co_await resolve_start(app, project, progress);
    // The registry and the port probe, once the start went so far that the
    // app is there (a start it does not know fails as not found first).
    std::optional<units::RegistryHandle> registry;
    std::optional<projects::failure_mapping::PortProbe> probe;
    const auto take_handles = [&]() -> rt::Awaitable<void> {
        auto guard = co_await app.mutex->lock();
        registry.emplace(app.object->registry());
        probe.emplace(projects::failure_mapping::PortProbe{app.object->parts().pool});
    };
    if (!resolved) {
        // A start that could not begin is the project's failure, as on the
        // controller's road.
        if (is_projects_failure(resolved.error())) {
            co_await take_handles();
            units::UnitFailure failure =
                co_await projects::failure_mapping::map_app_error(units::UnitId(project), resolved.error(), *probe);
            auto reported = co_await registry->report_failure(units::UnitId(project), failure);
            (void)reported;
            // A runtime the network kept from this machine: answered with
            // what to do about it, as the launch's failures are.
            if (failure.kind.get_if<units::FailureKind::NetworkFailure>() != nullptr) {
                co_return unit_failure_response(request_id, failure, std::filesystem::path());
            }
        }
        co_return resolve_error_response(request_id, resolved.error());
    }
    co_await take_handles();
    const projects::start_support::ResolvedRuntime runtime = std::move(*resolved);
    const auto linked = co_await projects::start_linked_services(*registry, project, progress);
    if (const auto& failed = linked.failed) {
        // The daemon's stop ended the services' starts, and so this one: the
        // project ends stopped, not failed.
        const auto closing = co_await registry->is_closing();
        if (const auto& run = linked.pending_run; run && closing && *closing) {
            (void)co_await registry->report_stop_requested(units::UnitId(project), *run);
            if (const auto stopped = co_await projects::stopped_while_pending(*registry, project, *run)) {
                co_return unit_failure_response(request_id, *stopped, std::filesystem::path());
            }
        }
        // The project fails with its service's own reason, as on every other
        // road that starts it, unless a stop took the start meanwhile.
        auto failure = projects::linked_service_unit_failure(*failed);
        if (const auto& run = linked.pending_run) {
            auto reported = co_await registry->report_failure_for_run(units::UnitId(project), std::move(failure), *run);
            (void)reported;
            const auto stopped = co_await projects::stopped_while_pending(*registry, project, *run);
            if (stopped) {
                co_return unit_failure_response(request_id, *stopped, std::filesystem::path());
            }
        } else {
            auto reported = co_await registry->report_failure(units::UnitId(project), std::move(failure));
            (void)reported;
        }
        co_return RpcResponse::error_response(request_id, failed->failure.kind.rpc_code(),
                                              projects::linked_service_error(*failed));
    }

    co_await progress.report("Starting dev server...");

    std::shared_ptr<environment::EnvironmentStore> store;
    {
        auto guard = co_await app.mutex->lock();
        store = app.object->environment();
    }
    // A stop made while the services started ended this start; asked under
    // the lock a stop takes, so that none comes between it and the spawn.
    std::optional<units::UnitFailure> stopped;
    auto start_once = [&app, &runtime, &registry, &linked, &stopped, project,
                       host]() -> rt::Awaitable<Result<std::uint64_t, app::AppError>> {
        auto guard = co_await app.mutex->lock();
        if (linked.pending_run) {
            stopped = co_await projects::stopped_while_pending(*registry, project, *linked.pending_run);
            if (stopped) {
                co_return Err(app::AppError::project_not_running(project));
            }
        }
        co_return co_await app::start_project_with_preresolved(*app.object, project, runtime, host);
    };
    Result<std::uint64_t, app::AppError> started = Err(app::AppError::project_not_found(project));
    if (store) {
        started = co_await environment::once_more_after_recapture(store, start_once,
                                                                  projects::failure_mapping::is_tool_not_found);
    } else {
        started = co_await start_once();
    }
    if (stopped) {
        co_return unit_failure_response(request_id, *stopped, std::filesystem::path());
    }
    if (!started) {
        if (!is_projects_failure(started.error())) {
            co_return app_error_response(request_id, started.error(), std::filesystem::path());
        }
        // The launch's failure is the project's, recorded and answered as the
        // controller's road records it, with what to try.
        units::UnitFailure failure =
            co_await projects::failure_mapping::map_app_error(units::UnitId(project), started.error(), *probe);
        auto reported = co_await registry->report_failure(units::UnitId(project), failure);
        (void)reported;
        co_return unit_failure_response(request_id, failure, std::filesystem::path());
    }

    const projects::RunId run{project, *started};
    co_await add_project_route_off_lock(app, project);

    std::optional<RunHandles> handles;
    {
        auto guard = co_await app.mutex->lock();
        app::Tolvex& tolvex = *app.object;
        // Only this start's own run is watched: one a concurrent request
        // stopped meanwhile, or replaced by its own, is not this one's.
        const app::RunningProject* record = app::running_run(tolvex, project, run.number);
        std::optional<projects::RunningWatches> watches;
        if (record != nullptr && tolvex.parts().log_tx) {
            watches = projects::RunningWatches{run, record->process.watches(), record->process.subscribe_upstream(),
                                               *tolvex.parts().log_tx};
        }
        projects::death_monitor::MonitorContext monitors{tolvex.parts().executor, tolvex.parts().clock,
                                                         projects::failure_mapping::PortProbe{tolvex.parts().pool}};
        handles.emplace(RunHandles{std::move(watches), tolvex.registry(), std::move(monitors)});
    }
    const units::UnitId unit(project);
    auto claimed = co_await handles->registry.add_claim(unit, std::move(requester));
    (void)claimed;
    if (!handles->watches) {
        co_return RpcResponse::ok(request_id);
    }

    const std::shared_ptr<projects::ProjectHost> project_host = host_of(app);
    auto opened = co_await handles->registry.begin_run(unit);
    const std::uint64_t unit_run = opened ? *opened : 0;
    // Reported before the monitors exist, so that the end of a run that is
    // over at once can never arrive before its start.
    auto reported = co_await handles->registry.report_starting_for_run(unit, unit_run);
    (void)reported;
    projects::RunningWatches& watches = *handles->watches;
    projects::death_monitor::spawn(handles->monitors, project_host, handles->registry, unit, run, unit_run,
                                   watches.process);
    projects::upstream_watcher::spawn(handles->monitors.executor, project_host, project, std::move(watches.upstream));
    projects::readiness_monitor::spawn(handles->monitors.executor, project_host, handles->registry, unit, run,
                                       unit_run, watches.process.readiness, watches.process.state);
    co_return RpcResponse::ok(request_id);
}

rt::Awaitable<std::pair<RpcResponse, WriteHalf>> do_start_project(WriteHalf writer, SharedApp app,
                                                                  std::uint64_t request_id, const json::Value& params,
                                                                  const ProgressMethod& progress) {
    auto id = extract_uuid(params, "id");
    if (!id) {
        co_return std::pair{with_request_id(std::move(id).error(), request_id), std::move(writer)};
    }
    if (!app.object || !app.mutex) {
        co_return std::pair{RpcResponse::error_response(request_id, kCodeGeneric, "application object unavailable"),
                            std::move(writer)};
    }
    const bool host = host_flag(params);
    SocketStartProgress sink(writer, progress);
    RpcResponse response =
        co_await start_project_core(std::move(app), request_id, *id, units::Requester::user(), host, sink);
    co_return std::pair{std::move(response), std::move(writer)};
}

rt::Awaitable<InlineOutcome> handle_start_project(InlineCall call) {
    auto [response, writer] =
        co_await do_start_project(std::move(call.writer), call.app, call.id, call.params, call.progress);
    co_return co_await answer_inline(std::move(writer), response);
}

rt::Awaitable<InlineOutcome> handle_restart_project(InlineCall call) {
    auto id = extract_uuid(call.params, "id");
    if (!id) {
        co_return co_await answer_inline(std::move(call.writer), with_request_id(std::move(id).error(), call.id));
    }
    const bool host = host_flag(call.params);
    if (!call.app.object || !call.app.mutex) {
        co_return co_await answer_inline(
            std::move(call.writer), RpcResponse::error_response(call.id, kCodeGeneric, "application object unavailable"));
    }
    bool sharing = false;
    {
        auto guard = co_await call.app.mutex->lock();
        sharing = app::is_sharing(*call.app.object, *id);
    }
    co_await send_progress_notif(call.writer, call.progress, "Stopping project...");
    Result<void, app::AppError> stopped = Result<void, app::AppError>{};
    {
        auto guard = co_await call.app.mutex->lock();
        const units::RegistryHandle registry = call.app.object->registry();
        const units::UnitId unit(*id);
        // The restart's stop names the run it ends, as every stop does: a
        // start the registry has under way ends in it, not in a failure.
        auto run = co_await registry.current_run(unit);
        stopped = co_await app::stop_project(*call.app.object, *id);
        (void)co_await registry.report_stop_requested(unit, run ? *run : 0, true);
    }
    // A project that is not running (stopped, failed, or given up on after
    // crashing) has nothing to stop: the restart is its start.
    if (!stopped && stopped.error().kind() != app::AppError::Kind::ProjectNotRunning) {
        {
            auto guard = co_await call.app.mutex->lock();
            (void)co_await call.app.object->registry().report_restart_start_ended(units::UnitId(*id));
        }
        const app::AppError& error = stopped.error();
        co_return co_await answer_inline(
            std::move(call.writer), RpcResponse::error_response(call.id, error.rpc_error_code().value_or(kCodeGeneric),
                                                                "stop failed: " + error.display()));
    }
    json::Value params = json::Value::object();
    params["id"] = id->to_string();
    params["host"] = host;
    auto [response, writer] = co_await do_start_project(std::move(call.writer), call.app, call.id, params, call.progress);
    {
        auto guard = co_await call.app.mutex->lock();
        (void)co_await call.app.object->registry().report_restart_start_ended(units::UnitId(*id));
    }
    if (sharing && !response.error) {
        // The tunnel ended with the old run, and the new one has a new
        // public URL: the answer carries it (or why sharing did not resume).
        co_await send_progress_notif(writer, call.progress, "Creating tunnel...");
        auto reshared = co_await reshare_after_restart(call.app, *id);
        json::Value result =
            response.result && response.result->is_object() ? *response.result : json::Value::object();
        if (!reshared) {
            result["share_error"] = reshared.error();
        } else if (*reshared) {
            result["share_url"] = **reshared;
        }
        response.result = std::move(result);
    }
    co_return co_await answer_inline(std::move(writer), response);
}

} // namespace tolvex::daemon
