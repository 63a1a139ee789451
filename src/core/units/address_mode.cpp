#include "core/units/address_mode.hpp"

#include "core/base/json.hpp"

namespace tolvex::units {

std::string_view address_mode_name(AddressMode mode) noexcept {
    switch (mode) {
    case AddressMode::Proxy: return "Proxy";
    case AddressMode::Localhost: return "Localhost";
    case AddressMode::LocalhostTls: return "LocalhostTls";
    case AddressMode::Unknown: return "Unknown";
    }
    return "Unknown";
}

Result<AddressMode, json::DecodeError> decode_json(const json::Value& value, json::Tag<AddressMode>) {
    const auto text = TRY(json::read_string(value));
    for (auto mode : {AddressMode::Proxy, AddressMode::Localhost, AddressMode::LocalhostTls}) {
        if (address_mode_name(mode) == text) {
            return mode;
        }
    }
    return AddressMode::Unknown;
}

template <json::JsonType J>
J to_json(AddressMode mode) {
    return J(std::string(address_mode_name(mode)));
}

template json::Value to_json<json::Value>(AddressMode);
template json::OrderedValue to_json<json::OrderedValue>(AddressMode);

} // namespace tolvex::units
