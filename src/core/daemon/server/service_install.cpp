#include "core/daemon/server/service_install.hpp"

#include "core/app/data_dir.hpp"
#include "core/app/parts.hpp"
#include "core/artifact_controllers/cancellation.hpp"
#include "core/artifacts/providers/artifact_service.hpp"
#include "core/base/json.hpp"
#include "core/daemon/server/params.hpp"
#include "core/daemon/server/response.hpp"
#include "core/daemon/server/service_handlers.hpp"
#include "core/daemon/server/writer.hpp"
#include "core/projects/registry.hpp"
#include "core/projects/runtime/controller.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/mutex.hpp"
#include "core/services/catalog.hpp"
#include "core/services/providers/provider.hpp"
#include "core/services/runtime/controller.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tolvex::daemon {

namespace {

namespace svc = tolvex::services;
namespace fs = std::filesystem;

constexpr std::int32_t kInstallConflictCode = -32054;

struct InstallHandles {
    std::shared_ptr<svc::ServiceManager> manager;
    std::shared_ptr<svc::ServiceController> controller;
    rt::BlockingPool* pool = nullptr;
    fs::path services_dir;
    fs::path units_dir;
    std::string base_url;
    std::optional<rt::Sender<logs::LogEntry>> log_tx;
};

// Forgets the installation mark of a version when the request ends.
class InstallingMark {
public:
    InstallingMark(std::shared_ptr<svc::ServiceManager> manager, svc::ServiceRef ref)
        : manager_(std::move(manager)), ref_(std::move(ref)) {}
    ~InstallingMark() { manager_->unmark_installing(ref_); }
    InstallingMark(const InstallingMark&) = delete;
    InstallingMark& operator=(const InstallingMark&) = delete;

private:
    std::shared_ptr<svc::ServiceManager> manager_;
    svc::ServiceRef ref_;
};

rt::Awaitable<void> install_stage(WriteHalf& writer, const ProgressMethod& method, std::optional<double> fraction,
                          std::string text) {
    json::Value params = json::Value::object();
    params["fraction"] = fraction ? json::Value(*fraction) : json::Value();
    params["stage"] = std::move(text);
    co_await write_notif(writer, RpcNotification::make(method.name(), std::move(params)));
}

rt::Awaitable<InlineOutcome> answer_install(WriteHalf writer, const RpcResponse& response) {
    auto written = co_await write_response(writer, response);
    if (!written) {
        co_return InlineOutcome{std::nullopt, std::move(written).error()};
    }
    co_return InlineOutcome{std::move(writer), std::nullopt};
}

// The installation once the version is known and marked; the new record.
rt::Awaitable<Result<svc::InstalledService, RpcResponse>>
install_version(std::uint64_t id, WriteHalf& writer, const ProgressMethod& method, const InstallHandles& handles,
                const svc::ServiceCatalogEntry& entry, const svc::ServiceRef& ref) {
    using Out = Result<svc::InstalledService, RpcResponse>;
    const auto provider = handles.manager->provider_for(ref.name);
    if (!provider) {
        co_return Out(Err(service_error_response(id, svc::ServiceError(svc::ServiceError::NoProvider{ref.name}))));
    }
    auto platform = svc::resolve_platform_entry(entry, ref.version);
    if (!platform) {
        co_return Out(Err(RpcResponse::error_response(id, kCodeGeneric, platform.error().display())));
    }
    const svc::CatalogPlatformEntry archive_entry = *platform->second;

    co_await send_progress_notif(writer, method, fmt::format("Downloading {} {}...", entry.display_name, ref.version));
    std::error_code ec;
    fs::create_directories(handles.services_dir / ref.name, ec);
    const fs::path archive =
        handles.services_dir / ref.name /
        fmt::format(".download-{}-{}-{}.tar.gz", ref.version, ::getpid(), svc::next_temp_name_value());
    co_await install_stage(writer, method, std::nullopt, "Downloading");
    {
        // The archive is deleted on every path; the extraction deletes it too.
        artifact_controllers::PartialDownloadGuard guard(archive);
        const std::string url = handles.base_url + "/" + archive_entry.path;
        auto download = [url, archive, sha = archive_entry.checksum_sha256] {
            return artifacts::providers::download_verified_archive(url, archive, sha);
        };
        auto downloaded = co_await rt::run_blocking(*handles.pool, std::move(download));
        if (!downloaded) {
            co_return Out(Err(service_error_response(id, downloaded.error())));
        }
        co_await install_stage(writer, method, 0.5, "Extracting");
        auto placed = co_await svc::install_service_from_staging(*handles.pool, handles.services_dir, ref.name,
                                                                 ref.version, provider, archive, std::nullopt);
        if (!placed) {
            co_return Out(Err(service_error_response(id, placed.error())));
        }
    }

    auto ports = co_await handles.manager->preview_install_ports(*handles.pool, entry.default_ports);
    if (!ports) {
        co_return Out(Err(service_error_response(id, ports.error())));
    }
    svc::InstalledService record = svc::InstalledService::create(
        svc::service_uuid(ref.name, ref.version), ref.name, entry.display_name, ref.version,
        handles.services_dir / ref.name / ref.version, handles.manager->data_dir_for(ref.name, ref.version),
        svc::ServiceConfig{*ports, false});
    fs::create_directories(record.data_dir, ec);
    if (ec) {
        co_return Out(Err(service_error_response(id, svc::ServiceError::io(IoError::from_errno(ec.value())))));
    }
    if (provider->needs_init() && !provider->is_initialized(record)) {
        co_await install_stage(writer, method, 0.8, "Initializing");
        auto initialized = co_await svc::providers::initialize_on_pool(
            *handles.pool, provider, record, record.config.ports, handles.log_tx, handles.manager->service_environment());
        if (!initialized) {
            co_return Out(Err(service_error_response(id, initialized.error())));
        }
    }
    auto add = [manager = handles.manager, record] { return manager->add_installed(record); };
    auto added = co_await rt::run_blocking(*handles.pool, std::move(add));
    if (!added) {
        co_return Out(Err(service_error_response(id, added.error())));
    }
    co_await install_stage(writer, method, 1.0, "Installed");
    co_return Out(std::move(record));
}

// Registers the new version's unit, then brings every project's edges on
// service units in line with its linked services, which may resolve to the
// new version now. Failures are logged or ignored: the installation stands.
rt::Awaitable<void> register_and_reconcile(const InstallHandles& handles, const svc::InstalledService& record,
                                           std::vector<::tolvex::projects::Project> roster,
                                           const units::RegistryHandle& registry) {
    auto registered = co_await handles.controller->register_installed_unit(record, handles.units_dir);
    if (!registered) {
        try_log_daemon(*handles.log_tx, logs::LogLevel::Warn,
                       fmt::format("[services] failed to register unit for {}@{}: {}", record.name, record.version,
                                   registered.error().display()));
        co_return;
    }
    auto snapshot = co_await registry.snapshot();
    if (!snapshot) {
        try_log_daemon(*handles.log_tx, logs::LogLevel::Warn,
                       fmt::format("[deps] post-install dependency reconcile skipped: {}", snapshot.error().display()));
        co_return;
    }
    std::set<units::UnitId> known;
    for (const auto& [id, unit] : *snapshot) {
        known.insert(id);
    }
    const svc::ServiceRegistry services = handles.manager->registry_copy();
    for (const auto& project : roster) {
        const units::UnitId unit_id(project.id);
        const auto desired = ::tolvex::projects::ProjectController::resolve_depends_on(project, services, known);
        std::vector<units::UnitId> current;
        if (const units::Unit* unit = snapshot->get(unit_id)) {
            for (const auto& edge : unit->depends_on) {
                current.push_back(edge.target);
            }
        }
        for (const auto& target : desired) {
            if (std::find(current.begin(), current.end(), target) == current.end()) {
                (void)co_await registry.apply_change(unit_id, units::ConfigChange::AddDependency{target});
            }
        }
        for (const auto& target : current) {
            const units::Unit* other = snapshot->get(target);
            if (other != nullptr && other->kind == units::UnitKind::Service &&
                std::find(desired.begin(), desired.end(), target) == desired.end()) {
                (void)co_await registry.apply_change(unit_id, units::ConfigChange::RemoveDependency{target});
            }
        }
    }
}

} // namespace

rt::Awaitable<InlineOutcome> handle_install_service(InlineCall call) {
    auto name = extract_string(call.params, "name");
    if (!name) {
        co_return co_await answer_install(std::move(call.writer), with_request_id(std::move(name).error(), call.id));
    }
    std::optional<std::string> version;
    if (const json::Value* v = optional_member(call.params, "version"); v != nullptr && v->is_string()) {
        version = v->get_ref<const std::string&>();
    }
    if (!call.app.object || !call.app.mutex) {
        co_return co_await answer_install(std::move(call.writer),
                                  RpcResponse::error_response(call.id, kCodeGeneric, "application object unavailable"));
    }
    InstallHandles handles;
    {
        auto guard = co_await call.app.mutex->lock();
        const app::Tolvex& tolvex = *call.app.object;
        handles.manager = tolvex.service_manager();
        handles.controller = tolvex.service_controller();
        handles.pool = tolvex.parts().pool;
        handles.services_dir = tolvex.data_dir().services_dir();
        handles.units_dir = tolvex.data_dir().units_dir();
        handles.base_url = tolvex.parts().services_base_url;
        handles.log_tx = tolvex.log_sender();
    }
    if (!handles.manager || !handles.controller || handles.pool == nullptr) {
        co_return co_await answer_install(std::move(call.writer),
                                  RpcResponse::error_response(call.id, kCodeGeneric, "service manager unavailable"));
    }

    const svc::CatalogManager catalogs(handles.services_dir, handles.base_url);
    auto catalog = co_await catalogs.fetch(*handles.pool);
    if (!catalog) {
        co_return co_await answer_install(std::move(call.writer),
                                  RpcResponse::error_response(call.id, kCodeGeneric, catalog.error().display()));
    }
    const auto entry = catalog->services.find(*name);
    if (entry == catalog->services.end()) {
        co_return co_await answer_install(std::move(call.writer),
                                  RpcResponse::error_response(call.id, kCodeGeneric,
                                                              svc::CatalogError::service_not_found(*name).display()));
    }
    const svc::VersionSpec wanted = version ? svc::VersionSpec::classify(*version) : svc::VersionSpec::any();
    auto chosen = svc::resolve_catalog_version(entry->second, wanted);
    if (!chosen) {
        co_return co_await answer_install(std::move(call.writer),
                                  RpcResponse::error_response(call.id, kCodeGeneric, chosen.error().display()));
    }
    const svc::ServiceRef ref{*name, (*chosen)->version};
    if (handles.manager->get_installed(ref)) {
        co_return co_await answer_install(std::move(call.writer),
                                  RpcResponse::error_response(call.id, kInstallConflictCode,
                                                              "service already installed: " + ref.display()));
    }
    if (!handles.manager->mark_installing(ref)) {
        co_return co_await answer_install(std::move(call.writer),
                                  RpcResponse::error_response(call.id, kInstallConflictCode,
                                                              "service is currently being installed: " + ref.display()));
    }
    // Released after the answer is written, so that a second request for the
    // same version sees it busy until this one has answered.
    InstallingMark mark(handles.manager, ref);

    auto installed = co_await install_version(call.id, call.writer, call.progress, handles, entry->second, ref);
    if (!installed) {
        co_return co_await answer_install(std::move(call.writer), installed.error());
    }
    std::vector<::tolvex::projects::Project> roster;
    std::optional<units::RegistryHandle> registry;
    {
        auto guard = co_await call.app.mutex->lock();
        roster = call.app.object->projects().projects;
        registry = call.app.object->registry();
    }
    co_await register_and_reconcile(handles, *installed, std::move(roster), *registry);
    svc::RunningServiceInfo info;
    for (auto& listed : handles.manager->running_services_info()) {
        if (listed.name == ref.name && listed.version == ref.version) {
            info = std::move(listed);
        }
    }
    info.is_default = false;
    info.used_by_projects.clear();
    co_return co_await answer_install(std::move(call.writer), RpcResponse::success(call.id, json::write<json::Value>(info)));
}

} // namespace tolvex::daemon
