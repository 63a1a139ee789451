#pragma once

// A project's Wrangler compatibility summary, as the unit listing carries it.
//
// JSON: {"severity", "detail", "version"} in this order, "version" left out
// when there is none. Readers require "severity" and "detail", take
// "version" as optional and accept the positional form of three values.

#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"

#include <optional>
#include <string>

namespace tolvex::wrangler {

struct WranglerCompat {
    // "ok", "warning", "problem" or "unknown".
    std::string severity;
    // One sentence for the user.
    std::string detail;
    // The Wrangler version concerned.
    std::optional<std::string> version;

    friend bool operator==(const WranglerCompat&, const WranglerCompat&) = default;
};

Result<WranglerCompat, json::DecodeError> decode_json(const json::Value& value,
                                                      json::Tag<WranglerCompat>);
template <json::JsonType J>
J to_json(const WranglerCompat& compat);

} // namespace tolvex::wrangler
