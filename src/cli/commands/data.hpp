#pragma once

// `tolvex data ...`: the local state that the Workers dev server keeps for
// a Worker project's bindings, read directly in the project's directory.
// The daemon is asked only for the registered projects; the selector picks
// one, its Wrangler configuration names the binding, and the local
// inspection operations read the binding's files.

#include "cli/cli.hpp"
#include "core/base/error.hpp"
#include "core/runtime/executor.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tolvex::daemon {
class DaemonClient;
} // namespace tolvex::daemon
namespace tolvex::projects {
struct Project;
} // namespace tolvex::projects
namespace tolvex::wrangler {
struct WranglerConfig;
} // namespace tolvex::wrangler
namespace tolvex::bindings {
struct DoInstance;
} // namespace tolvex::bindings

namespace tolvex::commands::data {

// "{} B" below 1 KiB, "{:.1} KB" below 1 MiB, else "{:.1} MB".
std::string format_size(std::uint64_t bytes);

// The project's parsed Wrangler configuration; fails for a project that is
// not a Cloudflare Worker, one without a configuration file, or a file that
// does not parse.
Result<wrangler::WranglerConfig, AnyError> require_cloudflare_config(const projects::Project& project);

// The header and rows of the Durable Object instances table: NAME (a dim
// "—" for an unnamed instance), INSTANCE ID, SIZE when some instance has a
// name; INSTANCE ID, SIZE otherwise.
std::pair<std::vector<std::string>, std::vector<std::vector<std::string>>> do_instances_table(
    std::span<const bindings::DoInstance> instances);

// Runs one subcommand over the registered `projects`.
Result<void, AnyError> run(std::span<const projects::Project> projects, const cli::DataCommand& command, bool json);

// Fetches the projects from the daemon, then runs the subcommand.
rt::Awaitable<Result<void, AnyError>> execute(::tolvex::daemon::DaemonClient& client, cli::DataCommand command,
                                              bool json);

} // namespace tolvex::commands::data
