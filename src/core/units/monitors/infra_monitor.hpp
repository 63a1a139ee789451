#pragma once

// Death monitor of an infrastructure process (the DNS resolver, the reverse
// proxy).
//
// The controller that owns such a process starts one monitor per run, right
// after it spawned the process and obtained the run generation with
// begin_run (0 when that request failed). The monitor watches the process's
// state and makes exactly one report for that run, then ends:
//   - Stopped or Stopping: report_stopped_for_run;
//   - Errored: it waits for the output capture to settle (at most 300 ms),
//     asks the caller's exit-report source how the process ended and reports
//     the failure with report_failure_for_run: PortInUse when a port hint is
//     given and the standard-error text says "address already in use" (the
//     holder is probed with lsof), otherwise Crashed. The failure carries one
//     remediation, a "Retry" action for the unit.
// When the state channel closes while the process is still starting or
// running (the managed process was dropped), the monitor ends silently.
// Replies of the registry are not looked at: a stale run is ignored by the
// registry, an unavailable registry drops the report. Nothing is logged here.

#include "core/runtime/blocking.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/executor.hpp"
#include "core/runtime/watch.hpp"
#include "core/process/types.hpp"
#include "core/units/failure.hpp"
#include "core/units/id.hpp"
#include "core/process/port_probe.hpp"
#include "core/units/registry/handle.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tolvex::units {

// The port the process binds, the role named in a port-in-use failure
// ("DNS") and the protocol its holder is probed with.
struct InfraPortHint {
    std::string role;
    std::uint16_t port = 0;
    process::PortProtocol protocol = process::PortProtocol::Udp;

    friend bool operator==(const InfraPortHint&, const InfraPortHint&) = default;
};

// How the dead process ended, as its owner recorded it.
struct InfraExitReport {
    // The standard-error tail.
    std::string stderr_text;
    // The merged output tail.
    std::string output;
    std::optional<std::int32_t> exit_code;
    // The name of the terminating signal ("SIGKILL").
    std::optional<std::string> signal;

    friend bool operator==(const InfraExitReport&, const InfraExitReport&) = default;
};

// Invoked once, after the process died; none when no exit was recorded.
using InfraExitReportSource = std::function<rt::Awaitable<std::optional<InfraExitReport>>()>;

// What the monitor runs with besides its inputs. The clock and the pool must
// outlive the monitor.
struct InfraMonitorContext {
    rt::Executor executor;
    const rt::Clock* clock = nullptr;
    // Where the port-holder probe runs.
    rt::BlockingPool* pool = nullptr;
    process::LsofOptions lsof{};
};

// Spawns the monitor of one run and detaches it; returns at once. The
// failure's runtime is measured from this call.
void spawn_infra_death_monitor(const InfraMonitorContext& context, UnitId unit,
                               RegistryHandle registry, std::uint64_t run,
                               rt::WatchReceiver<process::ProcessState> state,
                               rt::WatchReceiver<bool> settled,
                               std::optional<InfraPortHint> port_hint,
                               InfraExitReportSource exit_report);

// The failure of a death: the kind chosen from the report (a missing report
// counts as an unknown exit: exit code -1, no signal, empty texts), built
// with the single "Retry" remediation for `unit`. Probes the hinted port's
// holder on `pool` when the standard-error text reports the address in use.
rt::Awaitable<UnitFailure> classify_infra_failure(UnitId unit, std::optional<InfraExitReport> report,
                                                  rt::Duration runtime,
                                                  std::optional<InfraPortHint> port_hint,
                                                  rt::BlockingPool& pool, process::LsofOptions lsof);
inline rt::Awaitable<UnitFailure> classify_infra_failure(UnitId unit, std::optional<InfraExitReport> report,
                                                         rt::Duration runtime,
                                                         std::optional<InfraPortHint> port_hint,
                                                         rt::BlockingPool& pool) {
    process::LsofOptions lsof;
    return classify_infra_failure(unit, std::move(report), runtime, std::move(port_hint), pool, std::move(lsof));
}

} // namespace tolvex::units
