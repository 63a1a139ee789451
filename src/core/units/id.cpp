#include "core/units/id.hpp"

#include "core/base/json.hpp"

namespace tolvex::units {

namespace {
constexpr std::string_view kExpecting = "a formatted UUID string";
} // namespace

Result<UnitId, UuidError> UnitId::parse(std::string_view text) {
    auto uuid = Uuid::parse(text);
    if (!uuid) {
        return Err(std::move(uuid).error());
    }
    return UnitId(*uuid);
}

std::string UnitId::debug() const {
    return "UnitId(" + uuid_.to_string() + ")";
}

Result<UnitId, json::DecodeError> read_unit_id_text(std::string_view text) {
    auto id = UnitId::parse(text);
    if (!id) {
        return Err(json::DecodeError::invalid_value(json::Unexpected::string(text), kExpecting));
    }
    return *id;
}

Result<UnitId, json::DecodeError> decode_json(const json::Value& value, json::Tag<UnitId>) {
    if (!value.is_string()) {
        return Err(json::DecodeError::invalid_type(value, kExpecting));
    }
    return read_unit_id_text(value.get_ref<const json::Value::string_t&>());
}

} // namespace tolvex::units
