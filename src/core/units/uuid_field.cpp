#include "core/units/uuid_field.hpp"

#include "core/base/json.hpp"
#include "core/units/id.hpp"

namespace tolvex::units {

Result<Uuid, json::DecodeError> read_uuid_field(const json::Value& value) {
    auto id = json::read<UnitId>(value);
    if (!id) {
        return Err(std::move(id).error());
    }
    return id->uuid();
}

} // namespace tolvex::units
