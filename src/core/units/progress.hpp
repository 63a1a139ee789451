#pragma once

// One step of a long unit operation (an artifact's download or install), as
// the artifact controllers publish it on the registry's progress broadcast
// and the daemon relays it to the client driving the install. The registry
// only owns the channel; it never publishes on it itself.

#include "core/units/id.hpp"

#include <optional>
#include <string>

namespace tolvex::units {

struct UnitProgressEvent {
    UnitId unit_id;
    // The stage's name: "catalog_fetch", "download", "extract", "init", ...
    std::string stage;
    // Share of the stage done, 0 to 1; none when the total is unknown.
    std::optional<float> fraction;

    friend bool operator==(const UnitProgressEvent&, const UnitProgressEvent&) = default;
};

} // namespace tolvex::units
