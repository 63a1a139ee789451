/*
 * Produces the dependency table of a project: what package.json asks for, what is installed and
 * what the registry offers. get_dependencies reads the manifest, then the lockfile, then takes
 * version lists from a cache or fetches them, and finally fills in and sorts the rows. File and
 * network work goes to the blocking pool, while the coroutine itself only combines the results.
 * The HTTP client, cache, clock and log sender live in one shared state, whose mutex guards the
 * cache.
 */
#include "core/dependencies/manager.hpp"

#include "core/base/json.hpp"
#include "core/dependencies/lockfile.hpp"
#include "core/dependencies/version_rules.hpp"
#include "core/frameworks/manifest.hpp"
#include "core/net/net.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/clock.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <functional>
#include <mutex>
#include <utility>

namespace tolvex::dependencies {

using namespace std::chrono_literals;

// pool and clock are plain pointers that own nothing, so both must outlive this state. cache may
// be touched only with cache_mutex held.
struct DependencyManager::Shared {
    std::shared_ptr<const net::HttpClient> client;
    std::string registry_base;
    const rt::Clock* clock = nullptr;
    std::optional<DependencyLogSender> log;
    std::mutex cache_mutex;
    std::map<std::string, CacheEntry> cache;
    rt::BlockingPool* pool = nullptr;
};

template <json::JsonType J>
J to_json(const DependencyInfo& info) {
    J out = J::object();
    out["name"] = info.name;
    out["kind"] = info.kind == DependencyKind::Production ? "Production" : "Development";
    out["required_version"] = info.required_version;
    out["installed_version"] = json::write<J>(info.installed_version);
    out["wanted_version"] = json::write<J>(info.wanted_version);
    out["latest_version"] = json::write<J>(info.latest_version);
    out["is_outdated"] = info.is_outdated;
    out["has_safe_update"] = info.has_safe_update;
    return out;
}

// The template is defined in this source file, so each JSON type that other files use with it must
// be instantiated here.
template json::Value to_json<json::Value>(const DependencyInfo&);
template json::OrderedValue to_json<json::OrderedValue>(const DependencyInfo&);

Result<DependencyManager, DependencyError> DependencyManager::with_optional_log_sender(
    rt::BlockingPool& pool, std::optional<DependencyLogSender> log, DependencyManagerOptions options) {
    auto client = net::system_trust_builder().connect_timeout(10s).timeout(15s).build();
    // A client that cannot be built is reported as a registry error, before any shared state
    // exists.
    if (!client) {
        return Err(DependencyError::registry_fetch(std::move(client).error()));
    }
    auto shared = std::make_shared<Shared>();
    shared->client = std::make_shared<const net::HttpClient>(std::move(*client));
    shared->registry_base = std::move(options.registry_base);
    // Without a clock in the options the real one is used, so the pointer is never null
    // afterwards.
    shared->clock = options.clock ? options.clock : &rt::real_clock();
    shared->log = std::move(log);
    shared->pool = &pool;
    return DependencyManager(std::move(shared));
}

Result<DependencyManager, DependencyError> DependencyManager::with_log_sender(rt::BlockingPool& pool,
                                                                              DependencyLogSender log,
                                                                              DependencyManagerOptions options) {
    return with_optional_log_sender(pool, std::move(log), std::move(options));
}

rt::BlockingPool& DependencyManager::blocking_pool() const { return *shared_->pool; }

// Does nothing without a sender. The outcome of try_send is ignored, so an entry that cannot be
// queued is lost and the work goes on.
void DependencyManager::log(logs::LogLevel level, std::string message) const {
    if (!shared_->log) {
        return;
    }
    const auto stream = level >= logs::LogLevel::Warn ? logs::LogStream::Stderr : logs::LogStream::Stdout;
    auto entry = logs::LogEntry::infra(level, stream, logs::LogOrigin::Tolvex, "[deps] " + message);
    (void)shared_->log->try_send(std::move(entry));
}

void sort_dependency_rows(std::vector<DependencyInfo>& rows) {
    // Rows with a safe update come first, then other outdated ones, then the rest, each group by
    // name. The sort is stable, so a package listed in both sections keeps its production row
    // ahead of its development row.
    std::stable_sort(rows.begin(), rows.end(), [](const DependencyInfo& a, const DependencyInfo& b) {
        if (a.has_safe_update != b.has_safe_update) {
            return a.has_safe_update;
        }
        if (a.is_outdated != b.is_outdated) {
            return a.is_outdated;
        }
        return a.name < b.name;
    });
}

rt::Awaitable<std::map<std::string, std::vector<std::string>>> DependencyManager::fetch_version_lists(
    std::vector<std::string> names) const {
    std::vector<std::function<std::optional<std::vector<std::string>>()>> jobs;
    jobs.reserve(names.size());
    for (const auto& name : names) {
        // Each job owns a reference to the client and copies of its strings, so it depends on
        // nothing in this coroutine's frame.
        jobs.emplace_back([client = shared_->client, base = shared_->registry_base, name] {
            return fetch_version_list(*client, base, name);
        });
    }
    auto fetched = co_await rt::run_blocking_all(*shared_->pool, std::move(jobs), kMaxConcurrentFetches);
    std::map<std::string, std::vector<std::string>> lists;
    // Results are matched to names by index, so they must come back in the order of the jobs. A
    // name whose fetch gave nothing is left out of the map.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (fetched[i]) {
            lists.insert_or_assign(std::move(names[i]), std::move(*fetched[i]));
        }
    }
    co_return lists;
}

rt::Awaitable<Result<std::vector<DependencyInfo>, DependencyError>> DependencyManager::get_dependencies(
    std::filesystem::path project_dir, std::optional<std::filesystem::path> bun,
    std::map<std::string, std::string> env) const {
    std::vector<DependencyInfo> rows;
    struct Project {
        std::optional<frameworks::PackageJson> manifest;
        frameworks::PackageManager pm = frameworks::PackageManager::Npm;
    };
    auto read_project = [project_dir] {
        return Project{frameworks::parse_package_json(project_dir), frameworks::detect_package_manager(project_dir)};
    };
    const Project project = co_await rt::run_blocking(*shared_->pool, std::move(read_project));
    {
        const auto& manifest = project.manifest;
        // A project without a readable manifest gives an empty table, not an error.
        if (!manifest) {
            co_return rows;
        }
        auto add_rows = [&rows](const std::optional<std::map<std::string, std::string>>& section,
                                DependencyKind kind) {
            if (!section) {
                return;
            }
            for (const auto& [name, requirement] : *section) {
                DependencyInfo row;
                row.name = name;
                row.kind = kind;
                row.required_version = requirement;
                rows.push_back(std::move(row));
            }
        };
        add_rows(manifest->dependencies, DependencyKind::Production);
        add_rows(manifest->dev_dependencies, DependencyKind::Development);
    }
    // With nothing declared, neither the lockfile nor the registry is consulted.
    if (rows.empty()) {
        co_return rows;
    }

    auto installed_result =
        co_await parse_lock_file_with_fallback(*shared_->pool, project_dir, project.pm, std::move(bun), std::move(env));
    // A lockfile error ends the call, whereas a failed registry fetch only leaves the latest and
    // wanted versions of its row empty.
    if (!installed_result) {
        co_return Err(std::move(installed_result).error());
    }
    const InstalledVersions installed = std::move(*installed_result);

    // Taken once, before the fetches, and used both to judge the age of entries and to stamp new
    // ones. Time spent fetching thus counts towards an entry's age, and it expires slightly early
    // rather than late.
    const UtcTime started = shared_->clock->utc_now();
    std::map<std::string, std::vector<std::string>> lookup;
    std::vector<std::string> to_fetch;
    {
        // The block ends the lock before the co_await below. Held across a suspension, the mutex
        // could block other callers for the whole fetch or be released on a different thread.
        // Calls running at the same time may therefore fetch the same name, and the later result
        // replaces the earlier.
        std::lock_guard lock(shared_->cache_mutex);
        for (const auto& row : rows) {
            const auto hit = shared_->cache.find(row.name);
            // An entry whose age equals the lifetime has already expired.
            if (hit != shared_->cache.end() && started - hit->second.fetched_at < kRegistryCacheLifetime) {
                lookup.insert_or_assign(row.name, hit->second.versions);
            } else {
                to_fetch.push_back(row.name);
            }
        }
    }
    if (!to_fetch.empty()) {
        auto fetched = co_await fetch_version_lists(std::move(to_fetch));
        std::lock_guard lock(shared_->cache_mutex);
        for (auto& [name, versions] : fetched) {
            // The cache gets a copy first, because the next line moves the list into lookup. Names
            // that failed are not stored, so the next call tries them again.
            shared_->cache.insert_or_assign(name, CacheEntry{versions, started});
            lookup.insert_or_assign(name, std::move(versions));
        }
    }

    for (auto& row : rows) {
        if (const auto it = installed.find(row.name); it != installed.end()) {
            row.installed_version = it->second;
        }
        if (const auto it = lookup.find(row.name); it != lookup.end()) {
            row.latest_version = compute_latest_version(it->second);
            row.wanted_version = compute_wanted_version(row.required_version, it->second);
        }
        // The two flags compare the installed version with different targets, the latest and the
        // wanted one, so a row can be outdated and still have no safe update.
        row.is_outdated = is_version_outdated(row.installed_version, row.latest_version);
        row.has_safe_update = is_version_outdated(row.installed_version, row.wanted_version);
    }
    sort_dependency_rows(rows);
    co_return rows;
}

} // namespace tolvex::dependencies
