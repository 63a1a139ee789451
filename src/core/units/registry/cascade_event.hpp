#pragma once

// What the registry tells the cascade supervisor: a unit failed, a unit
// recovered from a failure, or a dependency edge went away. The registry
// sends these on an unbounded queue and never waits for the supervisor.

#include "core/units/edge.hpp"
#include "core/units/failure.hpp"
#include "core/units/id.hpp"

#include <variant>

namespace tolvex::units {

struct CascadeEvent {
    struct Failed {
        UnitId unit;
        UnitFailure failure;
    };
    struct Recovered {
        UnitId unit;
    };
    struct EdgeRemoved {
        UnitId from;
        UnitId to;
        EdgeKind kind;
    };

    std::variant<Failed, Recovered, EdgeRemoved> value;
};

} // namespace tolvex::units
