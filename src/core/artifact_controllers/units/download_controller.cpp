#include "core/artifact_controllers/units/download_controller.hpp"

#include "core/artifact_controllers/units/progress_bridge.hpp"
#include "core/units/failure_kind.hpp"

#include <fmt/format.h>

namespace tolvex::artifact_controllers {

DownloadController::DownloadController(artifacts::ArtifactLayout layout,
                                       std::shared_ptr<const artifacts::providers::ProviderRegistry> providers,
                                       rt::Sender<logs::LogEntry> log_tx,
                                       std::optional<rt::BroadcastSender<units::UnitProgressEvent>> progress_tx)
    : layout_(std::move(layout)), providers_(std::move(providers)), log_tx_(std::move(log_tx)),
      progress_tx_(std::move(progress_tx)), permits_(std::make_shared<rt::Semaphore>(1)) {}

void DownloadController::register_artifact(const artifacts::ArtifactKind& kind) const {
    const std::lock_guard lock(mutex_);
    by_unit_.insert_or_assign(units::UnitId(artifacts::download_unit_id(kind)), kind);
}

std::optional<DownloadHandoff> DownloadController::take_outcome(units::UnitId install_unit) const {
    const std::lock_guard lock(mutex_);
    auto it = handoffs_.find(install_unit);
    if (it == handoffs_.end()) {
        return std::nullopt;
    }
    std::optional<DownloadHandoff> out(std::move(it->second));
    handoffs_.erase(it);
    return out;
}

bool DownloadController::handoff_already_present(units::UnitId install_unit) const {
    const std::lock_guard lock(mutex_);
    auto it = handoffs_.find(install_unit);
    return it != handoffs_.end() && it->second.outcome.already_present;
}

rt::Awaitable<units::ControllerResult> DownloadController::start(units::UnitId id) const {
    std::optional<artifacts::ArtifactKind> kind;
    {
        const std::lock_guard lock(mutex_);
        if (auto it = by_unit_.find(id); it != by_unit_.end()) {
            kind = it->second;
        }
    }
    if (!kind) {
        co_return Err(units::UnitFailure(
            units::FailureKind::other(fmt::format("no artifact registered for download unit {}", id.debug()))));
    }
    auto provider = providers_->download_provider_for(*kind);
    if (!provider) {
        co_return Err(units::UnitFailure(units::FailureKind::other(
            fmt::format("no download provider registered for {}", artifacts::diagnostic_form(*kind)))));
    }
    const std::string name = provider->display_name(*kind);

    // Held only while the provider downloads; an abandoned start gives it
    // back as the guard unwinds.
    std::optional<rt::MutexGuard> permit = permits_->try_acquire();
    if (!permit) {
        emit_unit_log(log_tx_, id, name, logs::LogLevel::Info,
                      fmt::format("{}: queued behind another download (one at a time)", name));
        permit.emplace(co_await permits_->acquire());
    }
    ProgressBridge bridge(name, log_tx_, progress_tx_, id);
    auto downloaded = co_await provider->download(*kind, layout_, bridge);
    permit.reset();
    if (!downloaded) {
        co_return Err(std::move(downloaded).error());
    }

    PartialDownloadGuard guard(downloaded->staged_path);
    if (downloaded->already_present) {
        guard.disarm();
    }
    const units::UnitId install_id(artifacts::install_unit_id(*kind));
    std::optional<DownloadHandoff> replaced;
    {
        const std::lock_guard lock(mutex_);
        if (auto it = handoffs_.find(install_id); it != handoffs_.end()) {
            replaced.emplace(std::move(it->second));
            handoffs_.erase(it);
            // A provider that stages under a fixed name has already written
            // the new result over the old one: that path now holds the new
            // download and must stay.
            if (replaced->outcome.staged_path == downloaded->staged_path) {
                replaced->guard.disarm();
            }
        }
        handoffs_.emplace(install_id, DownloadHandoff{std::move(*downloaded), std::move(guard)});
    }
    // An older staged result of the same artifact goes now, outside the lock.
    replaced.reset();
    co_return units::ControllerResult{};
}

rt::Awaitable<units::ControllerResult> DownloadController::stop(units::UnitId) const {
    co_return units::ControllerResult{};
}

rt::Awaitable<std::vector<units::UnitFailure>> DownloadController::dry_run_change(units::UnitId,
                                                                                 units::ConfigChange) const {
    co_return std::vector<units::UnitFailure>{};
}

rt::Awaitable<units::ControllerResult> DownloadController::apply_change(units::UnitId, units::ConfigChange) const {
    co_return units::ControllerResult{};
}

} // namespace tolvex::artifact_controllers
