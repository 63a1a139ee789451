#pragma once

// The unit of the privileged helper ("System helper") and its controller.
// Installing and approving the helper is the helper module's work; until it
// lands the unit stays pending, "Not started yet.", and a start fails the
// way it does on a machine without the helper.

#include "core/helper_bridge/bridge.hpp"
#include "core/runtime/watch.hpp"
#include "core/units/controller.hpp"
#include "core/units/id.hpp"
#include "core/units/unit.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace tolvex::helper_bridge {

inline constexpr units::UnitId kHelperBootstrapUnitId{Uuid::from_u64_pair(0, 3)};

// What is known about the helper's registration with the system.
enum class HelperStatus { NotRegistered };

class HelperBootstrapController final : public units::UnitController {
public:
    HelperBootstrapController(std::shared_ptr<const HelperBridge> bridge, rt::WatchReceiver<HelperStatus> status,
                              std::string expected_version);

    // Kind HelperBootstrap, "System helper", pending "Not started yet.",
    // data directory units/<id>.
    static units::Unit unit_for(const std::filesystem::path& units_dir);

    // Fails HelperUnavailable: "helper unavailable: privileged helper is not
    // installed".
    rt::Awaitable<units::ControllerResult> start(units::UnitId id) const override;
    // Nothing runs, so nothing is stopped.
    rt::Awaitable<units::ControllerResult> stop(units::UnitId id) const override;
    rt::Awaitable<std::vector<units::UnitFailure>> dry_run_change(units::UnitId id,
                                                                 units::ConfigChange change) const override;
    rt::Awaitable<units::ControllerResult> apply_change(units::UnitId id, units::ConfigChange change) const override;

private:
    std::shared_ptr<const HelperBridge> bridge_;
    rt::WatchReceiver<HelperStatus> status_;
    std::string expected_version_;
};

} // namespace tolvex::helper_bridge
