/*
 * Converts a stack's origin to and from its JSON name. Both known origins survive a round trip,
 * while any other name is read as Unknown and written back as "Unknown", losing its text.
 */
#include "core/stacks/origin.hpp"

#include "core/base/json.hpp"

namespace tolvex::stacks {

std::string_view stack_origin_name(StackOrigin origin) noexcept {
    switch (origin) {
    case StackOrigin::Manual:
        return "Manual";
    case StackOrigin::CloudflareDerived:
        return "CloudflareDerived";
    case StackOrigin::Unknown:
        break;
    }
    return "Unknown";
}

Result<StackOrigin, json::DecodeError> decode_json(const json::Value& value, json::Tag<StackOrigin>) {
    auto name = TRY(json::detail::external_identifier(value));
    if (name == "Manual") {
        return StackOrigin::Manual;
    }
    if (name == "CloudflareDerived") {
        return StackOrigin::CloudflareDerived;
    }
    // Written by a newer version.
    return StackOrigin::Unknown;
}

template <json::JsonType J>
J to_json(StackOrigin origin) {
    return J(std::string(stack_origin_name(origin)));
}

// The template's body is visible only in this source file, so each JSON type used elsewhere needs
// its instantiation here.
template json::Value to_json<json::Value>(StackOrigin);
template json::OrderedValue to_json<json::OrderedValue>(StackOrigin);

} // namespace tolvex::stacks
