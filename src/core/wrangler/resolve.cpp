/*
 * Picks a version by elimination: the project's own is returned at once, an empty catalogue leads
 * to the installed copies, and otherwise entries must pass the floor, the date and then the
 * Node.js test. resolve keeps the entries that pass the first two apart from those that pass all
 * three, because the error it reports depends on which of these lists is empty. Both lists point
 * into the caller's catalogue, which must stay alive during the call.
 */
#include "core/wrangler/resolve.hpp"

#include "core/npm/shape.hpp"
#include "core/semver/semver.hpp"

#include <fmt/format.h>

namespace tolvex::wrangler::resolve {

namespace {

bool date_fits(const CatalogEntry& entry, const ResolveInput& input) {
    if (!input.compatibility_date) {
        return true;
    }
    const auto supported = supported_date(entry, input.today);
    // An entry without a supported date fails once a date is asked for; an equal date fits.
    return supported && *supported >= *input.compatibility_date;
}

bool above_floor(const CatalogEntry& entry) {
    return !version_lt(entry.version, kVersionFloor);
}

// The highest parsed version among `entries`, later ones winning ties.
const CatalogEntry* newest_entry(const std::vector<const CatalogEntry*>& entries) {
    const CatalogEntry* best = nullptr;
    std::optional<semver::Version> best_version;
    for (const auto* e : entries) {
        auto v = semver::Version::parse(e->version);
        if (v && (!best_version || *v >= *best_version)) {
            best = e;
            best_version = std::move(v);
        }
    }
    return best;
}

} // namespace

bool node_satisfies(const CatalogEntry& entry, const node::NodeVersion& node) {
    return npm::node_satisfies(entry.engines_node, node);
}

std::optional<std::string> newest_of(std::span<const std::string> versions) {
    const std::string* best = nullptr;
    std::optional<semver::Version> best_version;
    for (const auto& text : versions) {
        auto v = semver::Version::parse(text);
        // Parsed versions are compared, not texts: of 4.9.0 and 4.10.0 the second wins, though it
        // sorts first as text.
        if (v && (!best_version || *v >= *best_version)) {
            best = &text;
            best_version = std::move(v);
        }
    }
    if (best == nullptr) {
        return std::nullopt;
    }
    return *best;
}

Result<Resolved, Unsatisfiable> resolve(const ResolveInput& input) {
    if (input.project_wrangler) {
        return Resolved{*input.project_wrangler, ResolvedFrom::ProjectLocal};
    }
    if (input.catalog.empty()) {
        // None also when no installed text parses, which leads to the fallback.
        if (auto newest = newest_of(input.installed)) {
            return Resolved{std::move(*newest), ResolvedFrom::Installed};
        }
        return Resolved{std::string(kFallbackVersion), ResolvedFrom::Fallback};
    }
    std::vector<const CatalogEntry*> candidates;
    std::vector<const CatalogEntry*> reach;
    for (const auto& entry : input.catalog) {
        if (!above_floor(entry) || !date_fits(entry, input)) {
            continue;
        }
        // Recorded before the Node.js test, so that a failure can be put down to Node.js. If
        // 4.20.0 and 4.30.0 reach the date but both refuse the project's Node.js, candidates stays
        // empty and the error names 4.20.0.
        reach.push_back(&entry);
        if (node_satisfies(entry, input.node)) {
            candidates.push_back(&entry);
        }
    }
    if (const auto* chosen = newest_entry(candidates)) {
        return Resolved{chosen->version, ResolvedFrom::Catalog};
    }
    if (!reach.empty()) {
        // The lowest parsed version; the first among equals.
        const CatalogEntry* lowest = nullptr;
        std::optional<semver::Version> lowest_version;
        for (const auto* e : reach) {
            auto v = semver::Version::parse(e->version);
            if (v && (!lowest_version || *v < *lowest_version)) {
                lowest = e;
                lowest_version = std::move(v);
            }
        }
        if (lowest == nullptr) {
            return Err(Unsatisfiable(DateBeyondCatalog{input.compatibility_date, std::nullopt}));
        }
        return Err(Unsatisfiable(NeedsNewerNode{lowest->version,
                                                lowest->engines_node.value_or(std::string(kUnstatedRange)),
                                                input.node, input.compatibility_date}));
    }
    // Here every entry failed the floor or the date test.
    return Err(Unsatisfiable(
        DateBeyondCatalog{input.compatibility_date, max_supported_date(input.catalog, input.today)}));
}

} // namespace tolvex::wrangler::resolve
