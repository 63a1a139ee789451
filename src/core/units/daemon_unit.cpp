#include "core/units/daemon_unit.hpp"

namespace tolvex::units::daemon_unit {

Unit unit_for(const std::filesystem::path& units_dir) {
    Unit u;
    u.id = kDaemonUnitId;
    u.kind = UnitKind::Daemon;
    u.display_name = "Tolvex daemon";
    u.scope = Scope::global();
    u.lifecycle = Lifecycle::active(Phase::Ready, UtcTime::now(), 0);
    u.health = Health::nominal();
    u.data_dir = units_dir / kDaemonUnitId.to_string();
    return u;
}

} // namespace tolvex::units::daemon_unit
