#pragma once

// A plain UUID field of a record (a project id, ...) read with the unit id
// reader's rules and messages ("a formatted UUID string").

#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"
#include "core/base/uuid.hpp"

namespace tolvex::units {

Result<Uuid, json::DecodeError> read_uuid_field(const json::Value& value);

} // namespace tolvex::units
