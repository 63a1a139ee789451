#pragma once

// `tolvex share <project>` publishes a project on a public URL through the
// daemon's tunnel (the daemon starts the project when needed);
// `tolvex share <project> --stop` ends the share.

#include "core/base/error.hpp"
#include "core/base/result.hpp"
#include "core/runtime/executor.hpp"

#include <string>

namespace tolvex::daemon {
class DaemonClient;
} // namespace tolvex::daemon

namespace tolvex::commands::share {

rt::Awaitable<Result<void, AnyError>> execute(::tolvex::daemon::DaemonClient& client, std::string selector, bool stop,
                                              bool json);

} // namespace tolvex::commands::share
