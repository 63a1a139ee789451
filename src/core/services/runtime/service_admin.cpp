// The service manager's administration of installed versions: default
// versions, the paths a disk-usage report measures, the record of a fresh
// installation and the removal of a version.

#include "core/process/run_drains.hpp"
#include "core/runtime/blocking.hpp"
#include "core/services/runtime/controller.hpp"
#include "core/services/runtime/ports.hpp"

#include <stdlib.h>

#include <system_error>

namespace tolvex::services {

namespace fs = std::filesystem;

namespace {

ServiceError registry_error(ServiceRegistryError error) {
    return ServiceError(ServiceError::Registry{AnyError(std::move(error))});
}

// `path` with its parent resolved (links included) but its last component
// kept as it is, so that a final link is judged, and later deleted, as the
// link itself. None when the parent cannot be resolved.
std::optional<fs::path> resolve_parent(const fs::path& path) {
    const fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") {
        return std::nullopt;
    }
    char* real = ::realpath(path.parent_path().c_str(), nullptr);
    if (real == nullptr) {
        return std::nullopt;
    }
    fs::path parent(real);
    ::free(real);
    return parent / name;
}

// Whether `path` (already resolved) lies strictly below `root` (resolved).
bool strictly_inside(const fs::path& root, const fs::path& path) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (p == path.end() || *r != *p) {
            return false;
        }
    }
    return p != path.end();
}

// Deletes `path` with everything below it, or only when it is an empty
// directory; nothing outside `root`. Errors are ignored: a removal that
// cannot finish leaves what it could not delete.
void remove_inside(const fs::path& root, const fs::path& path, bool only_if_empty) {
    if (path.empty()) {
        return;
    }
    const auto resolved = resolve_parent(path);
    if (!resolved || !strictly_inside(root, *resolved)) {
        return;
    }
    std::error_code ec;
    const auto status = fs::symlink_status(*resolved, ec);
    if (ec || !fs::exists(status)) {
        return;
    }
    if (only_if_empty) {
        if (fs::is_directory(status) && fs::is_empty(*resolved, ec) && !ec) {
            fs::remove(*resolved, ec);
        }
        return;
    }
    fs::remove_all(*resolved, ec);
}

} // namespace

Result<void, ServiceError> ServiceManager::change_registry(
    const std::function<Result<void, ServiceError>(ServiceRegistry&)>& change) {
    std::lock_guard changing(change_mu_);
    ServiceRegistry next = registry_copy();
    TRY(change(next));
    // The fsync'd write runs without the registry lock, so that no reader
    // waits for a disk.
    if (auto saved = next.save(registry_path()); !saved) {
        return Err(registry_error(std::move(saved).error()));
    }
    // The held registry differs from the copy only in what a run keeps in
    // memory (the configuration it started with, what waits for a
    // restart), so the change is made to it again rather than replacing it.
    std::lock_guard lock(registry_mu_);
    return change(registry_);
}

ServiceRegistry ServiceManager::registry_copy() const {
    std::lock_guard lock(registry_mu_);
    return registry_;
}

Result<void, ServiceError> ServiceManager::set_default_version(std::string_view name, std::string_view version) {
    return change_registry([&](ServiceRegistry& registry) -> Result<void, ServiceError> {
        if (auto set = registry.set_default_version(name, version); !set) {
            return Err(registry_error(std::move(set).error()));
        }
        return {};
    });
}

Result<void, ServiceError> ServiceManager::unset_default_version(std::string_view name) {
    return change_registry([&](ServiceRegistry& registry) -> Result<void, ServiceError> {
        registry.default_versions.erase(std::string(name));
        return {};
    });
}

Result<std::pair<fs::path, fs::path>, ServiceError> ServiceManager::service_disk_paths(const ServiceSpec& spec) const {
    std::lock_guard lock(registry_mu_);
    auto ref = resolve_locked(spec);
    if (!ref) {
        return Err(std::move(ref).error());
    }
    for (const auto& record : registry_.services) {
        if (record.name == ref->name && record.version == ref->version) {
            return std::pair{record.install_dir, record.data_dir};
        }
    }
    return Err(ServiceError(ServiceError::NotInstalled{*ref}));
}

Result<void, ServiceError> ServiceManager::add_installed(InstalledService record) {
    return change_registry([&](ServiceRegistry& registry) -> Result<void, ServiceError> {
        const ServiceRef ref = record.service_ref();
        if (auto added = registry.add(record); !added) {
            return Err(ServiceError(ServiceError::AlreadyInstalled{ref}));
        }
        return {};
    });
}

Result<bool, ServiceError> ServiceManager::add_installed_unless_ports_taken(InstalledService record) {
    bool taken = false;
    auto changed = change_registry([&](ServiceRegistry& registry) -> Result<void, ServiceError> {
        taken = has_port_collision(record.config.ports, registry.services);
        if (taken) {
            return {};
        }
        if (auto added = registry.add(record); !added) {
            return Err(registry_error(std::move(added).error()));
        }
        return {};
    });
    if (!changed) {
        return Err(std::move(changed).error());
    }
    return !taken;
}

namespace {

// How often a removal looks again whether the start or the removal it waits
// for has ended; both are bounded by their own time limits.
constexpr rt::Duration kRemovalWaitStep = std::chrono::milliseconds(50);

} // namespace

rt::Awaitable<Result<void, ServiceError>> ServiceManager::uninstall_ref(rt::BlockingPool& pool, ServiceRef ref,
                                                                        bool delete_data) {
    using Out = Result<void, ServiceError>;
    // The version is claimed for removal once no start of it and no other
    // removal is in flight; from then on no start begins, so what is
    // stopped below stays stopped until the record is gone.
    for (;;) {
        {
            std::lock_guard lock(running_mu_);
            if (!starting_.contains(ref) && !removing_.contains(ref)) {
                removing_.insert(ref);
                break;
            }
        }
        co_await rt::real_clock().sleep_for(kRemovalWaitStep);
    }
    struct Unclaim {
        ServiceManager& manager;
        const ServiceRef& ref;
        ~Unclaim() {
            std::lock_guard lock(manager.running_mu_);
            manager.removing_.erase(ref);
        }
    } unclaim{*this, ref};
    if (!get_installed(ref)) {
        // An earlier removal got there first.
        co_return Out(Err(ServiceError(ServiceError::NotInstalled{ref})));
    }
    if (auto stopped = co_await stop_tracked(ref, std::nullopt);
        !stopped && !stopped.error().as<ServiceError::NotRunning>()) {
        co_return Out(Err(std::move(stopped).error()));
    }
    // What a descendant of the stopped run still prints would bring the
    // service's deleted logs back: its capture ends with the service.
    if (drains_) {
        if (auto record = get_installed(ref)) {
            co_await drains_->end_unit(record->id);
        }
    }
    // The record leaves memory only once the document no longer holds it:
    // a removal answered with an error leaves the version installed, in the
    // answers and in the file alike.
    InstalledService removed;
    auto remove = [&](ServiceRegistry& registry) -> Result<void, ServiceError> {
        auto taken = registry.remove_by_ref(ref);
        if (!taken) {
            return Err(registry_error(std::move(taken).error()));
        }
        removed = std::move(*taken);
        return {};
    };
    auto save = [this, &remove] { return change_registry(remove); };
    if (auto saved = co_await rt::run_blocking(pool, std::move(save)); !saved) {
        co_return Out(Err(std::move(saved).error()));
    }
    // A damaged registry could name any directory; only what lies inside the
    // data directory is ever deleted.
    const fs::path data_root = services_dir_.parent_path();
    auto job = [data_root, removed = std::move(removed), delete_data] {
        const auto root = resolve_parent(data_root);
        if (!root) {
            return;
        }
        remove_inside(*root, removed.install_dir, false);
        if (delete_data) {
            remove_inside(*root, removed.data_dir, false);
        }
        remove_inside(*root, removed.data_dir.parent_path(), true);
        remove_inside(*root, removed.install_dir.parent_path(), true);
    };
    co_await rt::run_blocking(pool, std::move(job));
    co_return Out{};
}

} // namespace tolvex::services
