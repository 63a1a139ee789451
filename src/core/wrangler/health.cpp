/*
 * Turns the facts about a Worker project into a severity and a sentence for the user. summarize()
 * runs its tests in a fixed order and the first that applies decides: removed keys, no Node.js,
 * the project's own Wrangler, an empty catalog, and last the resolver. own_wrangler() words the
 * verdict for a project that brings its own version, unsatisfiable() the one for a project the
 * resolver finds nothing for. The verdicts are built through WranglerCompat::make(), and the JSON
 * functions at the end write and read them.
 */
#include "core/wrangler/health.hpp"

#include "core/base/json.hpp"
#include "core/semver/semver.hpp"
#include "core/wrangler/catalog.hpp"
#include "core/wrangler/resolve.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <system_error>

namespace tolvex::wrangler {

namespace {

// make() indexes this table with the enumerator's value, so the order must follow CompatSeverity:
// Problem is 2 and gives "problem". A new enumerator needs its text here, or the index runs past
// the end.
constexpr std::array<std::string_view, 4> kSeverityText{"ok", "warning", "problem", "unknown"};

std::string join(std::span<const std::string> items) {
    std::string out;
    for (const auto& item : items) {
        // The separator depends on the text so far: "a" and "b" give "a, b", and an empty list
        // gives an empty string.
        if (!out.empty()) {
            out += ", ";
        }
        out += item;
    }
    return out;
}

// Weighs the version against the catalog and the compatibility date; the Node.js version plays no
// part. Each verdict carries v, since that is the Wrangler concerned even when nothing can be said
// about it.
WranglerCompat own_wrangler(const CompatInputs& in, const std::string& v) {
    const auto& entries = in.catalog.versions;
    if (entries.empty()) {
        return WranglerCompat::make(
            CompatSeverity::Unknown,
            fmt::format("This project uses its own Wrangler {}. Tolvex hasn't been able to reach npm, so it can't "
                        "check that against the compatibility date.",
                        v),
            v);
    }
    for (const auto& entry : entries) {
        // Versions are matched as exact text. A spelling that differs from the catalog's is
        // handled by the parsed comparison further down.
        if (entry.version != v) {
            continue;
        }
        const auto newest = supported_date(entry, in.today);
        // Dates compare chronologically: with support up to 2025-03-01, asking for 2025-03-10
        // warns and asking for 2025-03-01 does not. When either date is missing there is nothing
        // to compare, and the verdict is Ok.
        if (newest && in.compatibility_date && *in.compatibility_date > *newest) {
            return WranglerCompat::make(
                CompatSeverity::Warning,
                fmt::format("This project's own Wrangler {} only supports compatibility dates up to {}, but the "
                            "config asks for {}. Wrangler will run it under the older date.",
                            v, date_text(*newest), date_text(*in.compatibility_date)),
                v);
        }
        return WranglerCompat::make(CompatSeverity::Ok, fmt::format("Running this project's own Wrangler {}.", v), v);
    }
    // The version is not in the catalog. The highest entry is found by comparing all of them, so
    // the catalog's order doesn't matter, and entries that don't parse are skipped.
    std::optional<semver::Version> highest;
    for (const auto& entry : entries) {
        auto parsed = semver::Version::parse(entry.version);
        if (parsed && (!highest || *parsed > *highest)) {
            highest = std::move(parsed);
        }
    }
    const auto own = semver::Version::parse(v);
    if (own && highest && *own > *highest) {
        return WranglerCompat::make(CompatSeverity::Unknown,
                                    fmt::format("This project uses its own Wrangler {}, which is newer than anything "
                                                "Tolvex has fetched from npm — it can't be checked against the "
                                                "compatibility date yet.",
                                                v),
                                    v);
    }
    return WranglerCompat::make(CompatSeverity::Unknown,
                                fmt::format("This project uses its own Wrangler {}, which is older than any version "
                                            "Tolvex tracks — it may not support the configured compatibility "
                                            "date.",
                                            v),
                                v);
}

// Puts the resolver's reason into words. No version is attached, because there is none to run.
WranglerCompat unsatisfiable(const resolve::Unsatisfiable& why) {
    if (const auto* node = std::get_if<resolve::NeedsNewerNode>(&why)) {
        const std::string have = node->node.to_string();
        if (node->compatibility_date) {
            return WranglerCompat::make(
                CompatSeverity::Problem,
                fmt::format("This compatibility date ({}) needs Wrangler {} or newer, which requires Node {}. This "
                            "project resolves to Node {}.",
                            date_text(*node->compatibility_date), node->wrangler, node->node_range, have),
                std::nullopt);
        }
        return WranglerCompat::make(CompatSeverity::Problem,
                                    fmt::format("This project needs Wrangler {} or newer, which requires Node {}. "
                                                "This project resolves to Node {}.",
                                                node->wrangler, node->node_range, have),
                                    std::nullopt);
    }
    // Two reasons are handled here. std::get throws for any other alternative, so a further one
    // needs its own branch above this line.
    const auto& beyond = std::get<resolve::DateBeyondCatalog>(why);
    // The sentence names as much as is known: no date at all, the date asked for, or that date
    // together with the newest one supported.
    if (!beyond.compatibility_date) {
        return WranglerCompat::make(CompatSeverity::Problem,
                                    "Tolvex can't find any Wrangler it can run for this project.", std::nullopt);
    }
    const std::string asked = date_text(*beyond.compatibility_date);
    if (!beyond.newest_supported) {
        return WranglerCompat::make(
            CompatSeverity::Problem,
            fmt::format("Tolvex can't find any Wrangler that supports this compatibility date ({}).", asked),
            std::nullopt);
    }
    return WranglerCompat::make(
        CompatSeverity::Problem,
        fmt::format("This compatibility date ({}) is past every published Wrangler — the newest reaches {}.",
                    asked, date_text(*beyond.newest_supported)),
        std::nullopt);
}

} // namespace

WranglerCompat WranglerCompat::make(CompatSeverity severity, std::string detail, std::optional<std::string> version) {
    return WranglerCompat{std::string(kSeverityText[static_cast<std::size_t>(severity)]), std::move(detail),
                          std::move(version)};
}

std::optional<std::chrono::year_month_day> parse_calendar_date(std::string_view text) {
    // The length is tested first, which keeps the two fixed indexes and the substrings below in
    // range.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
        return std::nullopt;
    }
    int y = 0;
    unsigned m = 0;
    unsigned d = 0;
    // std::from_chars alone is too lenient here: it accepts a minus sign for the signed year, and
    // it reports success after stopping at the first non-digit, so "20x5" would read as 20.
    // Checking the characters first rules out both.
    auto digits = [](std::string_view part, auto& out) {
        for (char c : part) {
            if (c < '0' || c > '9') {
                return false;
            }
        }
        return std::from_chars(part.data(), part.data() + part.size(), out).ec == std::errc();
    };
    if (!digits(text.substr(0, 4), y) || !digits(text.substr(5, 2), m) || !digits(text.substr(8, 2), d)) {
        return std::nullopt;
    }
    // The constructor takes values outside the calendar without complaint; ok() does the checking.
    // 2024-02-29 passes, while 2023-02-29 and a month of 13 give none.
    const std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
    return date.ok() ? std::optional<std::chrono::year_month_day>(date) : std::nullopt;
}

WranglerCompat summarize(const CompatInputs& in) {
    // Comes before everything else, so a removed key is reported even when Node.js is missing or
    // the catalog is empty.
    if (!in.removed_keys.empty()) {
        return WranglerCompat::make(
            CompatSeverity::Problem,
            fmt::format("This config uses {}, which Wrangler 4 removed.", join(in.removed_keys)), std::nullopt);
    }
    // The resolver input below dereferences in.node, so this test must stay ahead of it. It also
    // comes before the project's own Wrangler is considered.
    if (!in.node) {
        return WranglerCompat::make(
            CompatSeverity::Unknown,
            "No Node.js version is installed yet, so Tolvex can't tell which Wrangler this project needs.",
            std::nullopt);
    }
    // Must precede the empty catalog test: own_wrangler() has its own sentence for that case,
    // which names the version.
    if (in.project_wrangler) {
        return own_wrangler(in, *in.project_wrangler);
    }
    if (in.catalog.versions.empty()) {
        return WranglerCompat::make(CompatSeverity::Unknown,
                                    "Tolvex hasn't been able to reach npm, so it can't say which Wrangler this "
                                    "project needs.",
                                    std::nullopt);
    }
    // The values are given by position, so they have to follow the member order of ResolveInput.
    const resolve::ResolveInput input{in.catalog.versions, in.installed, *in.node, std::nullopt, in.today,
                                      in.compatibility_date};
    auto resolved = resolve::resolve(input);
    if (!resolved) {
        return unsatisfiable(resolved.error());
    }
    return WranglerCompat::make(CompatSeverity::Ok, fmt::format("Tolvex will run Wrangler {}.", resolved->version),
                                resolved->version);
}

// The names listed here must match the keys to_json() writes, or a stored verdict can't be read
// back.
Result<WranglerCompat, json::DecodeError> decode_json(const json::Value& value,
                                                      json::Tag<WranglerCompat>) {
    static const auto record = json::Record<WranglerCompat>("WranglerCompat")
                                   .required("severity", &WranglerCompat::severity)
                                   .required("detail", &WranglerCompat::detail)
                                   .optional("version", &WranglerCompat::version)
                                   .require_all_elements();
    return record.read(value);
}

template <json::JsonType J>
J to_json(const WranglerCompat& compat) {
    J out = J::object();
    out["severity"] = compat.severity;
    out["detail"] = compat.detail;
    if (compat.version) {
        out["version"] = *compat.version;
    }
    return out;
}

// The header only declares the template, so these instantiations are what other sources link
// against.
template json::Value to_json<json::Value>(const WranglerCompat&);
template json::OrderedValue to_json<json::OrderedValue>(const WranglerCompat&);

} // namespace tolvex::wrangler
