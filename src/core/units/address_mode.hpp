#pragma once

// How a project is reached: through the proxy, on a localhost port, or on a
// localhost port with TLS. Configuration changes of project units carry it.

#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"

#include <string_view>

namespace tolvex::units {

enum class AddressMode { Proxy, Localhost, LocalhostTls, Unknown };

// "Proxy", "Localhost", "LocalhostTls", "Unknown".
std::string_view address_mode_name(AddressMode mode) noexcept;

// A JSON string: the exact names "Proxy", "Localhost" and "LocalhostTls";
// any other string is Unknown. Other JSON values fail (expected "a string").
Result<AddressMode, json::DecodeError> decode_json(const json::Value& value, json::Tag<AddressMode>);
template <json::JsonType J>
J to_json(AddressMode mode);

} // namespace tolvex::units
