#pragma once

// How a stack came to exist; the registry keeps it per stack id.

#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"

#include <string_view>

namespace tolvex::stacks {

// Made by the user (or ejected from a derived stack), derived from the
// wiring of Worker projects, or a name this build does not know.
enum class StackOrigin { Manual, CloudflareDerived, Unknown };

// "Manual", "CloudflareDerived", "Unknown".
std::string_view stack_origin_name(StackOrigin origin) noexcept;
// A string or {"Name": null}; a name other than the two known ones reads as
// Unknown; other values fail.
Result<StackOrigin, json::DecodeError> decode_json(const json::Value& value, json::Tag<StackOrigin>);
template <json::JsonType J>
J to_json(StackOrigin origin);

} // namespace tolvex::stacks
