/*
 * Turns the registry snapshot into JSON and back, and loads it from a path. Reading goes through
 * decode_json to one static record that pairs each field with its reader; read_units skips bad
 * units, while the other readers pass their errors up. Older data goes through migrate first,
 * which patches a copy and hands it to the same decoding. Writing mirrors this, with each map
 * becoming an object keyed by the id's text. A field added to the snapshot needs both an entry in
 * the record and a line in to_json, or it is lost across a save and reload.
 */
#include "core/units/registry/persistence.hpp"

#include "core/base/json.hpp"
#include "core/base/stderr_sink.hpp"
#include "core/persistence/persistence.hpp"

#include <vector>

namespace tolvex::units {

namespace {

void report_dropped(const UnitId& unit, const json::DecodeError& error) {
    eprint_line("[tolvex-units] dropping undecodable unit " + unit.debug() +
                " from registry.json: " + error.display());
}

// Every key must be a unit id; then each unit reads by itself and one that
// does not is dropped with its line.
Result<UnitTable, json::DecodeError> read_units(const json::Value& value) {
    if (!value.is_object()) {
        return Err(json::DecodeError::invalid_type(value, "a map"));
    }
    // Collecting the keys first lets an invalid one fail the whole document before any unit is
    // decoded or reported as dropped. The pointers refer into `value`, which outlives this call,
    // so the raw records are not copied.
    std::vector<std::pair<UnitId, const json::Value*>> raw;
    raw.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) {
        auto id = read_unit_id_text(it.key());
        if (!id) {
            return Err(std::move(id).error());
        }
        raw.emplace_back(*id, &it.value());
    }
    UnitTable out;
    for (const auto& [id, raw_unit] : raw) {
        auto unit = json::read<Unit>(*raw_unit);
        if (!unit) {
            report_dropped(id, unit.error());
            continue;
        }
        // If two key texts parse to the same id, the later one that decodes wins; a later one that
        // does not decode leaves the earlier unit in place.
        out.insert_or_assign(id, std::move(*unit));
    }
    return out;
}

Result<stacks::StackOrigin, json::DecodeError> read_stack_origin(const json::Value& value) {
    return json::read<stacks::StackOrigin>(value);
}

template <class R>
auto by_unit_id(R element) {
    return json::map_of([](std::string_view key) { return read_unit_id_text(key); }, std::move(element));
}

// Any map keyed by unit id (std::map or the unit table).
template <class J, class Map, class F>
J write_by_unit_id(const Map& map, F write_value) {
    // J appears only in the return type, so callers must name it, while Map and F are deduced. An
    // empty map still gives an empty object.
    J out = J::object();
    for (const auto& [id, value] : map) {
        out[id.to_string()] = write_value(value);
    }
    return out;
}

} // namespace

std::optional<RegistrySnapshot> RegistrySnapshot::migrate(std::uint32_t on_disk_version,
                                                          const json::Value& data) {
    if (on_disk_version > 1) {
        return std::nullopt;
    }
    // The input is const, so the rewrite works on a copy. Data of any other shape passes through
    // unchanged and is left for the decoder to judge.
    json::Value upgraded = data;
    if (upgraded.is_object()) {
        if (auto units = upgraded.find("units"); units != upgraded.end() && units->is_object()) {
            for (auto& unit : *units) {
                if (!unit.is_object()) {
                    continue;
                }
                auto lifecycle = unit.find("lifecycle");
                // Only the bare text matches, so a unit whose lifecycle is already structured
                // keeps it, and running this on upgraded data changes nothing.
                if (lifecycle != unit.end() && lifecycle->is_string() && *lifecycle == "Pending") {
                    *lifecycle = json::write<json::Value>(Lifecycle::pending(UnitPending{}));
                }
            }
        }
    }
    // This is the ordinary decoding, so a unit that still does not read is dropped by read_units
    // and the rest load. Only a fault that fails the document, such as a bad unit key, gives
    // nothing here.
    auto decoded = json::read<RegistrySnapshot>(upgraded);
    if (!decoded) {
        return std::nullopt;
    }
    return std::move(*decoded);
}

Result<DerivedAnchor, json::DecodeError> decode_json(const json::Value& value,
                                                     json::Tag<DerivedAnchor>) {
    static const auto record = json::Record<DerivedAnchor>("DerivedAnchor")
                                   .required("entrypoint", &DerivedAnchor::entrypoint)
                                   .required("base", &DerivedAnchor::base);
    return record.read(value);
}

template <json::JsonType J>
J to_json(const DerivedAnchor& anchor) {
    J out = J::object();
    out["entrypoint"] = anchor.entrypoint.to_string();
    out["base"] = anchor.base;
    return out;
}

// The template's body is visible only in this source file, so these two instantiations are what
// other files link against; another JSON type needs its own line.
template json::Value to_json<json::Value>(const DerivedAnchor&);
template json::OrderedValue to_json<json::OrderedValue>(const DerivedAnchor&);

namespace {

// The order of the calls matters, since data given as an array is matched by position. The alias
// belongs to the field declared just before it, so a new field must not be put between the two.
const json::Record<RegistrySnapshot>& snapshot_record() {
    static const auto record =
        json::Record<RegistrySnapshot>("RegistrySnapshot")
            .defaulted("units", &RegistrySnapshot::units, read_units)
            .defaulted("restart_state", &RegistrySnapshot::restart_state, read_restart_state)
            .defaulted("stack_origins", &RegistrySnapshot::stack_origins, by_unit_id(read_stack_origin))
            .defaulted("derived_stack_anchors", &RegistrySnapshot::derived_stack_anchors,
                       by_unit_id(json::Reader<DerivedAnchor>{}))
            .alias("derived_stack")
            .defaulted("derived_names_by_entrypoint", &RegistrySnapshot::derived_names_by_entrypoint,
                       by_unit_id(json::Reader<std::string>{}));
    return record;
}

} // namespace

Result<RegistrySnapshot, json::DecodeError> decode_json(const json::Value& value,
                                                        json::Tag<RegistrySnapshot>) {
    return snapshot_record().read(value);
}

// Asks the same record that decodes, so the keys reported as known cannot drift from the keys
// read.
bool RegistrySnapshot::reads_member(std::string_view key) { return snapshot_record().reads(key); }

template <json::JsonType J>
J to_json(const RegistrySnapshot& snapshot) {
    // These key texts must match the names in snapshot_record: a missing map reads as empty, so a
    // misspelled key would lose its data without an error.
    J out = J::object();
    out["units"] = write_by_unit_id<J>(snapshot.units, [](const Unit& u) { return json::write<J>(u); });
    out["restart_state"] = write_restart_state<J>(snapshot.restart_state);
    out["stack_origins"] = write_by_unit_id<J>(
        snapshot.stack_origins, [](stacks::StackOrigin o) { return stacks::to_json<J>(o); });
    out["derived_stack_anchors"] = write_by_unit_id<J>(
        snapshot.derived_stack_anchors, [](const DerivedAnchor& a) { return json::write<J>(a); });
    out["derived_names_by_entrypoint"] =
        write_by_unit_id<J>(snapshot.derived_names_by_entrypoint, [](const std::string& s) { return J(s); });
    return out;
}

template json::Value to_json<json::Value>(const RegistrySnapshot&);
template json::OrderedValue to_json<json::OrderedValue>(const RegistrySnapshot&);

RegistrySnapshot read_registry_snapshot(const std::filesystem::path& path) {
    return persistence::load_document<RegistrySnapshot>(path);
}

} // namespace tolvex::units
