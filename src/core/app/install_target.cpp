#include "core/app/install_target.hpp"

#include "core/app/app.hpp"
#include "core/app/data_dir.hpp"
#include "core/app/parts.hpp"
#include "core/artifact_controllers/units/artifact_units.hpp"
#include "core/artifact_controllers/units/install_controller.hpp"
#include "core/node/manager.hpp"
#include "core/node/version.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/mutex.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/select.hpp"
#include "core/services/catalog.hpp"
#include "core/services/runtime/controller.hpp"
#include "core/units/registry/handle.hpp"

#include <fmt/format.h>

#include <chrono>

namespace tolvex::app {

namespace {

namespace svc = tolvex::services;
using Out = Result<ResolvedInstallTarget, InstallTargetError>;

constexpr std::int32_t kCodeInvalidParams = -32602;
constexpr std::int32_t kCodeGeneric = -32000;
constexpr std::int32_t kCodeNotFound = -32050;
constexpr std::int32_t kCodeInstallConflict = -32054;
// A full version needs no answer from the release index: the fetch only
// warms its cache (release date, npm version) for the install, and is given
// up after this long.
constexpr std::chrono::seconds kIndexWarmLimit{5};

Out refuse(std::int32_t code, std::string message) { return Err(InstallTargetError{code, std::move(message)}); }

bool in_flight(const units::Unit* unit) {
    if (unit == nullptr) {
        return false;
    }
    const auto* active = unit->lifecycle.get_if<units::Lifecycle::Active>();
    return active != nullptr && active->phase != units::Phase::Ready && active->phase != units::Phase::Unknown;
}

// The pair is started as one chain from rest. A pair left Failed by an
// earlier attempt would refuse the start with that old failure, and one left
// running would make the start a no-op although the artifact may have gone
// from disk since: both are put back to Idle (their controllers stop at
// once). A pair that another request is driving right now is left alone, so
// that this start joins it.
rt::Awaitable<void> bring_pair_to_rest(const units::RegistryHandle& registry, units::UnitId download,
                                       units::UnitId install) {
    auto snapshot = co_await registry.snapshot();
    if (!snapshot) {
        co_return;
    }
    const units::Unit* pair[2] = {snapshot->get(install), snapshot->get(download)};
    if (in_flight(pair[0]) || in_flight(pair[1])) {
        co_return;
    }
    for (const units::Unit* unit : pair) {
        if (unit == nullptr) {
            continue;
        }
        if (unit->lifecycle.is<units::Lifecycle::Failed>() || unit->lifecycle.is<units::Lifecycle::Abandoned>()) {
            (void)co_await registry.clear_failure(unit->id);
        } else if (unit->lifecycle.is<units::Lifecycle::Active>()) {
            (void)co_await registry.stop_unit(unit->id);
        }
    }
}

// Registers the pair and tells both controllers the kind. Runs under the
// application lock; a failed registration is not an error of the request.
rt::Awaitable<void> register_target(const Tolvex& tolvex, const artifacts::ArtifactKind& kind,
                                    const std::string& display_name) {
    const units::RegistryHandle& registry = tolvex.registry();
    const auto& installs = tolvex.parts().artifact_installs;
    const std::filesystem::path root =
        tolvex.parts().data_root ? *tolvex.parts().data_root : tolvex.data_dir().root();
    const artifacts::ArtifactLayout layout{root};
    const artifacts::ArtifactDiskState at_rest = artifacts::ArtifactDiskState::installed();
    const std::filesystem::path units_dir = tolvex.data_dir().units_dir();
    auto registered = co_await artifact_controllers::register_artifact_pair(registry, kind, layout, units_dir, at_rest,
                                                                            display_name, tolvex.log_sender());
    if (registered) {
        co_await bring_pair_to_rest(registry, units::UnitId(artifacts::download_unit_id(kind)),
                                    units::UnitId(artifacts::install_unit_id(kind)));
    }
    if (installs) {
        if (installs->downloads()) {
            installs->downloads()->register_artifact(kind);
        }
        installs->register_artifact(kind);
    }
}

ResolvedInstallTarget target_of(artifacts::ArtifactKind kind, std::string display_name,
                                InstallTargetSpecifics specifics) {
    const units::UnitId install(artifacts::install_unit_id(kind));
    const units::UnitId download(artifacts::download_unit_id(kind));
    return ResolvedInstallTarget{std::move(display_name), std::move(specifics), std::move(kind), install, download};
}

// Fetches the release index on the pool, waiting at most kIndexWarmLimit;
// the answer is not needed, so a slow index is left to finish on its own.
rt::Awaitable<void> warm_release_index(node::NodeManager manager, rt::BlockingPool& pool, const rt::Executor& ex,
                                       const rt::Clock& clock) {
    auto [done_tx, done_rx] = rt::oneshot<bool>();
    auto fetch = [](node::NodeManager m, rt::BlockingPool* p, rt::OneshotSender<bool> done) -> rt::Awaitable<void> {
        auto job = [m] { return m.list_available(); };
        (void)co_await rt::run_blocking(*p, std::move(job));
        done.send(true);
    };
    (void)rt::spawn(ex, fetch(std::move(manager), &pool, std::move(done_tx)));
    (void)co_await rt::select(done_rx.recv(), clock.sleep_for(kIndexWarmLimit));
}

// The first release of the index that the request selects: the same major
// (and minor) for a prefix; the newest release of an LTS line for "lts".
// Rows whose version does not parse are passed over.
std::optional<node::NodeVersion> pick_release(const std::vector<node::NodeRelease>& releases,
                                              const node::VersionSpec& spec) {
    for (const auto& release : releases) {
        auto version = release.parsed_version();
        if (!version) {
            continue;
        }
        switch (spec.kind()) {
        case node::VersionSpec::Kind::MajorMinor:
            if (version->major == spec.numbers().major && version->minor == spec.numbers().minor) {
                return *version;
            }
            break;
        case node::VersionSpec::Kind::Major:
            if (version->major == spec.numbers().major) {
                return *version;
            }
            break;
        case node::VersionSpec::Kind::LtsLatest:
            if (release.lts.codename() != nullptr) {
                return *version;
            }
            break;
        case node::VersionSpec::Kind::Exact:
            return spec.numbers();
        }
    }
    return std::nullopt;
}

rt::Awaitable<Out> resolve_node(LockedApp app, const std::string& text) {
    auto spec = node::VersionSpec::parse(text);
    if (!spec) {
        co_return refuse(kCodeInvalidParams, spec.error().display());
    }
    std::optional<node::NodeManager> manager;
    rt::BlockingPool* pool = nullptr;
    rt::Executor executor;
    const rt::Clock* clock = nullptr;
    {
        auto guard = co_await app.mutex->lock();
        manager.emplace(app.object->node_manager());
        pool = app.object->parts().pool;
        executor = app.object->parts().executor;
        clock = app.object->parts().clock;
    }
    node::NodeVersion version = spec->numbers();
    if (spec->kind() == node::VersionSpec::Kind::Exact) {
        co_await warm_release_index(*manager, *pool, executor, clock != nullptr ? *clock : rt::real_clock());
    } else {
        // The index is fetched without the lock: clones of the manager share
        // its cache, so the install still finds the release's facts.
        auto job = [m = *manager] { return m.list_available(); };
        auto releases = co_await rt::run_blocking(*pool, std::move(job));
        if (!releases) {
            co_return refuse(kCodeGeneric, releases.error().display());
        }
        auto picked = pick_release(*releases, *spec);
        if (!picked) {
            co_return refuse(kCodeNotFound, fmt::format("no Node.js version matching \"{}\"", text));
        }
        version = *picked;
    }
    artifacts::ArtifactKind kind = artifacts::Runtime{version.to_string()};
    std::string display_name = artifacts::fallback_display_name(kind);
    {
        auto guard = co_await app.mutex->lock();
        co_await register_target(*app.object, kind, display_name);
    }
    co_return target_of(std::move(kind), std::move(display_name), RuntimeTargetSpecifics{});
}

std::int32_t code_of_version_error(const svc::CatalogError& error) {
    switch (error.kind()) {
    case svc::CatalogError::Kind::ServiceNotFound:
    case svc::CatalogError::Kind::VersionNotFound:
        return kCodeNotFound;
    default:
        return kCodeGeneric;
    }
}

std::int32_t code_of_platform_error(const svc::CatalogError& error) {
    if (error.kind() == svc::CatalogError::Kind::UnsupportedPlatform) {
        return kCodeInvalidParams;
    }
    return code_of_version_error(error);
}

rt::Awaitable<Out> resolve_service(LockedApp app, const std::string& name, const std::optional<std::string>& wanted) {
    std::filesystem::path services_dir;
    std::string base_url;
    rt::BlockingPool* pool = nullptr;
    {
        auto guard = co_await app.mutex->lock();
        services_dir = app.object->data_dir().services_dir();
        base_url = app.object->parts().services_base_url;
        pool = app.object->parts().pool;
    }
    // The cached catalog while it is fresh, else one fetch; without the lock.
    const svc::CatalogManager catalogs(services_dir, base_url);
    auto catalog = co_await catalogs.fetch(*pool);
    if (!catalog) {
        co_return refuse(kCodeGeneric, catalog.error().display());
    }
    const auto entry = catalog->services.find(name);
    if (entry == catalog->services.end()) {
        co_return refuse(kCodeNotFound, svc::CatalogError::service_not_found(name).display());
    }
    const svc::VersionSpec spec =
        wanted && !wanted->empty() ? svc::VersionSpec::classify(*wanted) : svc::VersionSpec::any();
    auto chosen = svc::resolve_catalog_version(entry->second, spec);
    if (!chosen) {
        co_return refuse(code_of_version_error(chosen.error()), chosen.error().display());
    }
    const std::string version = (*chosen)->version;
    if (auto platform = svc::resolve_platform_entry(entry->second, version); !platform) {
        co_return refuse(code_of_platform_error(platform.error()), platform.error().display());
    }
    svc::ServiceRef ref{name, version};
    artifacts::ArtifactKind kind = artifacts::Service{name, version};
    std::string display_name = entry->second.display_name;

    // The checks, the mark and the registration under one holding of the
    // lock: of two requests for one version, exactly one gets through.
    auto guard = co_await app.mutex->lock();
    const auto& manager = app.object->service_manager();
    if (manager && manager->get_installed(ref)) {
        co_return refuse(kCodeInstallConflict, "service already installed: " + ref.display());
    }
    if (app.object->is_installing_service(ref)) {
        co_return refuse(kCodeInstallConflict, "service is currently being installed: " + ref.display());
    }
    app.object->mark_installing_service(ref);
    InstallingGuard installing(ref, app);
    co_await register_target(*app.object, kind, display_name);
    guard.unlock();
    co_return target_of(std::move(kind), std::move(display_name),
                        ServiceTargetSpecifics{std::move(ref), std::move(installing)});
}

} // namespace

InstallingGuard& InstallingGuard::operator=(InstallingGuard&& other) noexcept {
    if (this != &other) {
        release();
        ref_ = std::move(other.ref_);
        app_ = std::move(other.app_);
    }
    return *this;
}

InstallingGuard::~InstallingGuard() { release(); }

void InstallingGuard::release() {
    if (!app_.object || !app_.mutex) {
        return; // moved from
    }
    LockedApp app = std::move(app_);
    app_ = LockedApp{};
    if (auto held = app.mutex->try_lock()) {
        app.object->unmark_installing_service(ref_);
        return;
    }
    // Someone holds the lock (possibly the task dropping the guard): the
    // mark goes as soon as the lock is free.
    const rt::Executor executor = app.object->parts().executor;
    auto later = [](LockedApp a, services::ServiceRef ref) -> rt::Awaitable<void> {
        auto guard = co_await a.mutex->lock();
        a.object->unmark_installing_service(ref);
    };
    (void)rt::spawn(executor, later(std::move(app), ref_));
}

rt::Awaitable<Result<ResolvedInstallTarget, InstallTargetError>> resolve_install_target(LockedApp app,
                                                                                      artifacts::InstallParams params) {
    if (const auto* node_params = std::get_if<artifacts::NodeInstallParams>(&params)) {
        co_return co_await resolve_node(std::move(app), node_params->version);
    }
    const auto& service = std::get<artifacts::ServiceInstallParams>(params);
    co_return co_await resolve_service(std::move(app), service.name, service.version);
}

} // namespace tolvex::app
