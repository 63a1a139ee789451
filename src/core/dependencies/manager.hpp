#pragma once

// The daemon's one dependency inspector: which packages a project lists,
// which versions its lockfile has installed, and what the registry offers
// (the newest stable version and the newest one the requirement admits).
//
// Copies share the HTTP client, the registry cache (one hour per package)
// and the log sender, so the daemon builds one at boot and clones it per
// request.

#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"
#include "core/dependencies/error.hpp"
#include "core/dependencies/registry.hpp"
#include "core/logs/types.hpp"
#include "core/runtime/blocking_fwd.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/executor.hpp"


#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::rt {
class Clock;
}

namespace tolvex::dependencies {

enum class DependencyKind { Production, Development };

struct DependencyInfo {
    std::string name;
    DependencyKind kind = DependencyKind::Production;
    std::string required_version;
    std::optional<std::string> installed_version;
    std::optional<std::string> wanted_version;
    std::optional<std::string> latest_version;
    bool is_outdated = false;
    bool has_safe_update = false;

    friend bool operator==(const DependencyInfo&, const DependencyInfo&) = default;
};

// {"name", "kind", "required_version", "installed_version", "wanted_version",
// "latest_version", "is_outdated", "has_safe_update"}, absent values null;
// the kind as its variant name.
template <json::JsonType J>
J to_json(const DependencyInfo& info);

inline constexpr std::chrono::seconds kRegistryCacheLifetime{3600};
// Registry fetches of one listing in flight at once (on the blocking pool,
// so never more than its threads).
inline constexpr std::size_t kMaxConcurrentFetches = 10;

using DependencyLogSender = rt::Sender<logs::LogEntry>;

struct DependencyManagerOptions {
    // The registry's base address (tests point it at a loopback stand-in).
    std::string registry_base{kNpmRegistryBase};
    // The clock that dates cache entries; the real one when not given.
    const rt::Clock* clock = nullptr;
};

class DependencyManager {
public:
    // Builds the HTTP client (connect limit 10 s, whole request 15 s, the
    // system's trust store) and an empty cache; file reads and registry
    // fetches run on `pool`, which must outlive every copy. Fails with
    // RegistryFetch when the client cannot be built.
    static Result<DependencyManager, DependencyError> with_optional_log_sender(
        rt::BlockingPool& pool, std::optional<DependencyLogSender> log, DependencyManagerOptions options = {});
    static Result<DependencyManager, DependencyError> with_log_sender(rt::BlockingPool& pool, DependencyLogSender log,
                                                                      DependencyManagerOptions options = {});

    // The pool the manager's blocking work runs on.
    rt::BlockingPool& blocking_pool() const;

    // One infrastructure line "[deps] {message}" into the log channel, never
    // waiting: dropped when the channel is full or closed, or without one.
    void log(logs::LogLevel level, std::string message) const;

    // The project's rows: every "dependencies" entry, then every
    // "devDependencies" entry, with installed, wanted and latest versions,
    // sorted safe updates first, then outdated, then by name. A missing or
    // unreadable package.json lists nothing; a lockfile error ends the
    // listing; registry trouble only leaves the affected rows without
    // registry versions.
    rt::Awaitable<Result<std::vector<DependencyInfo>, DependencyError>> get_dependencies(
        std::filesystem::path project_dir, std::optional<std::filesystem::path> bun,
        std::map<std::string, std::string> env) const;

    // The version lists of `names`, fetched at most 10 at a time; a name
    // whose fetch failed is absent from the result.
    rt::Awaitable<std::map<std::string, std::vector<std::string>>> fetch_version_lists(
        std::vector<std::string> names) const;

    // The address of the release notes of `package` at `target_version`,
    // from the repository and homepage the installed package declares. Fails
    // only with InvalidName, before any file is read.
    Result<std::string, DependencyError> dependency_changelog_url(const std::filesystem::path& project_dir,
                                                                  std::string_view package,
                                                                  std::string_view target_version) const;

    struct Shared;

private:
    explicit DependencyManager(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    std::shared_ptr<Shared> shared_;
};

// Stable order of the listing: has_safe_update first, then is_outdated, then
// name in byte order.
void sort_dependency_rows(std::vector<DependencyInfo>& rows);

} // namespace tolvex::dependencies
