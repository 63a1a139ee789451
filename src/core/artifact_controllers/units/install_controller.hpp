#pragma once

// The controller of every Install unit: takes the staged result its Download
// unit left, checks that the disk holds the artifact plus the log retention
// reserve, and has the artifact's install provider put it in place, with as
// many installs at once as the machine has processors. Also the update
// check: a pass asks each artifact's download provider for a newer version
// and shows the answer on the Install unit's health.

#include "core/artifact_controllers/units/download_controller.hpp"
#include "core/runtime/clock.hpp"
#include "core/units/lifecycle.hpp"
#include "core/units/registry/handle.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tolvex::artifact_controllers {

class InstallController final : public units::UnitController {
public:
    InstallController(artifacts::ArtifactLayout layout,
                      std::shared_ptr<const artifacts::providers::ProviderRegistry> providers,
                      rt::Sender<logs::LogEntry> log_tx,
                      std::optional<rt::BroadcastSender<units::UnitProgressEvent>> progress_tx,
                      std::shared_ptr<const DownloadController> downloads, std::filesystem::path logs_dir,
                      std::uint32_t log_quota_mb);

    void register_artifact(const artifacts::ArtifactKind& kind) const;
    std::optional<artifacts::ArtifactKind> kind_for(units::UnitId id) const;
    std::map<units::UnitId, artifacts::ArtifactKind> registered_artifacts() const;
    const artifacts::providers::ProviderRegistry& providers() const { return *providers_; }
    // The Download controller whose handoffs this one takes.
    const std::shared_ptr<const DownloadController>& downloads() const { return downloads_; }

    // Whether the volume of the log directory holds the artifact's expected
    // size (left out when `skip_size`) plus the log quota.
    rt::Awaitable<units::ControllerResult> pre_install_disk_check(const artifacts::ArtifactKind& kind,
                                                                  bool skip_size) const;

    rt::Awaitable<units::ControllerResult> start(units::UnitId id) const override;
    rt::Awaitable<units::ControllerResult> stop(units::UnitId id) const override;
    // The free-space finding for the unit's artifact, whatever the change.
    rt::Awaitable<std::vector<units::UnitFailure>> dry_run_change(units::UnitId id,
                                                                 units::ConfigChange change) const override;
    rt::Awaitable<units::ControllerResult> apply_change(units::UnitId id, units::ConfigChange change) const override;

    // Injected free space, for tests: the bytes available at a path.
    using Headroom = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
    void set_headroom_probe(Headroom probe) { headroom_ = std::move(probe); }

private:
    artifacts::ArtifactLayout layout_;
    std::shared_ptr<const artifacts::providers::ProviderRegistry> providers_;
    rt::Sender<logs::LogEntry> log_tx_;
    std::optional<rt::BroadcastSender<units::UnitProgressEvent>> progress_tx_;
    std::shared_ptr<const DownloadController> downloads_;
    std::filesystem::path logs_dir_;
    std::uint32_t log_quota_mb_;
    std::shared_ptr<rt::Semaphore> permits_;
    Headroom headroom_;
    mutable std::mutex mutex_;
    mutable std::map<units::UnitId, artifacts::ArtifactKind> by_unit_;
};

// The health without any UpdateAvailable signal, then with one carrying
// `newer` when given (Unknown and Nominal become Degraded; Critical keeps it
// among its extras).
units::Health compute_update_health(units::Health health, const std::optional<std::string>& newer);

// Every 6 hours (the first pass 6 hours after the start, never at start-up)
// one update pass, until `shutdown` completes; a pass under way is finished
// first. The clock must outlive the task.
rt::Awaitable<void> run_update_supervisor(std::shared_ptr<const InstallController> controller,
                                          units::RegistryHandle registry, const rt::Clock& clock,
                                          std::function<rt::Awaitable<void>()> shutdown);

// One update pass over every registered artifact, one after another; a
// failed check or health write changes nothing.
rt::Awaitable<void> tick_update_supervisor(const InstallController& controller,
                                           const units::RegistryHandle& registry);

} // namespace tolvex::artifact_controllers
