#pragma once

// The daemon's tasks around the privileged helper: one evaluation of the
// "System helper" unit at start-up (bounded by 2 s), then the readiness
// supervisor, which evaluates it every 2 s while the unit is still pending
// (at most 12 times) and every 30 s afterwards; both end on the shutdown
// broadcast.

#include "core/daemon/server/shared.hpp"
#include "core/helper_bridge/bootstrap.hpp"
#include "core/logs/types.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/awaitable_fwd.hpp"
#include "core/runtime/clock.hpp"
#include "core/units/registry/handle.hpp"

#include <chrono>
#include <memory>

namespace tolvex::daemon {

struct HelperSupervisorPace {
    std::chrono::milliseconds quick{2000};
    std::chrono::milliseconds slow{30000};
    unsigned quick_cycles = 12;
};

// Copies the helper's log into the daemon's every `interval` (the first
// fetch at once, the cursor starting now) until shutdown.
rt::Awaitable<void> run_helper_log_ingest(std::shared_ptr<const helper_bridge::HelperBridge> bridge,
                                          rt::Sender<logs::LogEntry> log_tx, ShutdownReceiver shutdown,
                                          std::chrono::milliseconds interval, units::UnitId unit,
                                          const rt::Clock& clock);

// Runs cycles until shutdown; no cycle runs after the shutdown message.
rt::Awaitable<void> run_helper_readiness_supervisor(
    std::shared_ptr<const helper_bridge::HelperBootstrapController> controller, units::RegistryHandle registry,
    ShutdownReceiver shutdown, const rt::Clock& clock, HelperSupervisorPace pace);
// The same at the default pace.
rt::Awaitable<void> run_helper_readiness_supervisor(
    std::shared_ptr<const helper_bridge::HelperBootstrapController> controller, units::RegistryHandle registry,
    ShutdownReceiver shutdown, const rt::Clock& clock);

// The start-up cycle (bounded by 2 s), then the supervisor and the log
// ingest (every 10 s), spawned; does nothing without an application object.
rt::Awaitable<void> start_helper_tasks(SharedApp app, ShutdownReceiver shutdown);

} // namespace tolvex::daemon
