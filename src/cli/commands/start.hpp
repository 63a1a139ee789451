#pragma once

// `tolvex start`, `tolvex stop` and `tolvex restart`: one project, service
// or stack. A project start is followed on a second, subscribed connection
// until the unit has come up, failed for good, stopped or run out of time;
// services and stacks are driven by the daemon and their answer is the
// result.

#include "cli/commands/target.hpp"
#include "cli/unit_wait.hpp"
#include "core/base/error.hpp"
#include "core/runtime/executor.hpp"
#include "core/units/registry/outcome.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::daemon {
class DaemonClient;
} // namespace tolvex::daemon

namespace tolvex::commands::start {

// "project", "service" or "stack".
std::string_view kind_word(const target::Target& target);

// What driving a unit to running came to, as the line after its name says
// it: "started", "recovered", "is already running", "is starting" or "updated".
std::string_view drive_word(units::DriveOutcome outcome);

// "ok {verb} {name}" (green ok, bold name), or with `json` the object
// {kind, status, unit}.
void report(bool json, const target::Target& target, std::string_view status_word, std::string_view verb);

// "the daemon stopped before {name} came up": what a start whose connection
// ended (its request's, its follow's) comes to, since a daemon that ends
// ends every start it has.
AnyError daemon_stopped_before(const std::string& name);

// Follows the target's unit for at most the follow limit, with a spinner
// "{name} — {phase}" when not `json` and standard error is a terminal.
// Without a follower: Disconnected at once.
rt::Awaitable<unit_wait::StartOutcome> wait_for_start(std::optional<unit_wait::UnitFollower> follower,
                                                      target::Target target, bool json);

// Prints what became of a project start: `outcome` is none when the start
// was not followed (--no-wait, or no follow could be attached) and is
// reported like a ready one. A failure or a stop while starting ends in
// SilentExit once printed; still starting is not a failure; a follow that
// lost its connection ends in daemon_stopped_before.
rt::Awaitable<Result<void, AnyError>> report_start(::tolvex::daemon::DaemonClient& client, target::Target target,
                                                   std::optional<unit_wait::StartOutcome> outcome, std::string verb,
                                                   bool host, bool json);

struct StartArgs {
    std::string unit;
    bool host = false;
    bool no_wait = false;
};

rt::Awaitable<Result<void, AnyError>> execute_start(::tolvex::daemon::DaemonClient& client, StartArgs args,
                                                    std::filesystem::path data_dir, bool json);
rt::Awaitable<Result<void, AnyError>> execute_restart(::tolvex::daemon::DaemonClient& client, StartArgs args,
                                                      std::filesystem::path data_dir, bool json);
rt::Awaitable<Result<void, AnyError>> execute_stop(::tolvex::daemon::DaemonClient& client, std::string unit, bool yes,
                                                   bool json);

} // namespace tolvex::commands::start
