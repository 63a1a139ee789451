/*
 * Builds the full-state answer for a front end and fills in missing project appearances in the
 * background. refresh_snapshot gathers the members under one hold of the application lock,
 * finishes the infrastructure state after releasing it and hands the result to
 * write_refresh_snapshot. run_appearance_backfill first repairs icon slots and collects its work
 * under the lock, then infers for one project at a time without it and takes it again to save.
 * Both rely on copies made under the lock, since the registry can change once it is released.
 */
#include "core/daemon/server/refresh.hpp"

#include "core/app/app.hpp"
#include "core/app/infrastructure.hpp"
#include "core/app/parts.hpp"
#include "core/app/project_ops.hpp"
#include "core/app/project_view.hpp"
#include "core/app/stacks.hpp"
#include "core/app/system_shims.hpp"
#include "core/daemon/server/project_handlers.hpp"
#include "core/base/json.hpp"
#include "core/project_appearance/appearance.hpp"
#include "core/project_appearance/store.hpp"
#include "core/projects/registry.hpp"
#include "core/runtime/broadcast.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/executor.hpp"
#include "core/runtime/mutex.hpp"
#include "core/runtime/select.hpp"

#include <chrono>
#include <filesystem>
#include <utility>

namespace tolvex::daemon {

namespace {

// A copy of what inference needs from a project, so no reference into the registry is kept while
// the lock is free.
struct BackfillEntry {
    Uuid id;
    std::filesystem::path dir;
    std::string framework_id;
};

// Any outcome but "nothing yet" counts as the signal.
bool shutdown_arrived(ShutdownReceiver& shutdown) {
    // An error other than empty, such as a closed channel, also ends the backfill, since no later
    // signal could be counted on.
    auto got = shutdown.try_recv();
    return got || !got.error().is_empty();
}

} // namespace

Result<json::Value, std::string> write_refresh_snapshot(const RefreshSnapshot& snapshot) {
    json::Value out = json::Value::object();
    json::Value projects = json::Value::array();
    for (const auto& view : snapshot.projects) {
        auto written = app::write_project_view<json::Value>(view);
        // One view that cannot be written fails the whole snapshot; the list is never sent with
        // that project silently left out.
        if (!written) {
            return Err(std::move(written).error());
        }
        projects.push_back(std::move(*written));
    }
    out["projects"] = std::move(projects);
    out["running"] = json::write<json::Value>(snapshot.running);
    out["settings"] = json::write<json::Value>(snapshot.settings);
    out["infra"] = json::write<json::Value>(snapshot.infra);
    out["services"] = json::write<json::Value>(snapshot.services);
    out["framework_names"] = json::write<json::Value>(snapshot.framework_names);
    out["installed_nodes"] = json::write<json::Value>(snapshot.installed_nodes);
    out["node_shim_status"] =
        snapshot.node_shim_status ? json::write<json::Value>(*snapshot.node_shim_status) : json::Value(nullptr);
    out["stacks"] = json::write<json::Value>(snapshot.stacks);
    return out;
}

rt::Awaitable<RpcResponse> refresh_snapshot(HandlerContext ctx) {
    RefreshSnapshot snapshot;
    app::PendingInfrastructureState infra;
    {
        auto guard = co_await lock_app(ctx);
        if (!guard) {
            co_return std::move(guard).error();
        }
        app::Tolvex& tolvex = *ctx.app.object;
        // Has to come before the projects are read below, or the answer would show the registry as
        // it was before a change on disk.
        app::sync_registry_if_changed(tolvex);
        // Asked once before the loop, so that all project URLs in one answer rest on the same
        // proxy state.
        const bool serving = co_await app::proxy_serving(tolvex);
        for (const auto& project : tolvex.projects().projects) {
            snapshot.projects.push_back(app::project_view_with_url(tolvex, project, serving));
        }
        snapshot.settings = tolvex.settings();
        // Parts may be absent; the members that depend on them then keep their empty defaults.
        if (const auto& frameworks = tolvex.parts().frameworks) {
            for (const auto& framework : frameworks->frameworks()) {
                snapshot.framework_names.emplace(std::string(framework->id()),
                                                 std::string(framework->display_name()));
            }
        }
        // Only the part that needs the application object is taken here; resolve_async completes
        // it once the lock is gone, so a slow proxy does not block other requests.
        infra = app::infrastructure_state_sync(tolvex);
        snapshot.running = handlers::project_registry::running_project_infos(tolvex);
        if (const auto& manager = tolvex.parts().services) {
            snapshot.services = manager->running_services_info();
            const auto used_by = co_await app::services_used_by_projects(tolvex);
            for (auto& service : snapshot.services) {
                // A service that no project uses has no entry in the map and keeps the user list
                // the manager gave it.
                if (auto users = used_by.find(service.service_ref); users != used_by.end()) {
                    service.used_by_projects = users->second;
                }
            }
        }
        // The node manager is reached only when that part exists. Without it, or when listing
        // fails, installed_nodes stays an empty list.
        if (tolvex.parts().node) {
            if (auto installed = tolvex.node_manager().list_installed()) {
                snapshot.installed_nodes = std::move(*installed);
            }
        }
        snapshot.node_shim_status = app::system_shim_status(tolvex);
        // A failed listing is dropped and leaves the stacks empty instead of failing the refresh.
        if (auto stacks = co_await app::list_stacks(tolvex)) {
            snapshot.stacks = std::move(*stacks);
        }
    }
    snapshot.infra = co_await infra.resolve_async();
    auto written = write_refresh_snapshot(snapshot);
    if (!written) {
        co_return RpcResponse::error_response(ctx.request_id, kCodeGeneric, "serialization error: " + written.error());
    }
    co_return RpcResponse::success(ctx.request_id, std::move(*written));
}

rt::Awaitable<void> run_appearance_backfill(SharedApp app, ShutdownReceiver shutdown, DaemonLogSender log) {
    using namespace std::chrono_literals;
    // Index 1 means the shutdown came before the delay was over.
    auto first = co_await rt::select(rt::sleep_for(500ms), shutdown.recv());
    if (first.index() == 1) {
        co_return;
    }
    std::vector<BackfillEntry> work;
    {
        auto guard = co_await app.mutex->lock();
        for (const auto& project : app.object->projects().projects) {
            // An icon change cut short by the last run's end: its registry
            // was saved or not, and the slot follows what it names.
            const std::filesystem::path project_dir = app.object->data_dir().project_dir(project.id);
            namespace store = ::tolvex::project_appearance::store;
            // Runs for every project, also those whose appearance was inferred long ago, and
            // therefore before the early return for empty work. The hash the registry names, or
            // none, tells which icon the slot should hold.
            store::recover_staged(project_dir, store::IconSlot::Inferred,
                                  project.inferred_icon ? std::optional(project.inferred_icon->source_sha256)
                                                        : std::nullopt);
            store::recover_staged(project_dir, store::IconSlot::Custom,
                                  project.settings.custom_icon
                                      ? std::optional(project.settings.custom_icon->source_sha256)
                                      : std::nullopt);
            // The flag, not the absence of an icon, selects the work, so a project once inferred
            // is not taken again even if only a colour was found.
            if (!project.appearance_inferred) {
                work.push_back(BackfillEntry{project.id, project.path, project.framework_id});
            }
        }
    }
    if (work.empty()) {
        co_return;
    }
    try_log_daemon(log, logs::LogLevel::Info,
                   "[daemon] appearance backfill: processing " + std::to_string(work.size()) + " project(s)");
    for (const auto& entry : work) {
        if (shutdown_arrived(shutdown)) {
            co_return;
        }
        // Reads the project directory with the lock free. The entry may be out of date by the time
        // the result is applied, which is why the registry is addressed by id below.
        const auto found = project_appearance::infer(entry.dir, entry.framework_id);
        // Either one is enough to go on; with only a colour found the result is still saved.
        if (!found.icon_path && !found.color_hex) {
            continue;
        }
        {
            auto guard = co_await app.mutex->lock();
            // Declared outside the callback because it is needed after the save: the callback
            // fills it, and settle_inferred_icon then consumes it.
            std::optional<app::PendingInferredIcon> icon;
            // The callback edits next, the registry value that change_registry hands it, and
            // itself reports no failure; an error in saved comes from change_registry.
            auto saved = app::change_registry(
                *app.object, [&](::tolvex::projects::ProjectRegistry& next) -> Result<void, app::AppError> {
                    icon = app::apply_inferred_appearance(*app.object, next, entry.id, found);
                    return {};
                });
            // Called after a failed save too, with the outcome passed along, so that the icon is
            // settled to match what the registry now says. It must stay after change_registry and
            // under the same lock.
            if (auto settled = app::settle_inferred_icon(*app.object, std::move(icon), saved.has_value()); !settled) {
                try_log_daemon(log, logs::LogLevel::Warn,
                               "[daemon] appearance backfill: icon copy failed for " + entry.id.to_string() + ": " +
                                   settled.error().display());
            }
            // A failed save is only logged, and the loop goes on with the next project.
            if (!saved) {
                try_log_daemon(log, logs::LogLevel::Warn,
                               "[daemon] appearance backfill: persist failed for " + entry.id.to_string() + ": " +
                                   saved.error().display());
            }
        }
        // Lets the other tasks run between two projects.
        co_await rt::sleep_for(std::chrono::nanoseconds(0));
    }
}

} // namespace tolvex::daemon
