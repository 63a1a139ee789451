/*
 * Answers version look-ups and installs with an error built from the tool's name alone, without
 * running npm or touching the target directory.
 */
#include "core/projects/runtime/managed_tools.hpp"

#include <fmt/format.h>

namespace tolvex::projects {

rt::Awaitable<Result<std::string, ToolNotInstallable>> ManagedToolsUnavailable::resolve_version(
    std::string tool, std::vector<std::string>, node::NodeVersion, pm::VersionWant) {
    // Doubled braces are fmt's escape for literal ones: for yarn the debug text reads NotManaged {
    // tool: "yarn" }.
    co_return Err(ToolNotInstallable{fmt::format("Tolvex does not install {}", tool),
                                     fmt::format("NotManaged {{ tool: \"{}\" }}", tool)});
}

rt::Awaitable<Result<void, ToolInstallError>> ManagedToolsUnavailable::install(const node::InstalledNode&,
                                                                               std::map<std::string, std::string>,
                                                                               std::string tool, std::string,
                                                                               std::filesystem::path,
                                                                               ProgressReporter&) {
    // npm was never run, so npm_failed stays false, with no exit code and empty output; only the
    // display text carries the reason.
    co_return Err(ToolInstallError{fmt::format("Tolvex does not install {}", tool), false, std::nullopt, {}});
}

} // namespace tolvex::projects
