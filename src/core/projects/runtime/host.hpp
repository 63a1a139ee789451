#pragma once

// What the project runtime asks of the application object. Every operation
// takes the application object's lock for its own duration and releases it
// before it returns, so that the callers here never hold it while they wait
// for a dev server, its output capture or the unit registry. The daemon's
// application object answers these; tests answer them with a small host of
// their own.

#include "core/app/errors.hpp"
#include "core/base/result.hpp"
#include "core/base/uuid.hpp"
#include "core/frameworks/package_manager.hpp"
#include "core/logs/types.hpp"
#include "core/process/process.hpp"
#include "core/runtime/executor.hpp"
#include "core/runtime/watch.hpp"
#include "core/services/reference.hpp"
#include "core/services/registry.hpp"
#include "core/units/failure.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::projects {

struct Project;

// One run of a project's dev server: the project and the number its start
// gave the run. A project started again gets a new number, so that whoever
// watched an earlier run can tell that the running table's record is no
// longer theirs.
struct RunId {
    Uuid project;
    std::uint64_t number = 0;
    friend bool operator==(const RunId&, const RunId&) = default;
};

// The watches of a running dev server, the run they belong to and the
// daemon's log sender, cloned out of the running table.
struct RunningWatches {
    RunId run;
    process::ProcessWatches process;
    rt::WatchReceiver<std::optional<process::DetectedUpstream>> upstream;
    process::LogSender log_tx;
};

// How a running (or just ended) dev server's run went: its output tails and
// how it ended, when it has.
struct ExitReport {
    std::string stderr_tail;
    std::string output_tail;
    std::optional<process::CapturedExit> exit;
};

// Where a dev command came from.
enum class DevCommandSource : std::uint8_t { Custom, DevScript, FrameworkDefault };

// "custom command", "package.json dev script", "framework default".
std::string_view dev_command_source_name(DevCommandSource source) noexcept;

// The command line a dev server was started with (secrets redacted) and
// where it came from.
struct DevCommand {
    std::string command_line;
    DevCommandSource source = DevCommandSource::DevScript;
    friend bool operator==(const DevCommand&, const DevCommand&) = default;
};

// What the clean-up after a dev server's own exit took out of the running
// table.
struct CleanedUpRun {
    std::string subdomain;
    std::string name;
    std::uint16_t port = 0;
};

// What the end of a run found and undid, all under one hold of the lock.
struct RunEnd {
    // None unless the running table still held this run (a stop on request,
    // or a later run, took it out before).
    std::optional<ExitReport> report;
    std::optional<DevCommand> dev_command;
    std::optional<CleanedUpRun> removed;
    // The registered project's name and directory; none when it is no
    // longer registered.
    std::optional<std::string> name;
    std::optional<std::filesystem::path> project_dir;
    // The package manager the run was started with.
    frameworks::PackageManager package_manager = frameworks::PackageManager::Npm;
};

// How the things in front of a dev server follow one announcement of its
// address.
struct UpstreamPlan {
    std::string route_name;
    bool has_middleware = false;
    std::uint16_t announced_port = 0;
    bool remove_middleware = false;
    std::optional<std::uint16_t> middleware_port;
    std::uint16_t route_port = 0;
    bool https = false;
};

// A project's linked services and the installed services they are resolved
// against, copied out of the application object.
struct LinkedServices {
    std::vector<services::ServiceSpec> specs;
    services::ServiceRegistry installed;
};

class ProjectHost {
public:
    virtual ~ProjectHost() = default;

    // --- Starting a dev server.

    // The project's linked services, for the warnings a start gives before
    // it settles the toolchain; none when the project is unknown, already
    // running or links no service.
    virtual rt::Awaitable<std::optional<LinkedServices>> linked_services(Uuid project) = 0;
    // Copies the start inputs and settles the project's toolchain
    // (Node.js, Wrangler, package manager). ProjectAlreadyRunning when the
    // project is in the running table.
    virtual rt::Awaitable<Result<void, app::AppError>> prepare_start(Uuid project) = 0;
    // The launch: from the look-up of the project to its record in the
    // running table, under one hold of the lock, so two launches never
    // interleave. Answers the new run's number; ProjectAlreadyRunning when a
    // concurrent start won.
    virtual rt::Awaitable<Result<std::uint64_t, app::AppError>> launch(Uuid project) = 0;
    // Captures the login-shell environment again when an attempt is due;
    // true when the PATH it yields differs from the one before.
    virtual rt::Awaitable<bool> recapture_changed_path() = 0;
    // Sends the rebuilt routes to the reverse proxy (when one runs) and
    // logs the outcome on the project's log.
    virtual rt::Awaitable<void> push_routes(Uuid project) = 0;
    // Sends one line of the system's own to the project's log, without
    // waiting (dropped when the queue is full).
    virtual rt::Awaitable<void> log_to_project(Uuid project, logs::LogLevel level, std::string message) = 0;

    // --- A running dev server.

    // The watches of the project's current run, named; none when it is not
    // running.
    virtual rt::Awaitable<std::optional<RunningWatches>> running_project(Uuid project) = 0;
    // Takes the project out of the running table and tears it down.
    virtual rt::Awaitable<Result<void, app::AppError>> stop_project(Uuid project) = 0;
    // As stop_project, only while the running table holds that run; answers
    // the run's exit facts and output tails read just before the stop, none
    // when it did not hold the run (nothing is stopped then).
    virtual rt::Awaitable<std::optional<ExitReport>> stop_run(RunId run) = 0;
    // The run's dev server has ended by itself. Under one hold of the lock:
    // when the running table still holds that run, reads its exit facts and
    // dev command, takes it out and cleans up its route, middleware, ports
    // and share; a later run of the project is left alone. The project's
    // name is read either way.
    virtual rt::Awaitable<RunEnd> run_exited(RunId run) = 0;
    // An operational line on the project's log, without waiting.
    virtual void try_log_operational(Uuid project, std::string_view name, std::string message) = 0;
    // The development TLD setting.
    virtual std::string tld() const = 0;

    // --- Following a dev server's announced address.

    // Records the announcement; none when the project is not running.
    virtual rt::Awaitable<std::optional<UpstreamPlan>> handle_detected_upstream(Uuid project, std::uint16_t port,
                                                                                bool https) = 0;
    virtual rt::Awaitable<void> remove_middleware(Uuid project) = 0;
    virtual rt::Awaitable<void> retarget_middleware(Uuid project, std::uint16_t port) = 0;
    virtual rt::Awaitable<void> release_port(std::uint16_t port) = 0;
    // None when no reverse proxy runs; else its answer (the error's text).
    virtual rt::Awaitable<std::optional<Result<void, std::string>>> set_proxy_upstream(std::string route_name,
                                                                                         std::uint16_t port,
                                                                                         bool https) = 0;
    // A line of the daemon's own log, without waiting.
    virtual void log_daemon(logs::LogLevel level, std::string message) = 0;

    // --- Configuration changes.

    // True when `port` is already some project's localhost front port.
    virtual rt::Awaitable<bool> is_localhost_front_port(std::uint16_t port) = 0;
    // A copy of every registered project.
    virtual rt::Awaitable<std::vector<Project>> registered_projects() = 0;

    // Judges a subdomain change against the registered projects.
    using SubdomainCheck = std::function<std::optional<units::UnitFailure>(const std::vector<Project>&)>;
    struct SubdomainOutcome {
        // The check's refusal: nothing was changed.
        std::optional<units::UnitFailure> refused;
        // The update or the write of the project list failed (the previous
        // value is back in memory).
        std::optional<app::AppError> error;
    };
    // Under one hold of the lock: runs `check`; when it passes, sets the
    // project's custom subdomain, writes the project list, notes the file's
    // new modification time and pushes the rebuilt routes.
    virtual rt::Awaitable<SubdomainOutcome> set_custom_subdomain(Uuid project, std::optional<std::string> subdomain,
                                                                 SubdomainCheck check) = 0;
};

} // namespace tolvex::projects
