/*
 * Selects versions by parsing each entry and keeping the greatest one that a given test admits, so
 * the list needs no particular order. Entries that do not parse drop out silently.
 */
#include "core/dependencies/version_rules.hpp"

#include "core/semver/range.hpp"
#include "core/semver/semver.hpp"

namespace tolvex::dependencies {

namespace {

// Returns the entry as written, not a reformatted version. Comparison is by version, not by text:
// for "^1.2.0", the list 1.9.0, 1.10.0, 2.0.0 gives 1.10.0.
template <class Admit>
std::optional<std::string> greatest(std::span<const std::string> versions, Admit admit) {
    std::optional<semver::Version> best;
    std::optional<std::string> best_text;
    for (const auto& text : versions) {
        auto v = semver::Version::parse(text);
        if (!v || !admit(*v)) {
            continue;
        }
        // `>=`: of equal versions the later entry wins.
        if (!best || *v >= *best) {
            best = std::move(v);
            best_text = text;
        }
    }
    return best_text;
}

} // namespace

std::optional<std::string> compute_latest_version(std::span<const std::string> versions) {
    // Pre-releases are not filtered here; the result is stable only if the list is, as
    // parse_registry_versions makes it.
    return greatest(versions, [](const semver::Version&) { return true; });
}

std::optional<std::string> compute_wanted_version(std::string_view requirement,
                                                  std::span<const std::string> versions) {
    const auto range = semver::Range::parse(requirement);
    if (!range) {
        return std::nullopt;
    }
    return greatest(versions, [&](const semver::Version& v) { return range->satisfies(v); });
}

bool is_version_outdated(const std::optional<std::string>& installed, const std::optional<std::string>& target) {
    if (!installed || !target) {
        return false;
    }
    // Text that does not parse on either side counts as not outdated, and so do equal versions.
    const auto a = semver::Version::parse(*installed);
    const auto b = semver::Version::parse(*target);
    return a && b && *a < *b;
}

} // namespace tolvex::dependencies
