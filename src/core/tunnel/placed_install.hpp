#pragma once

// The tunnel program's Install unit while the program cannot be downloaded
// by the daemon: the program is placed by hand at
// TunnelManager::binary_path, and starting the Install unit only checks that
// it is there. The share start drives this unit as it would drive a real
// install, so its callers do not change when downloads arrive.

#include "core/tunnel/manager.hpp"
#include "core/units/controller.hpp"
#include "core/units/unit.hpp"

#include <filesystem>

namespace tolvex::tunnel {

class PlacedProgramInstall final : public units::UnitController {
public:
    explicit PlacedProgramInstall(TunnelManager manager) : manager_(std::move(manager)) {}

    // The Install unit of the App artifact "cloudflared": shown as
    // "cloudflared", global scope, Idle, its directory below `units_dir`.
    static units::Unit install_unit(const std::filesystem::path& units_dir);

    // Succeeds when the program is present; otherwise BinaryMissing with
    // its path.
    rt::Awaitable<units::ControllerResult> start(units::UnitId id) const override;
    // Nothing to take down.
    rt::Awaitable<units::ControllerResult> stop(units::UnitId id) const override;
    rt::Awaitable<std::vector<units::UnitFailure>> dry_run_change(units::UnitId id,
                                                                 units::ConfigChange change) const override;
    rt::Awaitable<units::ControllerResult> apply_change(units::UnitId id, units::ConfigChange change) const override;

private:
    TunnelManager manager_;
};

} // namespace tolvex::tunnel
