#include "core/daemon/server/helper_tasks.hpp"

#include "core/app/app.hpp"
#include "core/daemon/server/server.hpp"
#include "core/runtime/select.hpp"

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

rt::Awaitable<void> start_helper_tasks(SharedApp app, ShutdownReceiver shutdown) {
    if (!app.object || !app.mutex) {
        co_return;
    }
    std::shared_ptr<const helper_bridge::HelperBootstrapController> controller;
    std::optional<units::RegistryHandle> registry;
    {
        auto guard = co_await app.mutex->lock();
        controller = app.object->helper_bootstrap();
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
    rt::spawn(executor_without_strands(ex), run_helper_readiness_supervisor(controller, *registry, std::move(shutdown), clock));
}

} // namespace tolvex::daemon
