/*
 * Gathers what one project start needs from the application object into a single StartInputs
 * value. It looks up the project, turns away one that cannot be started, then builds the
 * dev-command plan and lists the installed runtimes. The first failed step returns its error, so a
 * caller gets either a complete snapshot or none.
 */
#include "core/projects/runtime/start_inputs.hpp"

#include "core/app/data_dir.hpp"
#include "core/app/parts.hpp"
#include "core/app/project_toolchain.hpp"
#include "core/base/utf8.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

namespace tolvex::projects::start_support {

Result<StartInputs, app::AppError> start_inputs(const app::Tolvex& tolvex, const Uuid& project_id) {
    const Project* project = TRY(app::registered_project(tolvex, project_id));
    // Checked before anything runs in it: a program started there would
    // only fail to enter it, and the user would read that program's name.
    std::error_code ec;
    // The error_code overload does not throw: a path whose status cannot be read counts as missing
    // and gets the same message. As this check precedes the running check, a running project whose
    // directory has vanished gets this error.
    if (!std::filesystem::is_directory(project->path, ec)) {
        return Err(app::AppError::other(fmt::format(
            "The directory of {} is gone: {}. Restore it, or remove the project: tolvex project remove {}",
            project->name, lossy_path(project->path), project->name)));
    }
    if (tolvex.parts().running.contains(project_id)) {
        return Err(app::AppError::project_already_running(project_id));
    }
    const frameworks::Framework* framework = app::project_framework(tolvex, *project);
    if (framework == nullptr) {
        return Err(app::AppError::unsupported_framework(project->framework_id));
    }
    std::optional<std::filesystem::path> home = app::login_home(tolvex);
    // The home directory is still needed here, so it may only be moved into the result afterwards.
    frameworks::DevCommandPlan plan = frameworks::DevCommandPlan::for_project(project->path, project->settings,
                                                                              project->name, tolvex.settings(), home);
    std::vector<node::InstalledNode> installed = TRY(app::installed_runtimes(tolvex));
    // The project is copied, not pointed to, because the snapshot is used after the application
    // object's lock has been released.
    return StartInputs{
        .project = *project,
        .framework_tool = framework->vendored_tool(),
        .plan = std::move(plan),
        .node_manager = tolvex.node_manager(),
        .settings = tolvex.settings(),
        .installed_nodes = std::move(installed),
        .logs = tolvex.log_sender(),
        .environment = tolvex.environment()->resolved(),
        .data_dir = tolvex.data_dir().root(),
        .home = std::move(home),
    };
}

} // namespace tolvex::projects::start_support
