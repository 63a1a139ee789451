#pragma once

// Whether the Wrangler a Worker project will run fits it, in one sentence:
// the project's own Wrangler or the one the system chooses, against the
// configured compatibility date, the project's Node.js version and the keys
// Wrangler 4 removed. The unit listing carries it per Worker project.
//
// JSON: {"severity", "detail", "version"} in this order, "version" left out
// when there is none. Readers require "severity" and "detail", take
// "version" as optional and accept the positional form of three values.

#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"
#include "core/node/version.hpp"

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::wrangler {

struct CatalogDoc;

enum class CompatSeverity { Ok, Warning, Problem, Unknown };

struct WranglerCompat {
    // "ok", "warning", "problem" or "unknown".
    std::string severity;
    // One sentence for the user.
    std::string detail;
    // The Wrangler version concerned.
    std::optional<std::string> version;

    static WranglerCompat make(CompatSeverity severity, std::string detail, std::optional<std::string> version);

    friend bool operator==(const WranglerCompat&, const WranglerCompat&) = default;
};

// The facts a verdict is made from, borrowed for one call.
struct CompatInputs {
    // None when no Node.js version was found for the project.
    std::optional<node::NodeVersion> node;
    const CatalogDoc& catalog;
    std::span<const std::string> installed;
    // Rendered by the caller: "key" at the top level, "env.{name}.{key}".
    std::span<const std::string> removed_keys;
    std::optional<std::string> project_wrangler;
    std::chrono::year_month_day today;
    std::optional<std::chrono::year_month_day> compatibility_date;
};

// Exactly YYYY-MM-DD naming a calendar date (a configuration's
// compatibility date); none otherwise.
std::optional<std::chrono::year_month_day> parse_calendar_date(std::string_view text);

// The verdict; pure (no files, clock or shared state) and never fails.
WranglerCompat summarize(const CompatInputs& inputs);

Result<WranglerCompat, json::DecodeError> decode_json(const json::Value& value,
                                                      json::Tag<WranglerCompat>);
template <json::JsonType J>
J to_json(const WranglerCompat& compat);

} // namespace tolvex::wrangler
