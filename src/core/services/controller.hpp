#pragma once

// The manager and the unit controller of installed services (databases,
// caches, ...). Installing and running services is the services module's
// work; until it lands the manager knows no installed service and the
// controller has no unit to run.

#include "core/base/error.hpp"
#include "core/base/result.hpp"
#include "core/services/manager.hpp"
#include "core/services/registry.hpp"
#include "core/units/controller.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace tolvex::process_ledger {
class ProcessLedger;
} // namespace tolvex::process_ledger

namespace tolvex::services {

// Shared (std::shared_ptr); thread-safe.
class ServiceManager {
public:
    // Creates the services directory. Failure: its I/O error.
    static Result<std::shared_ptr<ServiceManager>, IoError> create(std::filesystem::path services_dir);

    explicit ServiceManager(std::filesystem::path services_dir) : services_dir_(std::move(services_dir)) {}

    // The installed services, in the order of installation.
    std::vector<InstalledService> installed() const { return {}; }
    // One record per installed service, running or not.
    std::vector<RunningServiceInfo> running_services_info() const { return {}; }
    // The installed version a linked-service identifier selects, or why none
    // is. With no service installed every identifier answers "no versions of service
    // '{name}' are installed".
    rt::Awaitable<Result<ServiceRef, std::string>> resolve_installed(ServiceSpec spec) const;
    // Where the manager records the processes it starts.
    void set_process_ledger(std::shared_ptr<process_ledger::ProcessLedger> ledger) { ledger_ = std::move(ledger); }

    const std::filesystem::path& services_dir() const { return services_dir_; }

private:
    std::filesystem::path services_dir_;
    std::shared_ptr<process_ledger::ProcessLedger> ledger_;
};

class ServiceController final : public units::UnitController {
public:
    ServiceController(std::filesystem::path logs_dir, std::shared_ptr<ServiceManager> manager,
                      std::uint32_t disk_quota_mb)
        : logs_dir_(std::move(logs_dir)), manager_(std::move(manager)), disk_quota_mb_(disk_quota_mb) {}

    // No installed service backs the unit: fails Other.
    rt::Awaitable<units::ControllerResult> start(units::UnitId id) const override;
    rt::Awaitable<units::ControllerResult> stop(units::UnitId id) const override;
    rt::Awaitable<std::vector<units::UnitFailure>> dry_run_change(units::UnitId id,
                                                                 units::ConfigChange change) const override;
    rt::Awaitable<units::ControllerResult> apply_change(units::UnitId id, units::ConfigChange change) const override;

private:
    std::filesystem::path logs_dir_;
    std::shared_ptr<ServiceManager> manager_;
    std::uint32_t disk_quota_mb_;
};

} // namespace tolvex::services
