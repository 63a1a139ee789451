#pragma once

// The readiness of one run of a project's dev server: the wait on its
// readiness and process-state watches (no deadline of its own: the managed
// process's readiness watcher publishes the time-out), the task that
// reports the outcome of a run to the unit registry, and the two failures
// of a dev server that did not come up.

#include "core/base/uuid.hpp"
#include "core/process/types.hpp"
#include "core/projects/runtime/host.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/executor.hpp"
#include "core/runtime/watch.hpp"
#include "core/units/failure.hpp"
#include "core/units/id.hpp"
#include "core/units/registry/handle.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tolvex::projects::readiness_monitor {

struct ReadinessOutcome {
    enum class Kind : std::uint8_t { Ready, TimedOut, ProcessStopped, ProcessErrored, WatchClosed };
    Kind kind = Kind::WatchClosed;
    // TimedOut only.
    std::optional<std::string> last_response;
    rt::Duration elapsed{};
};

// Waits until readiness is decided or the process has left its running
// states; a closed watch ends the wait too.
rt::Awaitable<ReadinessOutcome> await_project_readiness(rt::WatchReceiver<process::ReadinessState> readiness,
                                                        rt::WatchReceiver<process::ProcessState> state);

// ReadinessTimeout of "the dev server health check", with Retry.
units::UnitFailure readiness_timeout_failure(const units::UnitId& unit, rt::Duration elapsed,
                                             std::optional<std::string> last_response, std::string output_tail);

// ExitedBeforeReady, with remediations chosen by where the dev command came
// from and, when it is known, the command in the diagnostic.
units::UnitFailure exited_before_ready_failure(const units::UnitId& unit, const std::optional<std::string>& project_name,
                                               std::optional<std::int32_t> exit_code, std::optional<std::string> signal,
                                               std::string output_tail, const std::optional<DevCommand>& dev_command);

// Starts the monitor of one run and detaches it: a ready run is reported
// started; a timed-out one is stopped (only while it is still the project's
// run) and reported failed; an exit is left to the death monitor. `run`
// names the dev server's run, `unit_run` the unit registry's run its
// reports are about.
void spawn(const rt::Executor& executor, std::shared_ptr<ProjectHost> host, units::RegistryHandle registry,
           units::UnitId unit, RunId run, std::uint64_t unit_run,
           rt::WatchReceiver<process::ReadinessState> readiness, rt::WatchReceiver<process::ProcessState> state);

} // namespace tolvex::projects::readiness_monitor
