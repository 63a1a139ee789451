/*
 * Answers the controller calls for a program that is put in place by hand. install_unit builds the
 * unit's description, start looks for the file through the manager, and the other calls do
 * nothing.
 */
#include "core/tunnel/placed_install.hpp"

#include "core/artifacts/kind.hpp"
#include "core/units/failure_kind.hpp"

namespace tolvex::tunnel {

units::Unit PlacedProgramInstall::install_unit(const std::filesystem::path& units_dir) {
    const artifacts::ArtifactKind kind = artifacts::App{"cloudflared"};
    units::Unit unit;
    // Derived from the artifact, not random, so that share units can compute the same id for their
    // dependency edge; the name "cloudflared" must match there.
    unit.id = units::UnitId(artifacts::install_unit_id(kind));
    unit.kind = units::UnitKind::Install;
    unit.display_name = artifacts::fallback_display_name(kind);
    unit.scope = units::Scope::global();
    unit.lifecycle = units::Lifecycle::idle();
    unit.health = units::Health::unknown();
    unit.data_dir = units_dir / unit.id.to_string();
    return unit;
}

rt::Awaitable<units::ControllerResult> PlacedProgramInstall::start(units::UnitId) const {
    // Asked anew on each start, so a program placed after a failed start is found by the next one.
    if (manager_.is_installed()) {
        co_return units::ControllerResult{};
    }
    co_return Err(units::UnitFailure(units::FailureKind(units::FailureKind::BinaryMissing{manager_.binary_path().string()})));
}

rt::Awaitable<units::ControllerResult> PlacedProgramInstall::stop(units::UnitId) const {
    co_return units::ControllerResult{};
}

rt::Awaitable<std::vector<units::UnitFailure>> PlacedProgramInstall::dry_run_change(units::UnitId,
                                                                                   units::ConfigChange) const {
    co_return std::vector<units::UnitFailure>{};
}

rt::Awaitable<units::ControllerResult> PlacedProgramInstall::apply_change(units::UnitId, units::ConfigChange) const {
    co_return units::ControllerResult{};
}

} // namespace tolvex::tunnel
