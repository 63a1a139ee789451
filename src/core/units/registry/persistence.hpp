#pragma once

// What the unit registry keeps on disk.
//
// RegistrySnapshot is the document units/registry.json under the data
// directory (persistence::Document, name "units-registry", schema 2). Its
// data object holds five maps, written in this order:
//   units                        unit id text -> the unit's record (in the
//                                record's own key order)
//   restart_state                unit id text -> {"counter": restart attempts}
//   stack_origins                stack id text -> "Manual" | "CloudflareDerived"
//   derived_stack_anchors        stack id text -> {"entrypoint", "base"}: the
//                                Worker a derived stack came from and the base
//                                of its name ("derived_stack" is read too)
//   derived_names_by_entrypoint  entrypoint id text -> the name the user gave
//                                the stack derived from it
//
// Reading: a missing map is empty, a map given twice is "duplicate field
// `x`", other keys are ignored; the data may also be an array of the five
// maps in that order (never written). The last four maps are read strictly:
// any fault makes the document undecodable. For `units` every key must be a
// unit id (else the document is undecodable); then each unit is decoded by
// itself, and a unit that does not read is left out with one standard-error
// line
//   [tolvex-units] dropping undecodable unit UnitId(…) from registry.json: {error}
// while the others load, so one damaged record never costs the registry its
// other units. A unit is stored under its map key.
//
// Versions 0 and 1 stored a pending unit's lifecycle as the bare text
// "Pending"; migrate rewrites it into the structured pending form before the
// units are decoded.

#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"
#include "core/stacks/origin.hpp"
#include "core/units/id.hpp"
#include "core/units/registry/restart_policy.hpp"
#include "core/units/unit_table.hpp"
#include "core/units/unit.hpp"

#include "core/base/time.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tolvex::units {

// Where a stack derived from a Worker's service bindings came from.
struct DerivedAnchor {
    // The Worker unit the stack was derived from.
    UnitId entrypoint;
    // The base name the stack's name was formed from.
    std::string base;

    friend bool operator==(const DerivedAnchor&, const DerivedAnchor&) = default;
};

struct RegistrySnapshot {
    static constexpr std::string_view NAME = "units-registry";
    static constexpr std::uint32_t SCHEMA_VERSION = 2;

    // Every registered unit, by id (the map keeps the file's order stable);
    // the registry's snapshots share the records with the registry.
    UnitTable units;
    RestartState restart_state;
    std::map<UnitId, stacks::StackOrigin> stack_origins;
    std::map<UnitId, DerivedAnchor> derived_stack_anchors;
    std::map<UnitId, std::string> derived_names_by_entrypoint;

    // The empty snapshot.
    static RegistrySnapshot default_document() { return {}; }

    // On-disk versions 0 and 1: bare "Pending" lifecycles become the default
    // pending record, then the data is decoded. Nothing for other versions.
    static std::optional<RegistrySnapshot> migrate(std::uint32_t on_disk_version,
                                                   const json::Value& data);
    // A member of the snapshot's data, at this version and the older ones.
    static bool reads_member(std::string_view key);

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
        // Batches in a row that had a failed write (saturating).
        std::uint32_t consecutive_failures = 0;
        friend bool operator==(const Failing&, const Failing&) = default;
    };

    std::variant<Healthy, Failing> value;

    friend bool operator==(const PersistenceHealth&, const PersistenceHealth&) = default;
};

Result<RegistrySnapshot, json::DecodeError> decode_json(const json::Value& value,
                                                        json::Tag<RegistrySnapshot>);
template <json::JsonType J>
J to_json(const RegistrySnapshot& snapshot);

Result<DerivedAnchor, json::DecodeError> decode_json(const json::Value& value,
                                                     json::Tag<DerivedAnchor>);
template <json::JsonType J>
J to_json(const DerivedAnchor& anchor);

// The snapshot at `path` through the document loader (missing -> empty;
// damaged -> set aside, reported, empty; old versions migrated). For readers
// outside the daemon: the daemon replaces the file atomically, so this sees
// the old document or the new one.
RegistrySnapshot read_registry_snapshot(const std::filesystem::path& path);

} // namespace tolvex::units
