/*
 * Works out what a registered project would run with by joining its record, the application
 * settings and the login-shell environment. Control follows one chain: list the installed
 * runtimes, choose a version, fetch that runtime's record, then look up tools in a context built
 * on it. Functions that answer a Result stop at the first broken link and report it, while those
 * that answer an optional turn the same break into none. The last functions prepare a dev server's
 * start: its host arguments, its allowed host name and the check for ports already claimed. No
 * result is kept here between calls.
 */
#include "core/app/project_toolchain.hpp"

#include "core/app/data_dir.hpp"
#include "core/app/logging.hpp"
#include "core/app/parts.hpp"
#include "core/base/text.hpp"
#include "core/certs/certs.hpp"
#include "core/frameworks/dev/plan.hpp"
#include "core/frameworks/dev/registry.hpp"
#include "core/frameworks/manifest.hpp"
#include "core/node/manager.hpp"
#include "core/node/resolve.hpp"
#include "core/toolchain/resolve.hpp"

#include <fmt/format.h>

namespace tolvex::app {

namespace fs = std::filesystem;

namespace {

const projects::Project* project_or_null(const Tolvex& tolvex, const Uuid& id) {
    return tolvex.projects().get(id);
}

// The handle comes back by value. Where a caller dereferences it inline, the temporary lasts to
// the end of that full expression, which covers the call it is passed to.
environment::EnvironmentSnapshot login_snapshot(const Tolvex& tolvex) { return tolvex.environment()->resolved(); }

std::optional<fs::path> home_in(const environment::ResolvedEnvironment& env) {
    auto home = env.home();
    if (!home) {
        return std::nullopt;
    }
    return fs::path(std::move(*home));
}

// The one place where the inputs of version resolution are put together, so that starting a
// project, showing its version and listing all versions agree. Success does not mean the version
// is in `installed`; a caller that needs the runtime itself must look it up afterwards.
Result<node::NodeVersion, node::NodeError> version_for_project(const Tolvex& tolvex, const projects::Project& project,
                                                          const std::vector<node::InstalledNode>& installed) {
    return node::resolve_node_version(project.path, project.settings, tolvex.settings(), installed, project.name);
}

// Answers a plain value, so callers have no failure to handle. The displayed dev command and the
// real invocation both come through here and therefore name the same manager.
pm::ResolvedPm pm_for_project(const Tolvex& tolvex, const projects::Project& project) {
    return pm::resolve_pm(pm::PmProject{project.name, project.settings}, project.path, tolvex.settings(),
                          login_home(tolvex));
}

// The program `name` resolves to for the project running on `node`.
Result<toolchain::ToolResolution, toolchain::Unresolved> tool_for_project(const Tolvex& tolvex,
                                                                      const projects::Project& project,
                                                                      const node::InstalledNode& node,
                                                                      std::string_view name) {
    // The handle stays in a local until resolve returns, so the environment is held whether or not
    // ToolContext keeps a reference to it.
    const environment::EnvironmentSnapshot env = login_snapshot(tolvex);
    const toolchain::ToolContext tools(project.path, *env, node, tolvex.data_dir().root());
    return tools.resolve(name);
}

// Asks about the directory entry itself: symlink_status does not follow links, so a lockfile that
// is a dangling link still counts as present. A missing entry answers false instead of throwing,
// because the error code overload is used.
bool lockfile_exists(const fs::path& dir, std::string_view name) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(dir / name, ec));
}

// Each argument that is exactly the loopback address, bound to all
// interfaces instead when the dev server is to be reachable on the network.
std::vector<std::string> loopback_widened(std::vector<std::string> args, bool host) {
    if (host) {
        for (auto& arg : args) {
            if (arg == kLoopbackAddress) {
                arg = std::string(kAllInterfacesAddress);
            }
        }
    }
    return args;
}

} // namespace

Result<const projects::Project*, AppError> registered_project(const Tolvex& tolvex, const Uuid& project_id) {
    const projects::Project* project = project_or_null(tolvex, project_id);
    if (project == nullptr) {
        return Err(AppError::project_not_found(project_id));
    }
    return project;
}

const frameworks::Framework* project_framework(const Tolvex& tolvex, const projects::Project& project) {
    return tolvex.parts().frameworks->get(project.framework_id);
}

std::optional<fs::path> login_home(const Tolvex& tolvex) { return home_in(*login_snapshot(tolvex)); }

Result<std::vector<node::InstalledNode>, AppError> installed_runtimes(const Tolvex& tolvex) {
    auto listed = tolvex.node_manager().list_installed();
    if (!listed) {
        return Err(AppError::node(std::move(listed).error()));
    }
    // Dereferencing gives an lvalue, so without the move the whole list would be copied into the
    // result.
    return std::move(*listed);
}

Result<std::string, AppError> effective_dev_command(const Tolvex& tolvex, const Uuid& project_id) {
    const projects::Project* project = TRY(registered_project(tolvex, project_id));
    // Only presence is tested, before any file is read: a custom command set to an empty text is
    // answered as that empty text.
    if (project->settings.custom_dev_command) {
        return *project->settings.custom_dev_command;
    }
    // A package.json that is missing or does not parse is no error here; it falls through to the
    // framework text just like a manifest without a `dev` script. The manager is resolved only
    // once a script is known to exist.
    if (auto manifest = frameworks::parse_package_json(project->path); manifest && manifest->has_script("dev")) {
        const frameworks::PackageManager manager = pm_for_project(tolvex, *project).manager;
        // There is no default case: a manager added to the enumeration without a case here would
        // drop out of the switch and show the framework text although a `dev` script exists.
        switch (manager) {
        case frameworks::PackageManager::Npm:
            return std::string("npm run dev");
        case frameworks::PackageManager::Bun:
            return std::string("bun run dev");
        case frameworks::PackageManager::Yarn:
        case frameworks::PackageManager::Pnpm:
            return fmt::format("{} dev", frameworks::package_manager_name(manager));
        }
    }
    const frameworks::Framework* framework = project_framework(tolvex, *project);
    if (framework == nullptr) {
        return Err(AppError::project_not_found(project_id));
    }
    return fmt::format("{} (framework default)", framework->display_name());
}

// Looks at neither the custom command nor the manifest, so it can differ from
// effective_dev_command. A framework displayed as "Vite" gives "Vite default" here and "Vite
// (framework default)" there.
Result<std::string, AppError> framework_default_command(const Tolvex& tolvex, const Uuid& project_id) {
    const projects::Project* project = TRY(registered_project(tolvex, project_id));
    const frameworks::Framework* framework = project_framework(tolvex, *project);
    if (framework == nullptr) {
        return Err(AppError::project_not_found(project_id));
    }
    return fmt::format("{} default", framework->display_name());
}

std::optional<RunningDevCommand> running_dev_command(const Tolvex& tolvex, const Uuid& project_id) {
    const RunningProjects& running = tolvex.parts().running;
    auto found = running.find(project_id);
    // Only the running map is consulted, so an id that is not registered also ends here as none.
    // The end test must come first, since the second test dereferences the iterator.
    if (found == running.end() || !found->second.dev_command) {
        return std::nullopt;
    }
    return RunningDevCommand{*found->second.dev_command, found->second.dev_command_source};
}

Result<node::InstalledNode, AppError> resolved_node_for_project(const Tolvex& tolvex,
                                                                const projects::Project& project) {
    const std::vector<node::InstalledNode> installed = TRY(installed_runtimes(tolvex));
    auto version = version_for_project(tolvex, project, installed);
    if (!version) {
        return Err(AppError::node(std::move(version).error()));
    }
    // The version may come from the project or the settings without being installed, so this
    // second lookup decides. If v20.11.0 resolves but is absent, the error reads "Node.js v20.11.0
    // is not installed".
    auto found = tolvex.node_manager().get_installed(*version);
    if (!found) {
        return Err(AppError::data_dir(fmt::format("Node.js {} is not installed", version->to_string())));
    }
    return std::move(*found);
}

Result<environment::ChildEnv, AppError> node_env_for_project(const Tolvex& tolvex, const Uuid& project_id) {
    const projects::Project* project = TRY(registered_project(tolvex, project_id));
    const node::InstalledNode node = TRY(resolved_node_for_project(tolvex, *project));
    return environment::ChildEnv::for_node(*login_snapshot(tolvex), node.path, std::nullopt,
                                           certs::active_bundle());
}

Result<std::optional<std::string>, AppError> resolved_node_version(const Tolvex& tolvex, const Uuid& project_id) {
    const projects::Project* project = TRY(registered_project(tolvex, project_id));
    const std::vector<node::InstalledNode> installed = TRY(installed_runtimes(tolvex));
    auto version = version_for_project(tolvex, *project, installed);
    if (version) {
        return std::optional<std::string>(version->to_string());
    }
    // Success holding none lets a caller tell a project for which no version is chosen from one
    // whose resolution failed. get_installed is not asked, so the version answered above may be
    // one that still has to be installed.
    if (version.error().kind() == node::NodeError::Kind::NoVersionResolved) {
        return std::optional<std::string>();
    }
    return Err(AppError::node(std::move(version).error()));
}

Result<std::vector<ProjectNodeResolution>, AppError> resolve_all_node_versions(const Tolvex& tolvex) {
    const std::vector<node::InstalledNode> installed = TRY(installed_runtimes(tolvex));
    std::vector<ProjectNodeResolution> rows;
    rows.reserve(tolvex.projects().projects.size());
    for (const projects::Project& project : tolvex.projects().projects) {
        // The listing is taken once and shared by all rows. One project's resolution error only
        // empties its own version, including the kinds that resolved_node_version would report, so
        // a single bad project cannot fail the list.
        auto version = version_for_project(tolvex, project, installed);
        rows.push_back(ProjectNodeResolution{
            project.id, project.name, version ? std::optional<std::string>(version->to_string()) : std::nullopt});
    }
    return rows;
}

Result<pm::ResolvedPm, AppError> resolved_pm_for_project(const Tolvex& tolvex, const Uuid& project_id) {
    const projects::Project* project = TRY(registered_project(tolvex, project_id));
    return pm_for_project(tolvex, *project);
}

Result<pm::PmInvocation, AppError> pm_invocation_for_project(const Tolvex& tolvex, const Uuid& project_id) {
    pm::ResolvedPm resolved = TRY(resolved_pm_for_project(tolvex, project_id));
    // The dereference needs no null test: resolved_pm_for_project has just found the same id, and
    // the registry must not change in between, which the application lock ensures.
    const projects::Project& project = *project_or_null(tolvex, project_id);
    const node::InstalledNode node = TRY(resolved_node_for_project(tolvex, project));
    auto tool = tool_for_project(tolvex, project, node, frameworks::package_manager_command(resolved.manager));
    // The command name was taken from `resolved` above because this line moves it away. The
    // Unresolved value is only a placeholder; both branches below replace it.
    pm::PmInvocation invocation{std::move(resolved), toolchain::Unresolved{}, std::nullopt};
    if (tool) {
        invocation.tool = std::move(*tool);
    } else {
        // A missing executable is still a success: the invocation carries the details of the
        // failed lookup, so the caller can explain it.
        invocation.tool = std::move(tool).error();
    }
    invocation.bun_lockfile_reader = bun_lockfile_reader_for_project(tolvex, project_id);
    return invocation;
}

// Follows the same chain as resolved_node_for_project but drops each error.
std::optional<PackageManagerPrefetch> package_manager_prefetch(const Tolvex& tolvex, const Uuid& project_id) {
    const projects::Project* project = project_or_null(tolvex, project_id);
    if (project == nullptr) {
        return std::nullopt;
    }
    auto installed = tolvex.node_manager().list_installed();
    if (!installed) {
        return std::nullopt;
    }
    auto version = version_for_project(tolvex, *project, *installed);
    if (!version) {
        return std::nullopt;
    }
    auto node = tolvex.node_manager().get_installed(*version);
    if (!node) {
        return std::nullopt;
    }
    environment::EnvironmentSnapshot env = login_snapshot(tolvex);
    // Must run before the snapshot is moved into the result below, since it reads the home
    // directory through it.
    std::optional<fs::path> home = home_in(*env);
    return PackageManagerPrefetch{*project,      std::move(*node),  std::move(env),       tolvex.data_dir().root(),
                                  std::move(home), tolvex.settings(), tolvex.log_sender()};
}

std::optional<fs::path> bun_lockfile_reader_for_project(const Tolvex& tolvex, const Uuid& project_id) {
    const projects::Project* project = project_or_null(tolvex, project_id);
    // The cheap name checks come first, so a runtime is resolved only for a project whose sole bun
    // lockfile is the binary one. With both "bun.lockb" and "bun.lock" present the text file is
    // enough and no reader is needed.
    if (project == nullptr || !lockfile_exists(project->path, "bun.lockb") || lockfile_exists(project->path, "bun.lock")) {
        return std::nullopt;
    }
    auto node = resolved_node_for_project(tolvex, *project);
    if (!node) {
        return std::nullopt;
    }
    // Looked up by name whatever manager the project resolves to, because here bun is needed to
    // read a file, not to install.
    auto bun = tool_for_project(tolvex, *project, *node, "bun");
    if (!bun) {
        return std::nullopt;
    }
    return bun->path;
}

// Only the login-shell snapshot is passed on; unlike in node_env_for_project, no runtime directory
// or certificate bundle is handed over.
environment::ChildEnv child_environment(const Tolvex& tolvex) {
    return environment::ChildEnv::from_resolved(*login_snapshot(tolvex));
}

bool dev_script_runs_wrangler(const frameworks::PackageJson* package_json) {
    if (package_json == nullptr || !package_json->scripts) {
        return false;
    }
    auto dev = package_json->scripts->find("dev");
    // Finds the word anywhere in the script text: "tsc && wrangler dev" counts as much as
    // "wrangler dev", and "vite dev" does not.
    return dev != package_json->scripts->end() && dev->second.find("wrangler") != std::string::npos;
}

std::vector<std::string> resolve_host_args(const projects::ProjectSettings& settings,
                                           const frameworks::Framework& framework,
                                           const frameworks::PackageJson* package_json, bool host) {
    // Presence decides, not content: a blank setting yields no words and still keeps the
    // framework's arguments out, which is how a project can ask for no host arguments at all.
    if (settings.host_arg) {
        std::vector<std::string> words;
        for (std::string_view word : split_white_space(*settings.host_arg)) {
            words.emplace_back(word);
        }
        return loopback_widened(std::move(words), host);
    }
    if (framework.id() != "cloudflare-worker") {
        return loopback_widened(framework.host_args(), host);
    }
    return {dev_script_runs_wrangler(package_json) ? "--ip" : "--host",
            std::string(host ? kAllInterfacesAddress : kLoopbackAddress)};
}

std::string prepare_allowed_hosts(const Tolvex& tolvex, const projects::Project& project,
                                  process::ProcessConfig& config) {
    std::string label = project.settings.custom_subdomain ? *project.settings.custom_subdomain : project.subdomain;
    const std::string& tld = tolvex.settings().tld;
    const std::string host_name = fmt::format("{}.{}", label, tld);
    // Replaces a value already in the configuration. With label "shop" and top-level domain "test"
    // the variable holds "shop.test", while the caller gets back only "shop".
    config.env.insert_or_assign(std::string(kAllowedHostsVar), host_name);
    if (project.framework_id == "nextjs") {
        try_log_operational_via(tolvex.log_sender(), project.id, project.name,
                                fmt::format("Tip: Next.js requires allowedDevOrigins to serve .{} domains. Add "
                                            "`allowedDevOrigins: [\"{}\"]` to your next.config",
                                            tld, host_name));
    }
    return label;
}

bool is_localhost_front_port(const Tolvex& tolvex, std::uint16_t port) {
    for (const projects::Project& project : tolvex.projects().projects) {
        // Both tests must hold: a port stored on a project in another address mode claims nothing.
        // Running state is not consulted, so a stopped project still claims its port.
        if (projects::is_localhost_mode(project.settings.address_mode) && project.settings.localhost_port == port) {
            return true;
        }
    }
    return false;
}

} // namespace tolvex::app
