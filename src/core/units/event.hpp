#pragma once

// The registry's internal event about one unit, published on its event
// broadcast. Subscribers on the daemon socket receive them translated into
// the wire form of wire.hpp (daemon/server.hpp does the translation).

#include "core/units/failure.hpp"
#include "core/units/id.hpp"
#include "core/units/kind.hpp"
#include "core/units/lifecycle.hpp"
#include "core/units/unit.hpp"

#include <string>
#include <variant>

namespace tolvex::units {

struct UnitEvent {
    struct Registered {
        // The whole record as registered.
        Unit unit;
    };
    struct Unregistered {
        UnitId unit_id;
        std::string display_name;
        UnitKind kind = UnitKind::Unknown;
    };
    struct LifecycleChanged {
        UnitId unit_id;
        Lifecycle prev;
        Lifecycle next;
    };
    struct HealthChanged {
        UnitId unit_id;
        Health prev;
        Health next;
    };
    struct FailureRecorded {
        UnitId unit_id;
        UnitFailure failure;
    };
    // `unit_id` gained or lost an edge to `other`.
    struct DependencyAdded {
        UnitId unit_id;
        UnitId other;
    };
    struct DependencyRemoved {
        UnitId unit_id;
        UnitId other;
    };

    std::variant<Registered, Unregistered, LifecycleChanged, HealthChanged, FailureRecorded,
                 DependencyAdded, DependencyRemoved>
        value;

    // The unit the event is about.
    const UnitId& unit_id() const noexcept;
};

} // namespace tolvex::units
