/*
 * Settles the toolchain of one start in a fixed order: Node.js, then Wrangler if the framework
 * uses it, then the package manager. Each step works with the runtime the previous one left, and
 * Wrangler may replace that runtime. Node.js and Wrangler errors end the start, while a package
 * manager that cannot be supplied only leaves the preference empty. Listing and installing
 * runtimes runs on the blocking pool, and progress is reported between the steps.
 */
#include "core/projects/runtime/start_resolution.hpp"

#include "core/node/error.hpp"
#include "core/node/resolve.hpp"
#include "core/projects/runtime/start_support.hpp"
#include "core/wrangler/probe.hpp"

#include <fmt/format.h>

#include <utility>

namespace tolvex::projects::start_support {

namespace {

using NodeResult = Result<node::InstalledNode, node::NodeError>;

app::AppError node_failure(node::NodeError error) {
    return app::AppError::node(std::move(error));
}

// Installs the newest LTS release; its version.
rt::Awaitable<Result<node::NodeVersion, app::AppError>> install_newest_lts(const StartInputs& inputs,
                                                                          ProgressReporter& progress,
                                                                          rt::BlockingPool& pool) {
    // Copied so that the jobs below capture their own manager and do not reach into the inputs
    // from a pool thread.
    const node::NodeManager manager = inputs.node_manager;
    auto list_job = [manager] { return manager.list_available_lts(); };
    auto listed = co_await rt::run_blocking(pool, std::move(list_job));
    if (!listed) {
        co_return Err(node_failure(std::move(listed).error()));
    }
    // Keeps front() below from being called on an empty list; the error names "lts" because no
    // concrete version is known yet.
    if (listed->empty()) {
        co_return Err(node_failure(node::NodeError::version_not_found("lts")));
    }
    // Takes the first entry as the newest, so it depends on the manager listing the newest release
    // first.
    const node::NodeRelease newest = listed->front();
    auto version = newest.parsed_version();
    if (!version) {
        co_return Err(node_failure(std::move(version).error()));
    }
    const node::NodeInstallMetadata metadata = node::NodeInstallMetadata::from_release(newest);
    co_await progress.report(fmt::format("Downloading Node.js {}...", version->to_string()));
    const node::NodeVersion chosen = *version;
    node::NodeLog log = node_install_log(inputs.logs);
    auto install_job = [manager, chosen, metadata, log]() -> NodeResult {
        return manager.install(chosen, metadata, nullptr, log);
    };
    auto installed = co_await rt::run_blocking(pool, std::move(install_job));
    if (!installed) {
        co_return Err(node_failure(std::move(installed).error()));
    }
    // Returns just the version; the caller runs its own install step for it and gets the
    // InstalledNode there.
    co_return chosen;
}

} // namespace

node::NodeLog node_install_log(const rt::Sender<logs::LogEntry>& logs) {
    // Captures a copy of the sender, so the returned function stays usable after the caller's
    // reference is gone.
    return [logs](std::string message) {
        auto sent = logs.try_send(
            logs::LogEntry::infra(logs::LogLevel::Warn, logs::LogStream::Stderr, logs::LogOrigin::Tolvex, std::move(message)));
        (void)sent;
    };
}

// Needs a pool and an installer in `tools` on every path that gets to the end; the Wrangler
// supplier is used only when the framework's default command runs.
rt::Awaitable<Result<ResolvedRuntime, app::AppError>> resolve_node_and_tool(const StartInputs& inputs,
                                                                            ProgressReporter& progress,
                                                                            StartTools tools) {
    co_await progress.report("Resolving Node.js version...");
    const auto& dir = inputs.project.path;
    // No override: the daemon's own environment never picks a project's runtime.
    auto detailed = node::resolve_node_version_detailed(dir, std::nullopt, inputs.project.settings, inputs.settings,
                                                        inputs.installed_nodes);
    // This result decides the version and whether the start fails. The detailed one above is kept
    // only for the Wrangler supply.
    auto resolved = node::resolve_node_version(dir, inputs.project.settings, inputs.settings, inputs.installed_nodes,
                                               inputs.project.name);
    node::NodeVersion version;
    if (resolved) {
        // Only NoVersionResolved leads to the LTS fallback. Any other resolution error ends the
        // start, so a real problem is not hidden by installing a different runtime.
        version = *resolved;
    } else if (resolved.error().kind() == node::NodeError::Kind::NoVersionResolved) {
        auto lts = co_await install_newest_lts(inputs, progress, *tools.pool);
        if (!lts) {
            co_return Err(std::move(lts).error());
        }
        version = *lts;
    } else {
        co_return Err(node_failure(std::move(resolved).error()));
    }

    co_await progress.report(fmt::format("Installing Node.js {}...", version.to_string()));
    const node::NodeManager manager = inputs.node_manager;
    // A version without cached release information is installed with default metadata instead of
    // failing.
    const node::NodeInstallMetadata metadata = manager.cached_release_info(version).value_or(node::NodeInstallMetadata{});
    node::NodeLog log = node_install_log(inputs.logs);
    auto install_job = [manager, version, metadata, log]() -> NodeResult {
        return manager.install(version, metadata, nullptr, log);
    };
    // Runs for a version found by resolution as well as for the LTS fallback, because this call
    // provides the InstalledNode that the later steps need.
    auto installed = co_await rt::run_blocking(*tools.pool, std::move(install_job));
    if (!installed) {
        co_return Err(node_failure(std::move(installed).error()));
    }
    node::InstalledNode working = std::move(*installed);

    std::optional<std::string> wrangler_version;
    std::optional<std::string> wrangler_dir;
    if (inputs.framework_tool) {
        // Wrangler is supplied only when the framework's own command will run. With a custom
        // command or a dev script the project's Wrangler version is merely probed, and
        // wrangler_dir stays empty.
        if (inputs.plan.choice.kind == frameworks::DevCommandChoice::Kind::FrameworkDefault) {
            std::optional<node::NodeResolution> resolution;
            // A failed detailed resolution is passed on as an absent one and is not an error here.
            if (detailed) {
                resolution = std::move(*detailed);
            }
            auto supplied = co_await tools.wrangler->supply(std::move(working), inputs, *inputs.framework_tool,
                                                            std::move(resolution), progress);
            if (!supplied) {
                co_return Err(std::move(supplied).error());
            }
            // The runtime was moved into the supply call, so it has to be taken back from the
            // result before anything below uses it.
            working = std::move(supplied->node);
            wrangler_version = std::move(supplied->version);
            wrangler_dir = std::move(supplied->dir);
        } else {
            wrangler_version = wrangler::probe::project_wrangler_version(dir);
        }
    }

    // A static empty environment gives the reference something lasting to bind to when the
    // snapshot has none.
    static const environment::ResolvedEnvironment kNoEnvironment{};
    const environment::ResolvedEnvironment& env = inputs.environment ? *inputs.environment : kNoEnvironment;
    // Built after the Wrangler step on purpose: the package manager is resolved and installed for
    // a particular runtime version, which that step may have raised.
    PmSupplyInputs supply_inputs{inputs.project, working, env, inputs.settings, inputs.logs, inputs.data_dir,
                                 inputs.home};
    // The false means that a package manager the plan would install only as a default is skipped
    // during a start.
    PmSupplyOutcome outcome = co_await supply_package_manager(supply_inputs, progress, *tools.installer, false);
    auto preference = std::move(outcome).preference();

    co_return ResolvedRuntime{std::move(working), std::move(wrangler_version), std::move(wrangler_dir), inputs.plan,
                              std::move(preference)};
}

} // namespace tolvex::projects::start_support
