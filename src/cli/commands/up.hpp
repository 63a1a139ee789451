#pragma once

// `tolvex up` and `tolvex down`: the whole environment. `up` has the daemon
// start the infrastructure and the projects marked for auto-start, follows
// those projects until they have settled, prints the report and reminds the
// user to trust the local root certificate when HTTPS is on and it is not
// trusted yet. `down` stops everything and prints the daemon's report.

#include "cli/unit_wait.hpp"
#include "core/base/error.hpp"
#include "core/daemon/orchestration.hpp"
#include "core/runtime/executor.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvex::daemon {
class DaemonClient;
} // namespace tolvex::daemon

namespace tolvex::commands::up {

// The report as text: the infrastructure steps ("started"), then, unless the
// infrastructure failed, one line per auto-started project and one per
// auto-start project in `already_running` (id and name; `up` leaves them
// alone), each running one with its address from `addresses`, or "No
// projects configured for auto-start." when there is neither.
std::string render_report(const ::tolvex::daemon::UpReport& report,
                          const std::vector<std::pair<Uuid, std::string>>& already_running = {},
                          const std::map<Uuid, std::string>& addresses = {});

// Folds what the follow saw into the auto-start entries the daemon reported
// as started: a timeout keeps success with "still starting after {n}s", a
// stop, a failure or a follow that ended with the daemon ("the daemon
// stopped before it came up") turns it into a failure.
void apply_autostart_outcomes(::tolvex::daemon::UpReport& report, const unit_wait::Outcomes& outcomes);

// What an auto-start entry the daemon's end cut short says.
inline constexpr std::string_view kDaemonStoppedBeforeIt = "the daemon stopped before it came up";

// Marks each entry whose start the daemon's stop ended (its failure says the
// daemon is stopping) as not started, in the words of a follow that ended
// with the daemon; true when there was one.
bool apply_daemon_stop(::tolvex::daemon::UpReport& report);

rt::Awaitable<Result<void, AnyError>> execute(::tolvex::daemon::DaemonClient& client, std::filesystem::path data_dir, bool json);

} // namespace tolvex::commands::up

namespace tolvex::commands::down {

// "  stopped {project}" for each project that was running (its id when it
// has no name), or "  No projects were running." when none was and the stop
// succeeded; unless the projects were stopped, "failed stop projects --
// {error}"; then the infrastructure steps ("stopped").
std::string render_report(const ::tolvex::daemon::DownReport& report);

rt::Awaitable<Result<void, AnyError>> execute(::tolvex::daemon::DaemonClient& client, bool json);

} // namespace tolvex::commands::down
