#pragma once

// What the unit registry keeps on disk.
//
// RegistrySnapshot is the document units/registry.json under the data
// directory (persistence::Document, name "units-registry", schema 2): its
// member "units" maps each unit's id text to that unit's record, written in
// the record's own key order. Loading decodes every unit by itself: a unit
// that does not read is left out with one standard-error line
//   [tolvex-units] dropping undecodable unit UnitId(…) from registry.json: {error}
// and the others load, so one damaged record never costs the registry its
// other units.
//
// Versions 0 and 1 stored a pending unit's lifecycle as the bare text
// "Pending"; migrate rewrites it into the structured pending form before the
// units are decoded.

#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/units/id.hpp"
#include "core/units/unit.hpp"

#include "core/base/time.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tolvex::units {

struct RegistrySnapshot {
    static constexpr std::string_view NAME = "units-registry";
    static constexpr std::uint32_t SCHEMA_VERSION = 2;

    // Every registered unit, by id (the map keeps the file's order stable).
    std::map<UnitId, Unit> units;

    // The empty snapshot.
    static RegistrySnapshot default_document() { return {}; }

    // On-disk versions 0 and 1: bare "Pending" lifecycles become the default
    // pending record, then the data is decoded. Nothing for other versions.
    static std::optional<RegistrySnapshot> migrate(std::uint32_t on_disk_version,
                                                   const json::Value& data);

    friend bool operator==(const RegistrySnapshot&, const RegistrySnapshot&) = default;
};

// Whether the registry's durable writes currently succeed, as its
// persistence writer publishes it.
struct PersistenceHealth {
    struct Healthy {
        friend bool operator==(const Healthy&, const Healthy&) = default;
    };
    struct Failing {
        // The error of the most recent failed write.
        std::string last_error;
        // When the current streak of failed writes began.
        UtcTime since;
        std::uint64_t consecutive_failures = 0;
        friend bool operator==(const Failing&, const Failing&) = default;
    };

    std::variant<Healthy, Failing> value;

    friend bool operator==(const PersistenceHealth&, const PersistenceHealth&) = default;
};

// The data object {"units": {...}}; "units" may be absent (no units) and
// must otherwise be an object. Undecodable units are dropped and reported
// (see above); a key that is not a unit id is dropped the same way.
Result<RegistrySnapshot, json::DecodeError> decode_json(const json::Value& value,
                                                        json::Tag<RegistrySnapshot>);
template <json::JsonType J>
J to_json(const RegistrySnapshot& snapshot);

} // namespace tolvex::units
