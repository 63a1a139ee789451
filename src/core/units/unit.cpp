#include "core/units/unit.hpp"

#include "core/base/json.hpp"
#include "core/base/utf8.hpp"
#include "core/persistence/tolerant.hpp"

namespace tolvex::units {

namespace {

struct PathReader {
    Result<std::filesystem::path, json::DecodeError> operator()(const json::Value& v) const {
        auto text = TRY(json::read_string(v));
        return std::filesystem::path(std::move(text));
    }
};

} // namespace

Result<Unit, json::DecodeError> decode_json(const json::Value& value, json::Tag<Unit>) {
    static const auto record =
        json::Record<Unit>("Unit")
            .required("id", &Unit::id)
            .required("kind", &Unit::kind)
            .required("display_name", &Unit::display_name)
            .required("scope", &Unit::scope, persistence::tolerant_field<Scope>)
            .optional("parent", &Unit::parent)
            .required("depends_on", &Unit::depends_on)
            .required("lifecycle", &Unit::lifecycle, persistence::tolerant_field<Lifecycle>)
            .required("health", &Unit::health, persistence::tolerant_field<Health>)
            // A failure record from a newer version must not cost us the unit.
            .defaulted("last_failure", &Unit::last_failure,
                       persistence::tolerant_option<UnitFailure>)
            .required("data_dir", &Unit::data_dir, PathReader{})
            .require_all_elements();
    return record.read(value);
}

template <json::JsonType J>
J to_json(const Unit& unit) {
    J out = J::object();
    out["id"] = unit.id.to_string();
    out["kind"] = json::write<J>(unit.kind);
    out["display_name"] = unit.display_name;
    out["scope"] = json::write<J>(unit.scope);
    out["parent"] = unit.parent ? J(unit.parent->to_string()) : J(nullptr);
    out["depends_on"] = json::write<J>(unit.depends_on);
    out["lifecycle"] = json::write<J>(unit.lifecycle);
    out["health"] = json::write<J>(unit.health);
    out["last_failure"] = json::write<J>(unit.last_failure);
    out["data_dir"] = lossy_path(unit.data_dir);
    return out;
}

template json::Value to_json<json::Value>(const Unit&);
template json::OrderedValue to_json<json::OrderedValue>(const Unit&);

} // namespace tolvex::units
