#include "core/projects/runtime/managed_tools.hpp"

#include <fmt/format.h>

namespace tolvex::projects {

rt::Awaitable<Result<std::string, std::string>> ManagedToolsUnavailable::resolve_version(std::string tool,
                                                                                         std::vector<std::string>,
                                                                                         node::NodeVersion,
                                                                                         pm::VersionWant) {
    co_return Err(fmt::format("Tolvex does not install {}", tool));
}

rt::Awaitable<Result<void, std::string>> ManagedToolsUnavailable::install(const node::InstalledNode&,
                                                                          std::map<std::string, std::string>,
                                                                          std::string tool, std::string,
                                                                          std::filesystem::path, ProgressReporter&) {
    co_return Err(fmt::format("Tolvex does not install {}", tool));
}

} // namespace tolvex::projects
