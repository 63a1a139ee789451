#pragma once

// The death monitor of one run of a project's dev server: it waits until
// the process leaves its running states, cleans up what the dead server
// held, and reports the run's outcome to the unit registry once:
//   - Errored (a non-zero status, a signal other than SIGTERM and SIGINT,
//     no status): Crashed, or PortInUse when the error output shows that the
//     server's port was taken;
//   - an exit with status 0 before readiness: ExitedBeforeReady;
//   - anything else (a stop the system asked for, an exit after readiness,
//     SIGTERM or SIGINT, or its process gone with its record): a stop of the
//     run.
// The clean-up touches the running table only while the table still holds
// this monitor's run: a monitor that wakes after the project was started
// again leaves the new run alone.

#include "core/base/uuid.hpp"
#include "core/process/process.hpp"
#include "core/projects/runtime/failure_mapping.hpp"
#include "core/projects/runtime/host.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/executor.hpp"
#include "core/units/failure.hpp"
#include "core/units/id.hpp"
#include "core/units/registry/handle.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::projects::death_monitor {

// What the monitors run with besides their inputs; the clock and the probe's
// pool must outlive them.
struct MonitorContext {
    rt::Executor executor;
    const rt::Clock* clock = nullptr;
    failure_mapping::PortProbe probe{};
};

// The failure of an abnormal exit: PortInUse {"dev-server"} when the stderr
// tail names a port in use (its holder probed); BinaryMissing with the
// instruction to install the project's dependencies for an exit with 127
// (the shell's "command not found") in a project without node_modules;
// else Crashed (exit code -1 when there is none, the signal when there is
// one), Retry only. Without exit information the run time is `since_spawn`.
rt::Awaitable<units::UnitFailure> build_crash_failure(units::UnitId unit, RunEnd end, rt::Duration since_spawn,
                                                      failure_mapping::PortProbe probe);

// The program a shell said it could not find in `output` ("sh: 1: vite: not
// found", "bash: vite: command not found"), the last one named; none when
// no line says so.
std::optional<std::string> program_not_found(std::string_view output);

// Records the current instant, starts the monitor and detaches it. `run`
// names the dev server's run, `unit_run` the unit registry's run its report
// is about.
void spawn(const MonitorContext& context, std::shared_ptr<ProjectHost> host, units::RegistryHandle registry,
           units::UnitId unit, RunId run, std::uint64_t unit_run, process::ProcessWatches watches);

} // namespace tolvex::projects::death_monitor
