#include "core/daemon/server/server.hpp"

#include "core/base/json.hpp"

namespace tolvex::daemon {

using units::WireUnitEvent;
using units::WireUnitEventPayload;

std::string unit_event_line(const WireUnitEvent& event) {
    json::Value notification = json::Value::object();
    notification["jsonrpc"] = "2.0";
    notification["method"] = std::string(units::kUnitsEventMethod);
    notification["params"] = json::write<json::Value>(event);
    return json::to_compact(notification) + "\n";
}

SnapshotLine build_snapshot_line(const std::vector<units::Unit>& units) {
    SnapshotLine out;
    for (const auto& unit : units) {
        out.announced[unit.id] = AnnouncedUnit{unit.display_name, unit.kind};
    }
    const WireUnitEvent event{units::UnitId::nil(), "", units::UnitKind::Unknown,
                              WireUnitEventPayload::Snapshot{units}};
    out.line = unit_event_line(event);
    return out;
}

std::optional<WireUnitEvent> project_to_wire(const units::UnitEvent& event,
                                             AnnouncedUnits& announced) {
    using E = units::UnitEvent;
    if (const auto* r = std::get_if<E::Registered>(&event.value)) {
        announced[r->unit.id] = AnnouncedUnit{r->unit.display_name, r->unit.kind};
        return WireUnitEvent{r->unit.id, r->unit.display_name, r->unit.kind,
                             WireUnitEventPayload::Registered{r->unit}};
    }
    if (const auto* u = std::get_if<E::Unregistered>(&event.value)) {
        announced.erase(u->unit_id);
        return WireUnitEvent{u->unit_id, u->display_name, u->kind,
                             WireUnitEventPayload::Unregistered{}};
    }
    auto known = announced.find(event.unit_id());
    if (known == announced.end()) {
        return std::nullopt;
    }
    WireUnitEvent out{event.unit_id(), known->second.display_name, known->second.kind, {}};
    std::visit(
        [&out](const auto& e) {
            using V = std::decay_t<decltype(e)>;
            if constexpr (std::same_as<V, E::LifecycleChanged>) {
                out.payload = WireUnitEventPayload::LifecycleChanged{e.prev, e.next};
            } else if constexpr (std::same_as<V, E::HealthChanged>) {
                out.payload = WireUnitEventPayload::HealthChanged{e.prev, e.next};
            } else if constexpr (std::same_as<V, E::FailureRecorded>) {
                out.payload = WireUnitEventPayload::FailureRecorded{e.failure};
            } else if constexpr (std::same_as<V, E::DependencyAdded>) {
                out.payload = WireUnitEventPayload::DependencyAdded{e.other};
            } else if constexpr (std::same_as<V, E::DependencyRemoved>) {
                out.payload = WireUnitEventPayload::DependencyRemoved{e.other};
            }
        },
        event.value);
    return out;
}

} // namespace tolvex::daemon
