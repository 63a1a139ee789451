#include "core/artifact_controllers/units/install_controller.hpp"

#include "core/artifact_controllers/units/progress_bridge.hpp"
#include "core/runtime/select.hpp"
#include "core/units/disk_space.hpp"
#include "core/units/failure_kind.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <thread>

namespace tolvex::artifact_controllers {

namespace {

std::size_t install_permits() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 4 : n;
}

} // namespace

InstallController::InstallController(artifacts::ArtifactLayout layout,
                                     std::shared_ptr<const artifacts::providers::ProviderRegistry> providers,
                                     rt::Sender<logs::LogEntry> log_tx,
                                     std::optional<rt::BroadcastSender<units::UnitProgressEvent>> progress_tx,
                                     std::shared_ptr<const DownloadController> downloads,
                                     std::filesystem::path logs_dir, std::uint32_t log_quota_mb)
    : layout_(std::move(layout)), providers_(std::move(providers)), log_tx_(std::move(log_tx)),
      progress_tx_(std::move(progress_tx)), downloads_(std::move(downloads)), logs_dir_(std::move(logs_dir)),
      log_quota_mb_(log_quota_mb), permits_(std::make_shared<rt::Semaphore>(install_permits())),
      headroom_([](const std::filesystem::path& path) { return units::disk_space::available_bytes(path); }) {}

void InstallController::register_artifact(const artifacts::ArtifactKind& kind) const {
    const std::lock_guard lock(mutex_);
    by_unit_.insert_or_assign(units::UnitId(artifacts::install_unit_id(kind)), kind);
}

std::optional<artifacts::ArtifactKind> InstallController::kind_for(units::UnitId id) const {
    const std::lock_guard lock(mutex_);
    if (auto it = by_unit_.find(id); it != by_unit_.end()) {
        return it->second;
    }
    return std::nullopt;
}

std::map<units::UnitId, artifacts::ArtifactKind> InstallController::registered_artifacts() const {
    const std::lock_guard lock(mutex_);
    return by_unit_;
}

rt::Awaitable<units::ControllerResult> InstallController::pre_install_disk_check(const artifacts::ArtifactKind& kind,
                                                                                 bool skip_size) const {
    const std::uint64_t reserve = std::uint64_t{log_quota_mb_} * 1024 * 1024;
    auto provider = providers_->download_provider_for(kind);
    std::uint64_t expected = 0;
    if (!skip_size && provider) {
        expected = (co_await provider->expected_artifact_bytes(kind)).value_or(0);
    }
    const std::uint64_t required =
        expected > std::numeric_limits<std::uint64_t>::max() - reserve ? std::numeric_limits<std::uint64_t>::max()
                                                                        : expected + reserve;
    const std::optional<std::uint64_t> available = headroom_(logs_dir_);
    if (!available || *available >= required) {
        co_return units::ControllerResult{};
    }
    units::UnitFailure failure(
        units::FailureKind(units::FailureKind::InsufficientDiskSpace{required, *available}));
    const std::string name = provider ? provider->display_name(kind) : std::string("the artifact");
    co_return Err(units::disk_space::install_disk_space_override(std::move(failure), name, expected, reserve));
}

rt::Awaitable<units::ControllerResult> InstallController::start(units::UnitId id) const {
    auto kind = kind_for(id);
    if (!kind) {
        co_return Err(units::UnitFailure(
            units::FailureKind::other(fmt::format("no artifact registered for install unit {}", id.debug()))));
    }
    auto provider = providers_->install_provider_for(*kind);
    if (!provider) {
        co_return Err(units::UnitFailure(units::FailureKind::other(
            fmt::format("no install provider registered for {}", artifacts::diagnostic_form(*kind)))));
    }
    if (auto room = co_await pre_install_disk_check(*kind, downloads_->handoff_already_present(id)); !room) {
        co_return room;
    }
    auto handoff = downloads_->take_outcome(id);
    if (!handoff) {
        co_return Err(units::UnitFailure(units::FailureKind::other(fmt::format(
            "Install({}) has no Download handoff; dep walking did not run or its outcome was already drained",
            id.debug()))));
    }
    // From here the staged path belongs to the install provider.
    handoff->guard.disarm();
    ProgressBridge bridge(provider->display_name(*kind), log_tx_, progress_tx_, id);
    rt::MutexGuard permit = co_await permits_->acquire();
    auto installed = co_await provider->install(*kind, std::move(handoff->outcome), layout_, bridge);
    co_return installed;
}

rt::Awaitable<units::ControllerResult> InstallController::stop(units::UnitId) const {
    co_return units::ControllerResult{};
}

rt::Awaitable<std::vector<units::UnitFailure>> InstallController::dry_run_change(units::UnitId id,
                                                                                units::ConfigChange) const {
    std::vector<units::UnitFailure> findings;
    auto kind = kind_for(id);
    if (!kind) {
        co_return findings;
    }
    if (auto room = co_await pre_install_disk_check(*kind, false); !room) {
        findings.push_back(std::move(room).error());
    }
    co_return findings;
}

rt::Awaitable<units::ControllerResult> InstallController::apply_change(units::UnitId, units::ConfigChange) const {
    co_return units::ControllerResult{};
}

units::Health compute_update_health(units::Health health, const std::optional<std::string>& newer) {
    units::Health cleared = health.without_signal(units::SignalKind::UpdateAvailable);
    if (!newer) {
        return cleared;
    }
    return cleared.with_signal(units::DegradationSignal(units::DegradationSignal::UpdateAvailable{*newer}));
}

rt::Awaitable<void> tick_update_supervisor(const InstallController& controller,
                                           const units::RegistryHandle& registry) {
    for (const auto& [id, kind] : controller.registered_artifacts()) {
        auto provider = controller.providers().download_provider_for(kind);
        if (!provider) {
            continue;
        }
        auto newer = co_await provider->check_for_update(kind);
        if (!newer) {
            continue;
        }
        units::Health health = units::Health::unknown();
        if (auto snapshot = co_await registry.snapshot(); snapshot) {
            if (auto it = snapshot->find(id); it != snapshot->end()) {
                health = it->second.health;
            }
        }
        (void)co_await registry.set_health(id, compute_update_health(std::move(health), *newer));
    }
}

rt::Awaitable<void> run_update_supervisor(std::shared_ptr<const InstallController> controller,
                                          units::RegistryHandle registry, const rt::Clock& clock,
                                          std::function<rt::Awaitable<void>()> shutdown) {
    // The first pass comes one period after the start: nothing is fetched
    // while the daemon boots.
    rt::Interval every(clock, std::chrono::hours(6));
    every.reset();
    for (;;) {
        auto next = co_await rt::select(every.tick(), shutdown());
        if (next.index() == 1) {
            co_return;
        }
        co_await tick_update_supervisor(*controller, registry);
    }
}

} // namespace tolvex::artifact_controllers
