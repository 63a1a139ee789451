#pragma once

// The application object's operations on its running projects: the records
// and the watch of the running set, the reverse proxy's routes, what a dev
// server turns out to serve, the end of a run (a requested stop or the dev
// server's own exit), the share state of a running project, and stopping
// everything. Each runs while the caller holds the application object's
// lock, across its awaits too.

#include "core/app/errors.hpp"
#include "core/app/running.hpp"
#include "core/base/result.hpp"
#include "core/base/uuid.hpp"
#include "core/process/types.hpp"
#include "core/proxy/handle.hpp"
#include "core/proxy/route.hpp"
#include "core/runtime/executor.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvex::projects {
struct Project;
struct ProjectRegistry;
} // namespace tolvex::projects

namespace tolvex::app {

class Tolvex;

// The project's record, or null when it is not running.
const RunningProject* running_project(const Tolvex& tolvex, const Uuid& id);
RunningProject* running_project_mut(Tolvex& tolvex, const Uuid& id);
// The project's record when it is run `run`, else null.
const RunningProject* running_run(const Tolvex& tolvex, const Uuid& id, std::uint64_t run);

// Records the settings the project now runs with, clears its waiting
// changes, and publishes. An unknown id still publishes.
void mark_project_running(Tolvex& tolvex, const Uuid& id);
// Forgets the settings it ran with, clears its waiting changes, publishes.
void mark_project_stopped(Tolvex& tolvex, const Uuid& id);
// Replaces the running-projects watch's value.
void publish_running_projects(Tolvex& tolvex);

// One route per registered project, in registry order: a running one to the
// port that serves it, the others to the down page. Every registered
// project's host name is routed, so that the proxy holds a certificate for
// each from the start and a stopped project's page can be reached.
std::vector<proxy::ProxyRoute> proxy_routes(const std::string& tld, const projects::ProjectRegistry& registered,
                                            const RunningProjects& running);
// proxy_routes over the application's settings, projects and runs.
std::vector<proxy::ProxyRoute> rebuild_proxy_routes(const Tolvex& tolvex);
// The route of a running project (host name only) and the proxy's handle;
// none when the project is not running or no reverse proxy runs.
std::optional<std::pair<proxy::ProxyRoute, proxy::ProxyHandle>> route_and_handle_for_running(const Tolvex& tolvex,
                                                                                            const Uuid& id);
// Sends the rebuilt routes to the reverse proxy when one runs; its answer
// is ignored.
rt::Awaitable<void> push_rebuilt_routes(Tolvex& tolvex);

// Whether the project's dev server speaks HTTPS: its `upstream_https`
// setting when set, else only a Worker whose Wrangler `dev.local_protocol`
// is "https" (any letter case).
bool detect_upstream_https(const projects::Project& project);

// What the things in front of a dev server must do after its address was
// seen in its output.
struct UpstreamChange {
    std::string subdomain;
    // The capture middleware's new upstream (capture stays active).
    std::optional<std::uint16_t> middleware_upstream;
    // The capture port to tear down (this detection turned capture off).
    std::optional<std::uint16_t> capture_port_to_remove;
    std::uint16_t route_port = 0;
    bool route_tls = false;
    friend bool operator==(const UpstreamChange&, const UpstreamChange&) = default;
};
// Records the address the dev server serves on; none when the project is
// not running. HTTPS seen while capturing turns capture off for good: the
// project's `upstream_https` setting is saved as true.
std::optional<UpstreamChange> handle_detected_upstream(Tolvex& tolvex, const Uuid& id, std::uint16_t port,
                                                       bool https);

// A dev server's exit facts and output tails.
struct ExitFacts {
    std::optional<process::CapturedExit> exit;
    std::string stderr_tail;
    std::string output_tail;
};
// None when the project is not running; changes nothing.
std::optional<ExitFacts> exit_info_and_output(const Tolvex& tolvex, const Uuid& id);

// A requested stop: the record leaves the map, the share's tunnel and then
// the dev server are stopped, the sidecar token is removed from the
// project's variables file, ports and capture are released, the project is
// marked stopped, routes pushed and the last run recorded. ProjectNotRunning
// (and nothing else happens) when the project has no record.
rt::Awaitable<Result<void, AppError>> stop_project(Tolvex& tolvex, Uuid id);
// After the dev server exited by itself: the record leaves the map, ports
// and capture are released, routes pushed, a share's tunnel stopped and the
// share forgotten, the project marked stopped and its last run recorded.
// Answers the removed record (without its share); none when not running.
rt::Awaitable<std::optional<RunningProject>> cleanup_dev_server_exit(Tolvex& tolvex, Uuid id);
// cleanup_dev_server_exit, then "Process crashed — cleaned up route
// {subdomain}.{tld} and released port {port}" on the project's log.
rt::Awaitable<void> handle_process_death(Tolvex& tolvex, Uuid id);
// What the end of one run of a project's dev server found and undid.
struct ExitedRun {
    // The exit facts of that run's dev server; none when the project's
    // record is not that run's (stopped on request, or a later run).
    std::optional<ExitFacts> facts;
    // The command line it ran and where that came from; none as `facts`.
    std::optional<std::string> dev_command;
    DevCommandSource dev_command_source = DevCommandSource::DevScript;
    // The package manager the run was started with; as `facts`.
    frameworks::PackageManager package_manager = frameworks::PackageManager::Npm;
    // The registered project's name and directory; none when it is no
    // longer registered.
    std::optional<std::string> name;
    std::optional<std::filesystem::path> project_dir;
    // The record cleanup_dev_server_exit removed; none as `facts`.
    std::optional<RunningProject> removed;
};
// Run `run` of the project has ended by itself: under the caller's one hold
// of the lock, reads its exit facts and dev command and the project's name,
// then cleans up as cleanup_dev_server_exit does. Only when the project's
// record is that run: a record of a later run, or none, is left alone.
rt::Awaitable<ExitedRun> run_exited(Tolvex& tolvex, Uuid id, std::uint64_t run);
// stop_project, only when the project's record is run `run`; answers that
// run's exit facts (read before the stop), none when it was not that run.
rt::Awaitable<std::optional<ExitFacts>> stop_run(Tolvex& tolvex, Uuid id, std::uint64_t run);
// Stops every running project (one's error does not stop the others and is
// dropped), then releases the reverse proxy and DNS; their result.
rt::Awaitable<Result<void, AppError>> stop_all(Tolvex& tolvex);

// An operational line on the project's log, offered without waiting.
void try_log_operational(const Tolvex& tolvex, const Uuid& id, std::string_view name, std::string message);

// --- Share state. Every change names the share by its session id.

// The project runs and has a share, in any phase.
bool is_sharing(const Tolvex& tolvex, const Uuid& id);
// Starting -> Verifying with the URL, for this session only.
bool promote_share(Tolvex& tolvex, const Uuid& id, const Uuid& session, std::string url);
// A phase with a URL -> Reachable or Unreachable, same URL, this session only.
bool set_share_connectivity(Tolvex& tolvex, const Uuid& id, const Uuid& session, bool reachable);
// Removes this session (its process handle with it); nothing otherwise.
void clear_share_state(Tolvex& tolvex, const Uuid& id, const Uuid& session);

} // namespace tolvex::app
