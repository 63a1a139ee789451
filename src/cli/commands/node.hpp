#pragma once

// `tolvex node list|available|install|remove`: the Node.js runtimes the
// daemon keeps. Each subcommand is one daemon request; `install` shows the
// daemon's download progress as a bar on a terminal.

#include "cli/cli.hpp"
#include "core/base/error.hpp"
#include "core/base/json_fwd.hpp"
#include "core/runtime/executor.hpp"

#include <string>
#include <vector>

namespace tolvex::daemon {
class DaemonClient;
} // namespace tolvex::daemon

namespace tolvex::commands::node {

// At most this many releases of `available` are shown.
inline constexpr std::size_t kAvailableShown = 20;

// The `available` table for the releases the daemon answered (all of them:
// the first kAvailableShown are shown, and a dim count line follows when
// there were more). Ends with a line break.
std::string render_available(const std::vector<json::Value>& releases);

rt::Awaitable<Result<void, AnyError>> execute(::tolvex::daemon::DaemonClient& client, cli::NodeCommand command,
                                              bool json);

} // namespace tolvex::commands::node
