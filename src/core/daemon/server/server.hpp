#pragma once

// How registry events reach a connection that subscribed to unit events:
// every event becomes the params of one "units.event" notification line.
//
// A connection keeps a table of the units it has announced (id -> display
// name and kind): a Snapshot line replaces it, Registered and Unregistered
// events add and remove entries, and every other event is sent only for a
// unit in the table (it takes its display name and kind from there).
//
// Plain functions over values: no I/O, no state of their own.

#include "core/units/event.hpp"
#include "core/units/id.hpp"
#include "core/units/kind.hpp"
#include "core/units/unit.hpp"
#include "core/units/wire.hpp"

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tolvex::daemon {

struct AnnouncedUnit {
    std::string display_name;
    units::UnitKind kind = units::UnitKind::Unknown;

    friend bool operator==(const AnnouncedUnit&, const AnnouncedUnit&) = default;
};

using AnnouncedUnits = std::unordered_map<units::UnitId, AnnouncedUnit>;

struct SnapshotLine {
    // The whole notification, compact, ending in "\n".
    std::string line;
    // A fresh table covering every unit of the snapshot.
    AnnouncedUnits announced;
};

// The Snapshot event of `units` (the registry's current units): nil unit id,
// empty display name, kind Unknown (a snapshot names no unit; readers accept
// any kind for it).
SnapshotLine build_snapshot_line(const std::vector<units::Unit>& units);

// One registry event as a wire event, or none when it is about a unit this
// connection has not announced. Registered/Unregistered update `announced`.
std::optional<units::WireUnitEvent> project_to_wire(const units::UnitEvent& event,
                                                    AnnouncedUnits& announced);

// {"jsonrpc":"2.0","method":"units.event","params":event} compact, plus "\n".
std::string unit_event_line(const units::WireUnitEvent& event);

} // namespace tolvex::daemon
