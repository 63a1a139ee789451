#include "core/daemon/server/helper_tasks.hpp"

#include "core/app/app.hpp"
#include "core/app/parts.hpp"
#include "core/daemon/server/server.hpp"
#include "core/helper_bridge/log_ingest.hpp"
#include "core/runtime/select.hpp"

#include <unistd.h>

namespace tolvex::daemon {

rt::Awaitable<void> run_helper_readiness_supervisor(
    std::shared_ptr<const helper_bridge::HelperBootstrapController> controller, units::RegistryHandle registry,
    ShutdownReceiver shutdown, const rt::Clock& clock, HelperSupervisorPace pace) {
    unsigned quick_left = pace.quick_cycles;
    bool quick_over = false;
    for (;;) {
        const auto delay = quick_left > 0 && !quick_over ? pace.quick : pace.slow;
        auto woke = co_await rt::select(clock.sleep_for(delay), shutdown.recv());
        if (woke.index() == 1) {
            co_return;
        }
        co_await helper_bridge::reflect_helper_status(controller, registry);
        if (!quick_over && quick_left > 0) {
            --quick_left;
            auto snapshot = co_await registry.snapshot();
            if (snapshot) {
                if (auto found = snapshot->find(helper_bridge::kHelperBootstrapUnitId); found != snapshot->end()) {
                    quick_over = !found->second.lifecycle.is<units::Lifecycle::Pending>();
                }
            }
        }
    }
}

rt::Awaitable<void> run_helper_log_ingest(std::shared_ptr<const helper_bridge::HelperBridge> bridge,
                                          rt::Sender<logs::LogEntry> log_tx, ShutdownReceiver shutdown,
                                          std::chrono::milliseconds interval, units::UnitId unit,
                                          const rt::Clock& clock) {
    UtcTime cursor = clock.utc_now();
    rt::MonoTime next = clock.monotonic_now();
    for (;;) {
        auto woke = co_await rt::select(clock.sleep_until(next), shutdown.recv());
        if (woke.index() == 1) {
            co_return;
        }
        // Ticks missed during a slow fetch fire one after another.
        next += interval;
        cursor = co_await helper_bridge::ingest_once(*bridge, log_tx, unit, cursor, static_cast<std::uint32_t>(::geteuid()));
    }
}

rt::Awaitable<void> start_helper_tasks(SharedApp app, ShutdownReceiver shutdown) {
    if (!app.object || !app.mutex) {
        co_return;
    }
    std::shared_ptr<const helper_bridge::HelperBootstrapController> controller;
    std::shared_ptr<const helper_bridge::HelperBridge> bridge;
    std::optional<rt::Sender<logs::LogEntry>> log_tx;
    std::optional<units::RegistryHandle> registry;
    {
        auto guard = co_await app.mutex->lock();
        controller = app.object->helper_bootstrap();
        bridge = app.object->helper_bridge();
        log_tx = app.object->parts().log_tx;
        registry.emplace(app.object->registry());
    }
    if (!controller) {
        co_return;
    }
    const rt::Clock& clock = rt::real_clock();
    // A helper that does not answer must not hold up the daemon's start.
    (void)co_await rt::select(helper_bridge::reflect_helper_status(controller, *registry),
                              clock.sleep_for(std::chrono::seconds(2)));
    auto ex = co_await boost::asio::this_coro::executor;
    if (bridge && log_tx) {
        rt::spawn(executor_without_strands(ex),
                  run_helper_log_ingest(bridge, *log_tx, shutdown.resubscribe(), std::chrono::seconds(10),
                                        helper_bridge::kHelperBootstrapUnitId, clock));
    }
    rt::spawn(executor_without_strands(ex),
              run_helper_readiness_supervisor(controller, *registry, std::move(shutdown), clock));
}

} // namespace tolvex::daemon
