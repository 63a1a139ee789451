#include "core/units/address_mode.hpp"

#include "core/base/enum_names.hpp"
#include "core/base/json.hpp"

namespace tolvex::units {

namespace {

constexpr auto kAddressModeNames = enum_names<AddressMode>({
    {AddressMode::Proxy, "Proxy"},
    {AddressMode::Localhost, "Localhost"},
    {AddressMode::LocalhostTls, "LocalhostTls"},
    {AddressMode::Unknown, "Unknown"},
});

} // namespace

std::string_view address_mode_name(AddressMode mode) noexcept {
    return kAddressModeNames.name_of(mode);
}

Result<AddressMode, json::DecodeError> decode_json(const json::Value& value, json::Tag<AddressMode>) {
    const auto text = TRY(json::read_string(value));
    return kAddressModeNames.from_name(text).value_or(AddressMode::Unknown);
}

template <json::JsonType J>
J to_json(AddressMode mode) {
    return J(std::string(address_mode_name(mode)));
}

template json::Value to_json<json::Value>(AddressMode);
template json::OrderedValue to_json<json::OrderedValue>(AddressMode);

} // namespace tolvex::units
