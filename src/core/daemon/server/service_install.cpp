/*
 * Installs one service version at a client's request, streaming progress on the same connection
 * ahead of the answer, then brings the projects' units in line with the new version. The handler
 * checks the parameters, resolves them to a target and hands over to install_resolved, which
 * drives the install unit, reads the new record back and runs the reconcile. The application lock
 * is taken in short blocks that copy handles out, so the installation itself runs without it. The
 * connection's writer is shared with the progress relay and has its own lock.
 */
#include "core/daemon/server/service_install.hpp"

#include "core/app/data_dir.hpp"
#include "core/app/install_target.hpp"
#include "core/app/parts.hpp"
#include "core/app/service_edges.hpp"
#include "core/base/json.hpp"
#include "core/daemon/server/install_driver.hpp"
#include "core/daemon/server/params.hpp"
#include "core/daemon/server/response.hpp"
#include "core/daemon/server/writer.hpp"
#include "core/projects/registry.hpp"
#include "core/projects/runtime/controller.hpp"
#include "core/runtime/mutex.hpp"
#include "core/services/runtime/controller.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tolvex::daemon {

namespace {

namespace svc = tolvex::services;

// The new version's record as the answer shows it: stopped, not the default,
// used by nobody yet.
svc::RunningServiceInfo fresh_info(const svc::ServiceManager& manager, const svc::ServiceRef& ref) {
    // Stays default-constructed when no listed entry matches both name and version; the
    // assignments after the loop apply either way.
    svc::RunningServiceInfo info;
    for (auto& listed : manager.running_services_info()) {
        if (listed.name == ref.name && listed.version == ref.version) {
            info = std::move(listed);
        }
    }
    info.is_default = false;
    info.state = process::ProcessState::Stopped;
    info.used_by_projects.clear();
    info.pending_restart.clear();
    info.running_ports.reset();
    return info;
}

// Everything after the target is resolved; the answer.
rt::Awaitable<RpcResponse> install_resolved(const InlineCall& call, const SharedWriter& writer,
                                            const app::ResolvedInstallTarget& target, const svc::ServiceRef& ref) {
    {
        // The lock covers one whole notification and ends with the block, so the writer is free
        // when drive_install_unit receives it.
        auto guard = co_await writer->mutex.lock();
        co_await send_progress_notif(writer->half, call.progress,
                                     fmt::format("Downloading {} {}...", target.display_name, ref.version));
    }
    std::optional<units::RegistryHandle> registry;
    {
        // Held only to copy the registry handle; a long download must not keep other requests from
        // the application.
        auto guard = co_await call.app.mutex->lock();
        registry.emplace(call.app.object->registry());
    }
    units::ControllerResult installed =
        co_await drive_install_unit(target.install_unit, target.download_unit, *registry, writer, call.progress);
    if (!installed) {
        co_return unit_failure_response(call.id, installed.error(), call.daemon_log_path);
    }
    std::shared_ptr<svc::ServiceManager> manager;
    {
        auto guard = co_await call.app.mutex->lock();
        manager = call.app.object->service_manager();
    }
    // A missing manager and a missing record end in the same error. Past this check the manager is
    // known to be non-null, which the dereference in the answer relies on.
    std::optional<svc::InstalledService> record = manager ? manager->get_installed(ref) : std::nullopt;
    if (!record) {
        co_return RpcResponse::error_response(call.id, kCodeGeneric, "service not installed: " + ref.display());
    }
    // Awaited before the answer, so the client hears of success after the edges were dealt with.
    // It returns nothing, so a failure in it does not change the answer.
    co_await reconcile_projects_after_service_install(call.app, *record);
    co_return RpcResponse::success(call.id, json::write<json::Value>(fresh_info(*manager, ref)));
}

} // namespace

// Both parameters are taken by value, so the coroutine's frame owns them across every suspension.
rt::Awaitable<void> reconcile_projects_after_service_install(SharedApp app, svc::InstalledService record) {
    std::shared_ptr<svc::ServiceManager> manager;
    std::shared_ptr<svc::ServiceController> controller;
    std::optional<units::RegistryHandle> registry;
    std::filesystem::path units_dir;
    std::vector<::tolvex::projects::Project> roster;
    std::optional<rt::Sender<logs::LogEntry>> log_tx;
    {
        // One lock hold copies everything needed, so the manager, registry and project list belong
        // to the same moment. A project added later is not part of this pass.
        auto guard = co_await app.mutex->lock();
        const app::Tolvex& tolvex = *app.object;
        manager = tolvex.service_manager();
        controller = tolvex.service_controller();
        registry.emplace(tolvex.registry());
        units_dir = tolvex.data_dir().units_dir();
        roster = tolvex.projects().projects;
        log_tx.emplace(tolvex.log_sender());
    }
    if (!manager || !controller) {
        co_return;
    }
    // The unit comes before the edges: if its registration fails, no project's edges are touched.
    auto registered = co_await controller->register_installed_unit(record, units_dir);
    if (!registered) {
        try_log_daemon(*log_tx, logs::LogLevel::Warn,
                       fmt::format("[services] failed to register unit for {}@{}: {}", record.name, record.version,
                                   registered.error().display()));
        co_return;
    }
    // Serves as a check that the registry answers. If it does not, one warning is logged and the
    // loop over the projects is not entered.
    if (auto snapshot = co_await registry->snapshot(); !snapshot) {
        try_log_daemon(*log_tx, logs::LogLevel::Warn,
                       fmt::format("[deps] post-install dependency reconcile skipped: {}", snapshot.error().display()));
        co_return;
    }
    // A single copy, so each project is measured against the same list of services.
    const svc::ServiceRegistry services = manager->registry_copy();
    for (const auto& project : roster) {
        co_await app::sync_project_service_edges(*registry, project, services);
    }
}

rt::Awaitable<InlineOutcome> handle_install_service(InlineCall call) {
    // The writer leaves `call` here; every answer below has to go through `writer`, while the
    // other members of `call` stay usable.
    SharedWriter writer = make_shared_writer(std::move(call.writer));
    auto name = extract_string(call.params, "name");
    if (!name) {
        co_return co_await answer_inline(std::move(writer), with_request_id(std::move(name).error(), call.id));
    }
    std::optional<std::string> version;
    // With {"version": 16} the number is passed over and `version` stays empty, as if none was
    // asked for; {"version": "16"} passes "16" on.
    if (const json::Value* v = optional_member(call.params, "version"); v != nullptr && v->is_string()) {
        version = v->get_ref<const std::string&>();
    }
    if (!call.app.object || !call.app.mutex) {
        co_return co_await answer_inline(std::move(writer), RpcResponse::error_response(call.id, kCodeGeneric,
                                                                                 "application object unavailable"));
    }
    app::LockedApp locked{call.app.object, call.app.mutex};
    artifacts::InstallParams params = artifacts::ServiceInstallParams{*name, version};
    auto target = co_await app::resolve_install_target(std::move(locked), std::move(params));
    if (!target) {
        const app::InstallTargetError& refused = target.error();
        co_return co_await answer_inline(std::move(writer),
                                  RpcResponse::error_response(call.id, refused.code, refused.message));
    }
    // Points into `target`, so it is valid only while that local lives.
    const auto* service = std::get_if<app::ServiceTargetSpecifics>(&target->specifics);
    if (service == nullptr) {
        std::abort(); // resolving service params always gives a service target
    }
    // Passing `call`, the target and the reference by reference is sound because this frame waits
    // for the callee to finish.
    RpcResponse response = co_await install_resolved(call, writer, *target, service->service_ref);
    // The target, and with it the mark that the version is being installed,
    // lives until the answer is written.
    co_return co_await answer_inline(std::move(writer), std::move(response));
}

} // namespace tolvex::daemon
