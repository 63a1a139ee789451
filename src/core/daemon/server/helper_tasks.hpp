#pragma once

// The daemon's tasks around the privileged helper: one evaluation of the
// "System helper" unit at start-up (bounded by 2 s), then the readiness
// supervisor, which evaluates it every 2 s while the unit is still pending
// (at most 12 times) and every 30 s afterwards; both end on the shutdown
// broadcast.

#include "core/daemon/server/shared.hpp"
#include "core/helper_bridge/bootstrap.hpp"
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

// Runs cycles until shutdown; no cycle runs after the shutdown message.
rt::Awaitable<void> run_helper_readiness_supervisor(
    std::shared_ptr<const helper_bridge::HelperBootstrapController> controller, units::RegistryHandle registry,
    ShutdownReceiver shutdown, const rt::Clock& clock, HelperSupervisorPace pace = {});

// The start-up cycle (bounded by 2 s), then the supervisor, spawned; does
// nothing without an application object.
rt::Awaitable<void> start_helper_tasks(SharedApp app, ShutdownReceiver shutdown);

} // namespace tolvex::daemon
