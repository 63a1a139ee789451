#include "core/units/persistence.hpp"

#include "core/base/stderr_sink.hpp"
#include "core/base/text.hpp"

namespace tolvex::units {

namespace {

void report_dropped(std::string_view unit, const json::DecodeError& error) {
    eprint_line("[tolvex-units] dropping undecodable unit " + std::string(unit) +
                " from registry.json: " + error.display());
}

} // namespace

std::optional<RegistrySnapshot> RegistrySnapshot::migrate(std::uint32_t on_disk_version,
                                                          const json::Value& data) {
    if (on_disk_version > 1) {
        return std::nullopt;
    }
    json::Value upgraded = data;
    if (upgraded.is_object()) {
        if (auto units = upgraded.find("units"); units != upgraded.end() && units->is_object()) {
            for (auto& unit : *units) {
                if (!unit.is_object()) {
                    continue;
                }
                auto lifecycle = unit.find("lifecycle");
                if (lifecycle != unit.end() && lifecycle->is_string() && *lifecycle == "Pending") {
                    *lifecycle = json::write<json::Value>(Lifecycle::pending(UnitPending{}));
                }
            }
        }
    }
    auto decoded = json::read<RegistrySnapshot>(upgraded);
    if (!decoded) {
        return std::nullopt;
    }
    return std::move(*decoded);
}

Result<RegistrySnapshot, json::DecodeError> decode_json(const json::Value& value,
                                                        json::Tag<RegistrySnapshot>) {
    if (!value.is_object()) {
        return Err(json::DecodeError::invalid_type(value, "struct RegistrySnapshot"));
    }
    RegistrySnapshot out;
    auto units = value.find("units");
    if (units == value.end()) {
        return out;
    }
    if (!units->is_object()) {
        return Err(json::DecodeError::invalid_type(*units, "a map"));
    }
    for (auto it = units->begin(); it != units->end(); ++it) {
        auto id = read_unit_id_text(it.key());
        if (!id) {
            report_dropped(debug_quote(it.key()), id.error());
            continue;
        }
        auto unit = json::read<Unit>(it.value());
        if (!unit) {
            report_dropped(id->debug(), unit.error());
            continue;
        }
        out.units.insert_or_assign(*id, std::move(*unit));
    }
    return out;
}

template <json::JsonType J>
J to_json(const RegistrySnapshot& snapshot) {
    J units = J::object();
    for (const auto& [id, unit] : snapshot.units) {
        units[id.to_string()] = json::write<J>(unit);
    }
    J out = J::object();
    out["units"] = std::move(units);
    return out;
}

template json::Value to_json<json::Value>(const RegistrySnapshot&);
template json::OrderedValue to_json<json::OrderedValue>(const RegistrySnapshot&);

} // namespace tolvex::units
