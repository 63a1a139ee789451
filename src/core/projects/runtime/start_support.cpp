/*
 * Supplies a project's Yarn or pnpm and puts failures into words for users. supply_package_manager
 * works out which manager applies, compares it with what is already available, and if the plan
 * asks for an install, resolves a concrete version before it checks for or creates the install
 * directory. Every way out is a PmSupplyOutcome, and failures are also written to the project's
 * log. An outcome with an installed tool can carry a preference, which the start takes out of it.
 */
#include "core/projects/runtime/start_support.hpp"

#include "core/artifacts/kind.hpp"
#include "core/artifacts/layout.hpp"
#include "core/environment/compose.hpp"
#include "core/toolchain/declared.hpp"
#include "core/toolchain/version.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <type_traits>
#include <utility>

namespace tolvex::projects::start_support {

// Sends without waiting and ignores the result, so a full or closed log queue cannot hold up a
// start. For manager name pnpm and project shop the line begins "[toolchain] could not install
// pnpm for shop: ".
void log_install_failure(const rt::Sender<logs::LogEntry>& log, std::string_view project_name,
                         frameworks::PackageManager manager, std::string_view message) {
    auto entry = logs::LogEntry::infra(logs::LogLevel::Warn, logs::LogStream::Stderr, logs::LogOrigin::Tolvex,
                                       fmt::format("[toolchain] could not install {} for {}: {}",
                                                   frameworks::package_manager_name(manager), project_name, message));
    auto sent = log.try_send(std::move(entry));
    (void)sent;
}

// Picks the sentence at compile time for each alternative of the reason. The last branch handles
// the runtime mismatch: tool pnpm, version 9.0.0, needs_node ">=18.12" and have_node 16.20.0 give
// "pnpm 9.0.0 needs Node >=18.12, and this project runs Node 16.20.0". A new alternative needs its
// own branch, or it falls into this one.
std::string describe_not_installable(const npm::NotInstallable& reason) {
    using R = npm::NotInstallable;
    return std::visit(
        [](const auto& r) -> std::string {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, R::NoSuchVersion>) {
                return fmt::format("no package publishes {} (looked at {})", r.want, fmt::join(r.candidates, ", "));
            } else if constexpr (std::is_same_v<T, R::NoRunnableShape>) {
                return fmt::format("{} publishes nothing Tolvex can run without an install script", r.package);
            } else if constexpr (std::is_same_v<T, R::NotManaged>) {
                return fmt::format("Tolvex does not install {}", r.tool);
            } else if constexpr (std::is_same_v<T, R::RegistryUnreachable>) {
                return "Tolvex could not reach the npm registry";
            } else {
                return fmt::format("{} {} needs Node {}, and this project runs Node {}", r.tool, r.version,
                                   r.needs_node, r.have_node);
            }
        },
        reason.value);
}

std::optional<toolchain::PreferredManaged> preference_for(const pm::ObeyReason& reason,
                                                          frameworks::PackageManager manager,
                                                          std::string_view version) {
    // A manager that was simply not installed gives no preference; every other reason names the
    // manager and the exact version to prefer.
    if (reason.kind == pm::ObeyReason::Kind::NotInstalled) {
        return std::nullopt;
    }
    return toolchain::PreferredManaged{std::string(frameworks::package_manager_name(manager)), std::string(version)};
}

// Callable only on an expiring outcome, because it moves the preference out. Skipped and Failed
// have none to give.
std::optional<toolchain::PreferredManaged> PmSupplyOutcome::preference() && {
    if (auto* already = std::get_if<AlreadyInstalled>(&value)) {
        return std::move(already->preference);
    }
    if (auto* installed = std::get_if<Installed>(&value)) {
        return std::move(installed->preference);
    }
    return std::nullopt;
}

namespace {

PmSupplyOutcome failed(const PmSupplyInputs& inputs, frameworks::PackageManager manager, std::string message) {
    // Logs before the message is moved into the outcome, so the log and the caller get the same
    // text.
    log_install_failure(inputs.logs, inputs.project.name, manager, message);
    return PmSupplyOutcome{PmSupplyOutcome::Failed{std::move(message)}};
}

} // namespace

// Takes the inputs by value, so they live in the coroutine across its awaits.
rt::Awaitable<PmSupplyOutcome> supply_package_manager(PmSupplyInputs inputs, ProgressReporter& progress,
                                                      ManagedToolInstaller& installer, bool install_default) {
    const pm::ResolvedPm resolved = pm::resolve_pm(pm::PmProject{inputs.project.name, inputs.project.settings},
                                                   inputs.project.path, inputs.settings, inputs.home);
    const frameworks::PackageManager manager = resolved.manager;
    // Only Yarn and pnpm are supplied here; for any other manager the call ends before the
    // registry is contacted.
    if (manager != frameworks::PackageManager::Yarn && manager != frameworks::PackageManager::Pnpm) {
        co_return PmSupplyOutcome{PmSupplyOutcome::Skipped{}};
    }
    const std::string name(frameworks::package_manager_name(manager));
    const toolchain::ToolContext tools(inputs.project.path, inputs.environment, inputs.node, inputs.data_dir);
    auto found = tools.resolve(name);

    std::optional<toolchain::RunningVersion> running;
    // The version is asked for only if the tool was found and some declaration names a version.
    // Otherwise there is nothing to compare it with, and `running` stays empty.
    if (found && !pm::versioned_declarations(resolved).empty()) {
        auto env = tools.child_env(*found);
        running = co_await toolchain::resolved_version(*found, inputs.project.path, name, std::move(env));
    }

    // `!found` tells the plan that the tool is missing, which an empty `running` alone would not
    // show, since that is also empty for a tool without a versioned declaration.
    const pm::PmInstallPlan plan = pm::install_plan(resolved, !found, running);
    pm::VersionWant want;
    std::optional<pm::ObeyReason> reason;
    if (const auto* declared = std::get_if<pm::PmInstallPlan::InstallDeclared>(&plan.value)) {
        want = declared->want;
        reason = declared->reason;
    } else if (std::holds_alternative<pm::PmInstallPlan::InstallDefault>(plan.value) && install_default) {
        // `reason` stays empty on this path, so a default install yields no preference later on.
        want = pm::VersionWant{pm::VersionWant::Kind::Latest, "latest"};
    } else {
        co_return PmSupplyOutcome{PmSupplyOutcome::Skipped{}};
    }

    co_await progress.report(fmt::format("Resolving {} from the npm registry...", name));
    // Comes before the check for an existing install, because `want` may be as loose as "latest"
    // and the install directory needs a concrete version.
    auto chosen = co_await installer.resolve_version(name, pm::yarn_candidates(manager, inputs.project.path),
                                                     inputs.node.version, want);
    if (!chosen) {
        co_return failed(inputs, manager, std::move(chosen).error().message);
    }
    const std::string version = *chosen;
    std::optional<toolchain::PreferredManaged> preference;
    if (reason) {
        preference = preference_for(*reason, manager, version);
    }
    // The runtime version is part of the artifact, next to tool name and version, so an install is
    // looked up for the runtime it was made for.
    const std::filesystem::path dir = artifacts::ArtifactLayout{inputs.data_dir}.install_path(
        artifacts::ArtifactKind(artifacts::Tool{name, version, artifacts::Runtime{inputs.node.version.to_string()}}));
    // The preference is returned here as well, so a start that finds the tool in place prefers it
    // just as the installing start did.
    if (installer.has_install(dir)) {
        co_return PmSupplyOutcome{PmSupplyOutcome::AlreadyInstalled{std::move(preference)}};
    }

    co_await progress.report(fmt::format("Installing {} {}...", name, version));
    auto child = environment::ChildEnv::for_node_with_active_ca(inputs.environment, inputs.node.path, std::nullopt);
    // Copied into a map because that is the form the installer interface takes.
    std::map<std::string, std::string> env(child.vars().begin(), child.vars().end());
    auto installed = co_await installer.install(inputs.node, std::move(env), name, version, dir, progress);
    if (!installed) {
        // Passes on the display text only; the npm exit code and output in the error are not
        // carried into the outcome.
        co_return failed(inputs, manager, std::move(installed).error().display);
    }
    co_return PmSupplyOutcome{PmSupplyOutcome::Installed{version, std::move(preference), manager}};
}

} // namespace tolvex::projects::start_support
