#pragma once

// `tolvex project ...`: registers, inspects, configures and opens projects,
// all through the daemon's project requests. The only local work is making
// a path canonical, reading a Worker's Wrangler configuration for `info`,
// and handing a URL to the desktop's opener (or a chosen browser).

#include "cli/cli.hpp"
#include "core/base/error.hpp"
#include "core/projects/registry.hpp"
#include "core/runtime/executor.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::daemon {
class DaemonClient;
} // namespace tolvex::daemon

namespace tolvex::commands::project {

// Changes the one field of `settings` that `key` names (node-version,
// subdomain, environment, auto-start, dev-command, package-manager,
// address-mode, localhost-port, serve-proxy-route) to `value`. An unknown
// key or a value the key does not accept is the error, with `settings`
// untouched.
Result<void, AnyError> apply_project_setting(projects::ProjectSettings& settings, std::string_view key,
                                             std::string_view value);

// What `project info` shows, gathered from the daemon and the project's files.
struct InfoFacts {
    projects::Project project;
    std::string tld;
    std::string framework_name;
    std::optional<std::string> url;
    // "main", or "{commit} (detached)".
    std::optional<std::string> branch;
    // A Worker's project type ("Worker", "Pages", "DurableObject") and
    // compatibility date.
    std::optional<std::pair<std::string, std::string>> worker;
    std::vector<std::string> stacks;
};

// "Project: {name}", then "  {label:<24} {value}" rows and the settings block.
std::string render_info(const InfoFacts& facts);

rt::Awaitable<Result<void, AnyError>> execute(::tolvex::daemon::DaemonClient& client, cli::ProjectCommand command,
                                              bool json);

} // namespace tolvex::commands::project
