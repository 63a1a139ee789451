#pragma once

// The controller of every Download unit: fetches and stages an artifact
// through its download provider, strictly one download at a time in the
// whole daemon, and leaves the staged result for the artifact's Install unit
// in a handoff table keyed by that unit's id.

#include "core/artifact_controllers/cancellation.hpp"
#include "core/artifacts/kind.hpp"
#include "core/artifacts/layout.hpp"
#include "core/artifacts/providers/registry.hpp"
#include "core/logs/types.hpp"
#include "core/runtime/broadcast.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/mutex.hpp"
#include "core/units/controller.hpp"
#include "core/units/progress.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace tolvex::artifact_controllers {

// A staged download waiting for its install. The guard deletes the staged
// path when the entry is dropped untaken, unless the artifact was already in
// place.
struct DownloadHandoff {
    artifacts::providers::DownloadOutcome outcome;
    PartialDownloadGuard guard;
};

class DownloadController final : public units::UnitController {
public:
    DownloadController(artifacts::ArtifactLayout layout,
                       std::shared_ptr<const artifacts::providers::ProviderRegistry> providers,
                       rt::Sender<logs::LogEntry> log_tx,
                       std::optional<rt::BroadcastSender<units::UnitProgressEvent>> progress_tx);

    // Records the kind under its Download unit's id, replacing an earlier one.
    void register_artifact(const artifacts::ArtifactKind& kind) const;
    // Removes and returns the handoff waiting for the Install unit.
    std::optional<DownloadHandoff> take_outcome(units::UnitId install_unit) const;
    // Whether the waiting handoff (if any) says the artifact is already in
    // place; false when none waits.
    bool handoff_already_present(units::UnitId install_unit) const;

    rt::Awaitable<units::ControllerResult> start(units::UnitId id) const override;
    // Nothing to stop: a running download is not interrupted.
    rt::Awaitable<units::ControllerResult> stop(units::UnitId id) const override;
    rt::Awaitable<std::vector<units::UnitFailure>> dry_run_change(units::UnitId id,
                                                                 units::ConfigChange change) const override;
    rt::Awaitable<units::ControllerResult> apply_change(units::UnitId id, units::ConfigChange change) const override;

private:
    artifacts::ArtifactLayout layout_;
    std::shared_ptr<const artifacts::providers::ProviderRegistry> providers_;
    rt::Sender<logs::LogEntry> log_tx_;
    std::optional<rt::BroadcastSender<units::UnitProgressEvent>> progress_tx_;
    std::shared_ptr<rt::Semaphore> permits_;
    mutable std::mutex mutex_;
    mutable std::map<units::UnitId, artifacts::ArtifactKind> by_unit_;
    mutable std::map<units::UnitId, DownloadHandoff> handoffs_;
};

} // namespace tolvex::artifact_controllers
