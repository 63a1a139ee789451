/*
 * Turns a tool name and its arguments into a launch plan and replaces the current process with it.
 * `run` is the shared path: it loads the settings and the project registry, has the planner choose
 * what to start, may show a notice, then execs. Control comes back only on failure, which
 * `failure_text` puts into words. The exec, npm and npx entries hand straight over to `run`. The
 * pm entry first resolves the package manager, then either prints rows about it or translates the
 * arguments for it and calls `run`, which loads the same state again.
 */
#include "cli/commands/exec.hpp"

#include "cli/error.hpp"
#include "cli/render/exec_notice.hpp"
#include "cli/render/style.hpp"
#include "cli/sink.hpp"
#include "core/app/corporate_ca.hpp"
#include "core/app/data_dir.hpp"
#include "core/base/outside_text.hpp"
#include "core/base/terminal_text.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/frameworks/package_manager.hpp"
#include "core/node/manager.hpp"
#include "core/pm/pm.hpp"
#include "core/pm/translate.hpp"
#include "core/process/node_view.hpp"
#include "core/projects/registry.hpp"
#include "core/settings/settings.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <unistd.h>

extern char** environ; // NOLINT(readability-redundant-declaration): POSIX declares it nowhere

namespace tolvex::commands {

namespace {

namespace plan = ::tolvex::exec;

// The registry as the planner consults it: a project's settings by its
// exact directory.
class RegistryView final : public plan::ProjectRegistryView {
public:
    explicit RegistryView(const projects::ProjectRegistry& registry) : registry_(registry) {}
    // Settings are returned by value. None means that no project is registered at `dir`, which is
    // different from a registered project that leaves its settings unset.
    std::optional<projects::ProjectSettings> settings_at(const std::filesystem::path& dir) const override {
        if (const auto* project = registry_.get_by_path(dir)) {
            return project->settings;
        }
        return std::nullopt;
    }

private:
    // Held by reference, so the registry must outlive the view; the functions here that build a
    // view keep the registry alive around it.
    const projects::ProjectRegistry& registry_;
};

} // namespace

} // namespace tolvex::commands

namespace tolvex::commands::exec {

namespace plan = ::tolvex::exec;

namespace {

// Copies the process environment into a map for the planner. Each entry is split at its first `=`,
// so `A=b=c` gives the name `A` and the value `b=c`.
plan::EnvMap environment_snapshot() {
    plan::EnvMap env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto eq = text.find('=');
        // An entry with no `=`, or with nothing before it, has no name to file it under and is
        // left out.
        if (eq == std::string_view::npos || eq == 0) {
            continue;
        }
        env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    return env;
}

// Uses the overload that reports through an error code, so a working directory that was deleted
// meanwhile comes back as an ordinary error instead of an exception.
Result<std::filesystem::path, AnyError> working_directory() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) {
        return Err(AnyError(IoError::from_errno(ec.value())));
    }
    return cwd;
}

// Compares the whole name: `npx` matches, `/usr/bin/npx` and `yarn` do not. This limits the
// reinstall advice in `failure_text` to these three programs.
bool is_node_program(std::string_view program) {
    return program == "npm" || program == "npx" || program == "node";
}

} // namespace

std::optional<std::string> env_node_version() {
    const char* value = std::getenv("TOLVEX_NODE_VERSION");
    // The null test has to come first: `getenv` gives null for an unset variable, and null cannot
    // be read as text.
    if (value == nullptr || !is_valid_utf8(value)) {
        return std::nullopt;
    }
    std::string text(value);
    if (trim(text).empty()) {
        return std::nullopt;
    }
    return text;
}

// Picks the most specific text that applies. When the program was not found, a step-aside reason
// wins over the managed case, because its remedy depends on that reason. A managed plan gives the
// reinstall advice only for node, npm and npx; a missing `yarn` under a managed runtime therefore
// falls through to the error's own text, as does any failure other than not found.
std::string failure_text(std::string_view program, const std::optional<plan::StepAsideReason>& stepped_aside,
                         bool managed, bool not_found, const plan::ExecError& error) {
    if (not_found) {
        if (stepped_aside) {
            auto [headline, remedy] = render::exec_notice::passthrough_remedy(*stepped_aside, program);
            return fmt::format("Tolvex couldn't find `{}` to run, and {}\n\n       {}", terminal::field(program),
                               headline, remedy);
        }
        if (managed && is_node_program(program)) {
            return fmt::format("Tolvex's Node.js install doesn't provide `{}`.\n\n       Reinstall it:  tolvex node "
                               "install lts",
                               terminal::field(program));
        }
    }
    return terminal::within_line(error.display());
}

AnyError run(std::string program, std::vector<std::string> args, std::optional<std::string> node_version,
             const std::filesystem::path& data_dir) {
    auto layout = app::AppDataDir::create(data_dir);
    if (!layout) {
        return AnyError(std::move(layout).error());
    }
    const auto settings = settings::AppSettings::load(layout->config_path());
    const auto corporate = app::apply_corporate_ca(*layout, settings.corporate_ca_detection);
    const auto registry = projects::ProjectRegistry::load(layout->projects_path());
    auto manager = node::NodeManager::create(layout->node_runtime_dir());
    if (!manager) {
        return AnyError(std::move(manager).error());
    }
    auto cwd = working_directory();
    if (!cwd) {
        return std::move(cwd).error();
    }

    const plan::ManagerNodeView node_view(*manager);
    const RegistryView projects_view(registry);
    // `program` and `cwd` are passed without a move; `program` is read again for the notice and
    // the failure text. The arguments and the requested version are not needed afterwards, so they
    // are moved.
    plan::ExecRequest request{program, std::move(args), *cwd, std::move(node_version), env_node_version()};
    plan::ExecContext context{node_view, projects_view, settings, data_dir, environment_snapshot(),
                              plan::system_resolver, corporate.bundle};
    auto planned = plan::plan_exec(request, context);
    if (!planned) {
        return AnyError(std::move(planned).error());
    }

    // Every kind of plan carries a config, so one generic visitor covers them all. An empty
    // candidate list means there is nothing to execute: the notice is skipped, and the failure
    // below counts as not found whatever error code comes back.
    const bool found = !std::visit([](const auto& p) { return p.config.candidates.empty(); }, planned->value);
    // The notice is for a person watching. It goes to standard error, and only when that is a
    // terminal, so scripts and pipes that read the tool's output never see it.
    if (found && ::isatty(STDERR_FILENO) == 1) {
        if (auto text = render::exec_notice::exec_notice(*planned, program)) {
            (void)output::eprint(*text);
        }
    }
    // The reason and the managed flag are taken now because the plan is moved from when it is
    // executed, yet the failure text still needs both.
    std::optional<plan::StepAsideReason> stepped_aside;
    if (const auto* aside = std::get_if<plan::ExecPlan::SteppedAside>(&planned->value)) {
        stepped_aside = aside->reason;
    }
    const bool managed = planned->is_managed();

    // Replacing the process image discards whatever stdio still holds in its buffers, so pending
    // output must be written out first.
    std::fflush(stdout);
    const plan::ExecError error = plan::exec_replace(std::move(*planned).config());
    // ENOENT can come back even though a candidate was listed, for example when a script's `#!`
    // line names an interpreter that does not exist. That is reported as not found too.
    const bool not_found = !found || (error.io_source() != nullptr && error.io_source()->raw_os_error() == ENOENT);
    return ::tolvex::error::laid_out(failure_text(program, stepped_aside, managed, not_found, error));
}

// `run` yields nothing but errors, so its value is wrapped in `Err` without a test; a successful
// launch never gets back here.
Result<void, AnyError> execute(cli::ExecArgs args, const std::filesystem::path& data_dir) {
    return Err(run(std::move(args.command), std::move(args.args), std::move(args.node_version), data_dir));
}

} // namespace tolvex::commands::exec

namespace tolvex::commands::npm {
Result<void, AnyError> execute(cli::RunArgs args, const std::filesystem::path& data_dir) {
    return Err(exec::run("npm", std::move(args.args), std::move(args.node_version), data_dir));
}
} // namespace tolvex::commands::npm

namespace tolvex::commands::npx {
Result<void, AnyError> execute(cli::RunArgs args, const std::filesystem::path& data_dir) {
    return Err(exec::run("npx", std::move(args.args), std::move(args.node_version), data_dir));
}
} // namespace tolvex::commands::npx

namespace tolvex::commands::pm {

namespace {

namespace plan = ::tolvex::exec;

// A row whose value came from outside (a project's name, a line of its
// files), shown as one field.
void row(std::FILE* out, std::string_view label, const terminal::Outside& value) {
    (void)output::write(out, fmt::format("  {} {}\n", render::dim(render::pad_right(label, 20)), value));
}

// A row of the program's own words, its styles (around any text from
// outside, escaped where it was styled) as they are.
void own_row(std::FILE* out, std::string_view label, std::string_view own) {
    (void)output::write(out, fmt::format("  {} {}\n", render::dim(render::pad_right(label, 20)), own));
}

// The Node.js version `node` would run with here, as the about rows show it.
std::string node_row(const app::AppDataDir& layout, const settings::AppSettings& settings,
                     const projects::ProjectRegistry& registry, const std::filesystem::path& cwd,
                     const std::optional<std::string>& node_version) {
    // Failures turn into placeholder text instead of errors, so the remaining output of `--about`
    // does not depend on a working Node.js install.
    auto manager = node::NodeManager::create(layout.node_runtime_dir());
    if (!manager) {
        return "(unknown)";
    }
    const plan::ManagerNodeView node_view(*manager);
    const RegistryView projects_view(registry);
    plan::ExecRequest request{"node", {}, cwd, node_version, exec::env_node_version()};
    // The environment and the certificate bundle stay empty because this plan is only inspected
    // for its version and never executed.
    plan::ExecContext context{node_view, projects_view, settings, layout.root(), {}, plan::system_resolver,
                              std::nullopt};
    auto planned = plan::plan_managed(request, context);
    if (!planned) {
        return "(not installed)";
    }
    // A managed version 20.11.1 is shown as `v20.11.1`. Any other kind of plan that succeeds is
    // shown as `(system)`.
    if (const auto* managed = std::get_if<plan::ExecPlan::Managed>(&planned->value)) {
        return fmt::format("v{}.{}.{}", managed->version.major, managed->version.minor, managed->version.patch);
    }
    return "(system)";
}

} // namespace

Result<void, AnyError> execute(cli::PmArgs args, const std::filesystem::path& data_dir, std::FILE* out,
                               std::FILE* err) {
    // Matches only when `22` is the sole argument, and answers before the data directory is opened
    // or any settings are loaded. `22 x` takes the normal path.
    if (args.args.size() == 1 && args.args.front() == "22") {
        (void)output::write(out, "🤘\n");
        return {};
    }
    auto layout = app::AppDataDir::create(data_dir);
    if (!layout) {
        return Err(AnyError(std::move(layout).error()));
    }
    const auto settings = settings::AppSettings::load(layout->config_path());
    const auto registry = projects::ProjectRegistry::load(layout->projects_path());
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (ec) {
        return Err(AnyError(IoError::from_errno(ec.value())));
    }
    std::optional<std::filesystem::path> home;
    if (const char* h = std::getenv("HOME"); h != nullptr) {
        home = std::filesystem::path(h);
    }

    // An unregistered directory leaves `pm_project` empty; the package manager is then resolved
    // from the directory, the app settings and the home directory alone.
    const projects::Project* project = registry.get_by_path(cwd);
    std::optional<::tolvex::pm::PmProject> pm_project;
    if (project != nullptr) {
        pm_project = ::tolvex::pm::PmProject{project->name, project->settings};
    }
    const auto resolved = ::tolvex::pm::resolve_pm(pm_project, cwd, settings, home);
    const std::string manager(frameworks::package_manager_name(resolved.manager));

    if (args.about) {
        own_row(out, "Package manager", render::bold(manager));
        row(out, "Source", terminal::Outside(resolved.source.describe()));
        row(out, "Project", terminal::Outside(project != nullptr ? project->name : "(not a registered project)"));
        own_row(out, "Project override",
                project != nullptr && project->settings.package_manager
                    ? frameworks::package_manager_name(*project->settings.package_manager)
                    : std::string_view("(not set)"));
        const auto unhonored = ::tolvex::pm::unhonored_static(resolved);
        for (const auto* declaration : resolved.declarations.all()) {
            // Compares addresses, not contents, so the label follows which declaration this is
            // even if both files declare the same thing.
            const bool manifest =
                resolved.declarations.manifest && declaration == &*resolved.declarations.manifest;
            row(out, manifest ? "package.json " : ".yarnrc.yml ", terminal::Outside(declaration->raw));
            for (const auto& passed_over : unhonored) {
                // Matched by value. The empty label places the explanation in the value column,
                // directly below the declaration it concerns.
                if (passed_over.declaration == *declaration) {
                    own_row(out, "", render::yellow(terminal::Outside(passed_over.describe())));
                }
            }
        }
        own_row(out, "App default",
                settings.default_package_manager
                    ? frameworks::package_manager_name(*settings.default_package_manager)
                    : std::string_view("(not set)"));
        own_row(out, "Node.js", node_row(*layout, settings, registry, cwd, args.node_version));
        return {};
    }

    const auto action = ::tolvex::pm::parse_user_intent(args.args);
    const auto target = ::tolvex::pm::pm_target_declared(resolved, cwd, home);
    // Checked before the manager is announced, so a refused flag prints no `▸` line and starts
    // nothing.
    if (auto refused = ::tolvex::pm::refused_flag(action, target)) {
        return Err(AnyError::message(std::move(*refused)));
    }
    (void)output::write(err, render::dim(fmt::format("  ▸ {}", manager)) + "\n");
    // `run` flushes only standard output before the process is replaced, so the announcement has
    // to be flushed here or it could be lost when `err` is buffered.
    std::fflush(err);
    auto command = ::tolvex::pm::command_for(action, target);
    // The manager's name becomes the program to run, so Node.js selection, the notice and the
    // failure text work as they do for `tolvex exec`.
    return Err(exec::run(manager, std::move(command.argv), std::move(args.node_version), data_dir));
}

} // namespace tolvex::commands::pm
