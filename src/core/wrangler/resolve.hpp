#pragma once

// Which Wrangler version runs a Workers project, decided from gathered facts
// only (no files, no network): the project's own Wrangler wins; with an empty
// catalogue the newest installed version, else the built-in fallback;
// otherwise the newest catalogued version from the floor up that accepts the
// project's Node.js and reaches its compatibility date, or why none does.

#include "core/node/version.hpp"
#include "core/wrangler/catalog.hpp"

#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace tolvex::wrangler::resolve {

// Used when the catalogue is empty and nothing usable is installed.
inline constexpr std::string_view kFallbackVersion = "4.119.0";
// NeedsNewerNode's range when the entry declares none.
inline constexpr std::string_view kUnstatedRange = "an unstated version";

struct ResolveInput {
    std::span<const CatalogEntry> catalog;
    std::span<const std::string> installed;
    node::NodeVersion node;
    std::optional<std::string> project_wrangler;
    Date today;
    std::optional<Date> compatibility_date;
};

enum class ResolvedFrom { ProjectLocal, Catalog, Installed, Fallback };

struct Resolved {
    std::string version;
    ResolvedFrom source = ResolvedFrom::Catalog;
    friend bool operator==(const Resolved&, const Resolved&) = default;
};

// No catalogued version from the floor up reaches the date (or, without a
// date, none can run at all).
struct DateBeyondCatalog {
    std::optional<Date> compatibility_date;
    // The latest date any catalogued Wrangler supports.
    std::optional<Date> newest_supported;
    friend bool operator==(const DateBeyondCatalog&, const DateBeyondCatalog&) = default;
};

// Versions reach the date, but none accepts the project's Node.js.
struct NeedsNewerNode {
    // The lowest catalogued version that reaches the date.
    std::string wrangler;
    // Its Node.js range, or kUnstatedRange.
    std::string node_range;
    node::NodeVersion node;
    std::optional<Date> compatibility_date;
    friend bool operator==(const NeedsNewerNode&, const NeedsNewerNode&) = default;
};

using Unsatisfiable = std::variant<DateBeyondCatalog, NeedsNewerNode>;

Result<Resolved, Unsatisfiable> resolve(const ResolveInput& input);

// True when the entry declares no range, the range does not parse, or
// `node` (major.minor.patch) lies in it.
bool node_satisfies(const CatalogEntry& entry, const node::NodeVersion& node);
// The highest semantic version among `versions` (later wins among equals);
// texts that do not parse are ignored.
std::optional<std::string> newest_of(std::span<const std::string> versions);

} // namespace tolvex::wrangler::resolve
