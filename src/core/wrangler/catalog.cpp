#include "core/wrangler/catalog.hpp"

#include "core/base/json.hpp"
#include "core/base/utf8.hpp"
#include "core/npm/packument.hpp"
#include "core/persistence/persistence.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/clock.hpp"
#include "core/semver/semver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace tolvex::wrangler {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kStaleAfter = 86400s;
constexpr auto kCoveringBackoff = 1800s;

// The parts of the registry's package document that are read.
struct PackumentEngines {
    std::optional<std::string> node;
};
struct PackumentVersion {
    std::string version;
    std::optional<PackumentEngines> engines;
    std::optional<std::map<std::string, std::string>> dependencies;
};
struct Packument {
    std::map<std::string, PackumentVersion> versions;
};

Result<PackumentEngines, json::DecodeError> read_engines(const json::Value& v) {
    static const auto record = json::Record<PackumentEngines>("PackumentEngines").optional("node", &PackumentEngines::node);
    return record.read(v);
}

Result<PackumentVersion, json::DecodeError> read_version(const json::Value& v) {
    static const auto record = json::Record<PackumentVersion>("PackumentVersion")
                                   .required("version", &PackumentVersion::version)
                                   .optional("engines", &PackumentVersion::engines, read_engines)
                                   .optional("dependencies", &PackumentVersion::dependencies);
    return record.read(v);
}

Result<Packument, json::DecodeError> read_packument(const json::Value& v) {
    static const auto record =
        json::Record<Packument>("Packument").required("versions", &Packument::versions, json::map_of(read_version));
    return record.read(v);
}

Date add_days(Date d, int days) {
    return Date(std::chrono::sys_days(d) + std::chrono::days(days));
}

// The package document's text, as CatalogError.
Result<std::string, CatalogError> fetch_packument(const std::string& registry, const std::string& package) {
    auto text = npm::fetch_from(registry, package);
    if (text) {
        return std::move(*text);
    }
    struct Visit {
        CatalogError operator()(const npm::PackumentError::Fetch& e) const {
            return CatalogError(CatalogError::Kind::Fetch, e.message);
        }
        CatalogError operator()(const npm::PackumentError::NotFound& e) const {
            return CatalogError(CatalogError::Kind::Fetch, "no such package: " + e.package);
        }
        CatalogError operator()(const npm::PackumentError::TooLarge&) const {
            return CatalogError(CatalogError::Kind::TooLarge, "");
        }
        CatalogError operator()(const npm::PackumentError::NotUtf8& e) const {
            return CatalogError(CatalogError::Kind::Decode, e.message);
        }
    };
    return Err(std::visit(Visit{}, text.error().value));
}

} // namespace

// ---------------------------------------------------------------------------
// Records

Result<CatalogEntry, json::DecodeError> decode_json(const json::Value& v, json::Tag<CatalogEntry>) {
    static const auto record = json::Record<CatalogEntry>("CatalogEntry")
                                   .required("version", &CatalogEntry::version)
                                   .optional("engines_node", &CatalogEntry::engines_node)
                                   .optional("workerd", &CatalogEntry::workerd);
    return record.read(v);
}

Result<CatalogDoc, json::DecodeError> decode_json(const json::Value& v, json::Tag<CatalogDoc>) {
    static const auto record = json::Record<CatalogDoc>("CatalogDoc")
                                   .optional("fetched_at", &CatalogDoc::fetched_at)
                                   .required("versions", &CatalogDoc::versions);
    return record.read(v);
}

template <json::JsonType J>
J to_json(const CatalogEntry& entry) {
    J out = J::object();
    out["version"] = entry.version;
    out["engines_node"] = json::write<J>(entry.engines_node);
    out["workerd"] = json::write<J>(entry.workerd);
    return out;
}

template <json::JsonType J>
J to_json(const CatalogDoc& doc) {
    J out = J::object();
    out["fetched_at"] = json::write<J>(doc.fetched_at);
    J versions = J::array();
    for (const auto& e : doc.versions) {
        versions.push_back(to_json<J>(e));
    }
    out["versions"] = std::move(versions);
    return out;
}

template json::Value to_json<json::Value>(const CatalogEntry&);
template json::OrderedValue to_json<json::OrderedValue>(const CatalogEntry&);
template json::Value to_json<json::Value>(const CatalogDoc&);
template json::OrderedValue to_json<json::OrderedValue>(const CatalogDoc&);

bool CatalogDoc::is_stale_at(UtcTime now) const {
    if (!fetched_at) {
        return true;
    }
    return now - *fetched_at > std::chrono::duration_cast<UtcTime::Duration>(kStaleAfter);
}

std::optional<Date> CatalogDoc::max_known_compatibility_date(Date today) const {
    return max_supported_date(versions, today);
}

std::optional<Date> max_supported_date(std::span<const CatalogEntry> entries, Date today) {
    std::optional<Date> best;
    for (const auto& entry : entries) {
        const auto date = supported_date(entry, today);
        if (date && (!best || *date > *best)) {
            best = date;
        }
    }
    return best;
}

// ---------------------------------------------------------------------------
// Versions and dates

std::string date_text(Date date) {
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                       static_cast<unsigned>(date.day()));
}

bool version_lt(std::string_view a, std::string_view b) {
    return semver::version_lt(a, b);
}

std::optional<Date> workerd_release_date(std::string_view workerd) {
    const auto first = workerd.find('.');
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view piece = workerd.substr(first + 1);
    if (const auto second = piece.find('.'); second != std::string_view::npos) {
        piece = piece.substr(0, second);
    }
    if (piece.size() != 8 || !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    auto number = [piece](std::size_t at, std::size_t len) {
        int n = 0;
        for (std::size_t i = at; i < at + len; ++i) {
            n = n * 10 + (piece[i] - '0');
        }
        return n;
    };
    const Date date{std::chrono::year(number(0, 4)), std::chrono::month(static_cast<unsigned>(number(4, 2))),
                    std::chrono::day(static_cast<unsigned>(number(6, 2)))};
    if (!date.ok()) {
        return std::nullopt;
    }
    return date;
}

std::optional<Date> supported_date(const CatalogEntry& entry, Date today) {
    if (!entry.workerd) {
        return std::nullopt;
    }
    const auto released = workerd_release_date(*entry.workerd);
    if (!released) {
        return std::nullopt;
    }
    if (version_lt(entry.version, kWeekAheadSince)) {
        return released;
    }
    return std::min(add_days(*released, 7), today);
}

Result<std::vector<CatalogEntry>, CatalogError> entries_from_packument(std::string_view text) {
    auto value = json::parse(text);
    if (!value) {
        return Err(CatalogError(CatalogError::Kind::Decode, json::DecodeError::from_parse_error(value.error()).display()));
    }
    auto packument = read_packument(*value);
    if (!packument) {
        return Err(CatalogError(CatalogError::Kind::Decode, packument.error().display()));
    }
    std::vector<std::pair<semver::Version, CatalogEntry>> kept;
    for (auto& [_, v] : packument->versions) {
        auto parsed = semver::Version::parse(v.version);
        if (!parsed || parsed->is_prerelease() || version_lt(v.version, kVersionFloor)) {
            continue;
        }
        CatalogEntry entry{std::move(v.version), v.engines ? std::move(v.engines->node) : std::nullopt, std::nullopt};
        if (v.dependencies) {
            if (auto it = v.dependencies->find("workerd"); it != v.dependencies->end()) {
                entry.workerd = it->second;
            }
        }
        kept.emplace_back(std::move(*parsed), std::move(entry));
    }
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<CatalogEntry> out;
    out.reserve(kept.size());
    for (auto& [_, entry] : kept) {
        out.push_back(std::move(entry));
    }
    return out;
}

// ---------------------------------------------------------------------------
// The shared handle

struct WranglerCatalog::State {
    fs::path path;
    std::string registry;
    mutable std::shared_mutex doc_mutex;
    std::shared_ptr<const CatalogDoc> doc;
    mutable std::shared_mutex attempt_mutex;
    std::optional<UtcTime> last_attempt;
};

WranglerCatalog WranglerCatalog::load(const fs::path& dir, std::string registry) {
    auto state = std::make_shared<State>();
    state->path = dir / "wrangler-catalog.json";
    state->registry = std::move(registry);
    state->doc = std::make_shared<const CatalogDoc>(persistence::load_document<CatalogDoc>(state->path));
    return WranglerCatalog(std::move(state));
}

const fs::path& WranglerCatalog::path() const {
    return state_->path;
}

std::shared_ptr<const CatalogDoc> WranglerCatalog::snapshot() const {
    std::shared_lock lock(state_->doc_mutex);
    return state_->doc;
}

bool WranglerCatalog::attempt_is_due(std::chrono::seconds backoff, UtcTime now) const {
    std::shared_lock lock(state_->attempt_mutex);
    return !state_->last_attempt ||
           now - *state_->last_attempt > std::chrono::duration_cast<UtcTime::Duration>(backoff);
}

rt::Awaitable<Result<std::shared_ptr<const CatalogDoc>, CatalogError>>
WranglerCatalog::refresh(rt::BlockingPool& pool, const rt::Clock& clock) const {
    {
        std::unique_lock lock(state_->attempt_mutex);
        state_->last_attempt = clock.utc_now();
    }
    // The fetch, the decoding, the sort and the write run without a lock.
    auto job = [state = state_, &clock]() -> Result<std::shared_ptr<const CatalogDoc>, CatalogError> {
        auto text = TRY(fetch_packument(state->registry, "wrangler"));
        const UtcTime fetched = clock.utc_now();
        auto entries = TRY(entries_from_packument(text));
        auto doc = std::make_shared<const CatalogDoc>(CatalogDoc{std::move(entries), fetched});
        std::error_code ec;
        fs::create_directories(state->path.parent_path(), ec);
        // A failed write leaves the previous file; the new catalogue still
        // serves from memory.
        (void)persistence::save_document(state->path, *doc);
        return doc;
    };
    auto result = co_await rt::run_blocking(pool, std::move(job));
    if (result) {
        std::unique_lock lock(state_->doc_mutex);
        state_->doc = *result;
    }
    co_return result;
}

rt::Awaitable<std::shared_ptr<const CatalogDoc>> WranglerCatalog::get(rt::BlockingPool& pool,
                                                                      const rt::Clock& clock) const {
    auto current = snapshot();
    if (!current->is_stale_at(clock.utc_now())) {
        co_return current;
    }
    auto refreshed = co_await refresh(pool, clock);
    co_return refreshed ? *refreshed : current;
}

rt::Awaitable<std::shared_ptr<const CatalogDoc>> WranglerCatalog::covering(std::optional<Date> compatibility_date,
                                                                           Date today, rt::BlockingPool& pool,
                                                                           const rt::Clock& clock) const {
    auto doc = co_await get(pool, clock);
    if (compatibility_date) {
        const auto known = doc->max_known_compatibility_date(today);
        if ((!known || *known < *compatibility_date) && attempt_is_due(kCoveringBackoff, clock.utc_now())) {
            auto refreshed = co_await refresh(pool, clock);
            if (refreshed) {
                doc = *refreshed;
            }
        }
    }
    co_return doc;
}

} // namespace tolvex::wrangler
