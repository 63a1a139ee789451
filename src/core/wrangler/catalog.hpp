#pragma once

// The catalogue of published Wrangler versions: for each, the Node.js range
// it declares and the workerd release it depends on. Built from the npm
// registry's document of the `wrangler` package, kept in
// tools/wrangler-catalog.json, served as an immutable shared snapshot and
// refreshed when older than a day or when it knows no Wrangler for a
// project's compatibility date.
//
// A Wrangler's supported compatibility date comes from its workerd version
// (1.20250124.0 carries 2025-01-24): up to 4.117.0 exclusive it is that
// date; from 4.117.0 on it is that date plus seven days, but never after
// today.

#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"
#include "core/base/time.hpp"
#include "core/npm/packument.hpp"
#include "core/runtime/awaitable_fwd.hpp"
#include "core/runtime/blocking_fwd.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::rt {
class Clock;
} // namespace tolvex::rt

namespace tolvex::wrangler {

using Date = std::chrono::year_month_day;

// The npm registry the catalogue is fetched from.
using npm::kNpmRegistry;
// Versions below this are never catalogued, chosen or offered.
inline constexpr std::string_view kVersionFloor = "4.59.1";
// From this version on a Wrangler supports dates a week past its workerd.
inline constexpr std::string_view kWeekAheadSince = "4.117.0";

struct CatalogEntry {
    // As published.
    std::string version;
    // The declared Node.js range (`engines.node`).
    std::optional<std::string> engines_node;
    // The `workerd` dependency's version.
    std::optional<std::string> workerd;
    friend bool operator==(const CatalogEntry&, const CatalogEntry&) = default;
};

struct CatalogDoc {
    static constexpr std::string_view NAME = "wrangler-catalog";
    static constexpr std::uint32_t SCHEMA_VERSION = 1;
    static constexpr bool REJECT_DUPLICATE_KEYS = true;

    // Ascending semantic-version order; empty: never fetched.
    std::vector<CatalogEntry> versions;
    std::optional<UtcTime> fetched_at;

    // Never fetched, or fetched more than 86400 s before `now`.
    bool is_stale_at(UtcTime now) const;
    // The latest date any entry supports, or none.
    std::optional<Date> max_known_compatibility_date(Date today) const;

    friend bool operator==(const CatalogDoc&, const CatalogDoc&) = default;
};

Result<CatalogEntry, json::DecodeError> decode_json(const json::Value& v, json::Tag<CatalogEntry>);
Result<CatalogDoc, json::DecodeError> decode_json(const json::Value& v, json::Tag<CatalogDoc>);
template <json::JsonType J>
J to_json(const CatalogEntry& entry);
// Keys `fetched_at`, then `versions`.
template <json::JsonType J>
J to_json(const CatalogDoc& doc);

// Why a refresh failed; callers keep the previous document.
class CatalogError {
public:
    enum class Kind {
        // The fetch failed (its text), or the registry has no such package
        // ("no such package: {}").
        Fetch,
        // The document exceeded the fetch's byte limit.
        TooLarge,
        // The document is not UTF-8 or does not read as a package document.
        Decode,
    };
    CatalogError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    // The message ("" for TooLarge).
    std::string display() const { return message_; }

private:
    Kind kind_;
    std::string message_;
};

// "2025-01-08"
std::string date_text(Date date);

// True when both texts parse as npm semantic versions and `a` is lower.
bool version_lt(std::string_view a, std::string_view b);
// The date in the second "."-separated part of a workerd version ("%Y%m%d").
std::optional<Date> workerd_release_date(std::string_view workerd);
// The newest compatibility date `entry` supports (see the top), or none when
// it has no workerd version carrying a date.
std::optional<Date> supported_date(const CatalogEntry& entry, Date today);
// The catalogue entries of a package document: released versions from the
// floor up, ascending.
// The latest date any of `entries` supports, or none.
std::optional<Date> max_supported_date(std::span<const CatalogEntry> entries, Date today);
Result<std::vector<CatalogEntry>, CatalogError> entries_from_packument(std::string_view text);

// The shared handle: clones share the document and the time of the last
// refresh attempt, each behind its own short lock.
class WranglerCatalog {
public:
    // Reads `<dir>/wrangler-catalog.json`; a missing or unusable file gives
    // the empty document. Never fails. `registry` is the npm registry's base
    // address.
    static WranglerCatalog load(const std::filesystem::path& dir, std::string registry = std::string(kNpmRegistry));

    // The current document (no copy).
    std::shared_ptr<const CatalogDoc> snapshot() const;
    // No attempt yet, or the last one lies more than `backoff` before `now`.
    bool attempt_is_due(std::chrono::seconds backoff, UtcTime now) const;

    // Fetches the package document (on `pool`), saves and swaps in the new
    // catalogue. A failure changes nothing but still counts as an attempt;
    // failing to write the file is ignored.
    rt::Awaitable<Result<std::shared_ptr<const CatalogDoc>, CatalogError>> refresh(rt::BlockingPool& pool,
                                                                                  const rt::Clock& clock) const;
    // The catalogue, refreshed first when stale; a failed refresh gives the
    // stale one.
    rt::Awaitable<std::shared_ptr<const CatalogDoc>> get(rt::BlockingPool& pool, const rt::Clock& clock) const;
    // As get, then, when the catalogue knows no Wrangler for
    // `compatibility_date`, one more refresh at most every 1800 s.
    rt::Awaitable<std::shared_ptr<const CatalogDoc>> covering(std::optional<Date> compatibility_date, Date today,
                                                              rt::BlockingPool& pool, const rt::Clock& clock) const;

    const std::filesystem::path& path() const;

    struct State;

private:
    explicit WranglerCatalog(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

} // namespace tolvex::wrangler
