#pragma once

// The daemon shown as a unit of its own. Its health carries durable-write
// trouble and a nearly full data directory (set by the persistence health
// monitor).

#include "core/units/id.hpp"
#include "core/units/unit.hpp"

#include <filesystem>

namespace tolvex::units::daemon_unit {

// 00000000-0000-0000-0000-000000000005
inline constexpr UnitId kDaemonUnitId{Uuid::from_u64_pair(0, 5)};

// The daemon unit: kind Daemon, "Tolvex daemon", global, Active/Ready since
// now with no restarts, Nominal, its data under `units_dir`/<id>.
Unit unit_for(const std::filesystem::path& units_dir);

} // namespace tolvex::units::daemon_unit
