#pragma once

// What a registered project would run with: the inputs of its start, the
// dev command it runs, the Node.js runtime and package manager it resolves
// to, the environment its tools see, and the host arguments and allowed host
// names of its dev server.
//
// Every function here is synchronous and is called while the caller holds
// the application lock; the values it hands back are copies, so that the
// slow work after them (installs, spawns) runs without the lock. Those that
// take a project id answer ProjectNotFound for an id that is not registered
// unless their comment says otherwise. File reads (manifests, version files,
// lockfile names) are blocking.

#include "core/app/app.hpp"
#include "core/app/errors.hpp"
#include "core/app/running.hpp"
#include "core/app/wire.hpp"
#include "core/base/result.hpp"
#include "core/base/uuid.hpp"
#include "core/environment/compose.hpp"
#include "core/environment/store.hpp"
#include "core/frameworks/dev/framework.hpp"
#include "core/logs/types.hpp"
#include "core/node/records.hpp"
#include "core/pm/invocation.hpp"
#include "core/pm/pm.hpp"
#include "core/process/types.hpp"
#include "core/projects/registry.hpp"
#include "core/runtime/channel.hpp"
#include "core/settings/settings.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::app {

// The two addresses a dev server binds to.
inline constexpr std::string_view kLoopbackAddress = "127.0.0.1";
inline constexpr std::string_view kAllInterfacesAddress = "0.0.0.0";

// The variable through which dev servers learn the host name they are
// served under.
inline constexpr std::string_view kAllowedHostsVar = "__VITE_ADDITIONAL_SERVER_ALLOWED_HOSTS";

// What warming a project's package manager needs, copied out of the
// application object so that the install runs without its lock.
struct PackageManagerPrefetch {
    projects::Project project;
    node::InstalledNode node;
    environment::EnvironmentSnapshot environment;
    std::filesystem::path data_dir;
    std::optional<std::filesystem::path> home;
    settings::AppSettings settings;
    rt::Sender<logs::LogEntry> logs;
};

// The registered project; ProjectNotFound otherwise. Borrowed from the
// registry: valid until it changes.
Result<const projects::Project*, AppError> registered_project(const Tolvex& tolvex, const Uuid& project_id);

// The first framework whose id is the project's framework id, or nullptr.
const frameworks::Framework* project_framework(const Tolvex& tolvex, const projects::Project& project);

// The home directory of the login-shell environment.
std::optional<std::filesystem::path> login_home(const Tolvex& tolvex);

// The installed Node.js runtimes; Node when they cannot be listed.
Result<std::vector<node::InstalledNode>, AppError> installed_runtimes(const Tolvex& tolvex);

// The command shown to people as what the project runs: its custom command
// verbatim; else, with a package.json `dev` script, "npm run dev",
// "bun run dev", "yarn dev" or "pnpm dev" for the resolved manager; else
// "{display name} (framework default)". ProjectNotFound also when no
// framework has the project's framework id.
Result<std::string, AppError> effective_dev_command(const Tolvex& tolvex, const Uuid& project_id);

// "{display name} default". ProjectNotFound also when no framework has the
// project's framework id.
Result<std::string, AppError> framework_default_command(const Tolvex& tolvex, const Uuid& project_id);

// The command a running dev server was started with, as recorded then.
struct RunningDevCommand {
    // Program and redacted arguments.
    std::string command;
    DevCommandSource source = DevCommandSource::DevScript;
    friend bool operator==(const RunningDevCommand&, const RunningDevCommand&) = default;
};

// None when the project does not run or its start recorded no command.
std::optional<RunningDevCommand> running_dev_command(const Tolvex& tolvex, const Uuid& project_id);

// The installed runtime the project runs with. Node when the runtimes
// cannot be listed or no version resolves; DataDir "Node.js {version} is
// not installed" when the resolved version is not installed.
Result<node::InstalledNode, AppError> resolved_node_for_project(const Tolvex& tolvex,
                                                                const projects::Project& project);

// The environment of the project's Node.js tools: the runtime's bin
// directory first on PATH, and the active corporate-root bundle.
Result<environment::ChildEnv, AppError> node_env_for_project(const Tolvex& tolvex, const Uuid& project_id);

// "v{}.{}.{}" of the version the project resolves to, whether installed or
// not; none when no version can be resolved. Node for any other resolution
// error and when the runtimes cannot be listed.
Result<std::optional<std::string>, AppError> resolved_node_version(const Tolvex& tolvex, const Uuid& project_id);

// One row per registered project, in registry order; a project whose
// version does not resolve has none. Node when the runtimes cannot be
// listed.
Result<std::vector<ProjectNodeResolution>, AppError> resolve_all_node_versions(const Tolvex& tolvex);

Result<pm::ResolvedPm, AppError> resolved_pm_for_project(const Tolvex& tolvex, const Uuid& project_id);

// The project's manager with its executable resolved for the project (or
// where it was looked for), and the bun program that reads a binary bun
// lockfile when the project needs one.
Result<pm::PmInvocation, AppError> pm_invocation_for_project(const Tolvex& tolvex, const Uuid& project_id);

// None on every failure (an unknown project, no listing, no resolved or no
// installed runtime): nothing to warm.
std::optional<PackageManagerPrefetch> package_manager_prefetch(const Tolvex& tolvex, const Uuid& project_id);

// The bun program, for a project that has "bun.lockb" but no "bun.lock";
// none otherwise and on every failure.
std::optional<std::filesystem::path> bun_lockfile_reader_for_project(const Tolvex& tolvex, const Uuid& project_id);

// The general child environment from the login-shell environment.
environment::ChildEnv child_environment(const Tolvex& tolvex);

// Whether the manifest's `dev` script runs wrangler.
bool dev_script_runs_wrangler(const frameworks::PackageJson* package_json);

// The host arguments of a dev server run through its `dev` script: the
// project's `host_arg` words (none when it is blank); else the framework's
// own host arguments, except for Workers, which get "--ip" (when the dev
// script runs wrangler) or "--host" and the bind address. With `host`,
// every argument that is exactly "127.0.0.1" becomes "0.0.0.0".
std::vector<std::string> resolve_host_args(const projects::ProjectSettings& settings,
                                           const frameworks::Framework& framework,
                                           const frameworks::PackageJson* package_json, bool host);

// Tells the dev server the host name it is served under (the variable in
// `config`'s environment) and answers the host label: the custom subdomain,
// else the subdomain. For a Next.js project it also writes the tip about
// allowedDevOrigins to the project's log.
std::string prepare_allowed_hosts(const Tolvex& tolvex, const projects::Project& project,
                                  process::ProcessConfig& config);

// Whether a registered project in a localhost address mode serves on `port`.
bool is_localhost_front_port(const Tolvex& tolvex, std::uint16_t port);

} // namespace tolvex::app
