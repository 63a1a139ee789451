#include "core/daemon/server/install_driver.hpp"

#include "core/base/json.hpp"
#include "core/units/failure_kind.hpp"
#include "core/runtime/broadcast.hpp"
#include "core/runtime/mutex.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/select.hpp"

#include <boost/asio/this_coro.hpp>

#include <cmath>

namespace tolvex::daemon {

namespace {

json::Value progress_params(const units::UnitProgressEvent& event) {
    json::Value params = json::Value::object();
    if (event.fraction && std::isfinite(*event.fraction)) {
        params["fraction"] = static_cast<double>(*event.fraction);
    } else {
        params["fraction"] = nullptr;
    }
    params["stage"] = event.stage;
    return params;
}

rt::Awaitable<void> relay_progress(rt::OneshotReceiver<bool> stop, rt::BroadcastReceiver<units::UnitProgressEvent> events,
                                   SharedWriter writer, ProgressMethod method, units::UnitId install,
                                   units::UnitId download) {
    for (;;) {
        auto next = co_await rt::select(stop.recv(), events.recv());
        if (next.index() == 0) {
            co_return; // stopped, or the driver is gone
        }
        auto& event = std::get<1>(next);
        if (!event) {
            if (event.error().is_closed()) {
                co_return;
            }
            continue; // lagged: the lost events are skipped
        }
        if (event->unit_id != install && event->unit_id != download) {
            continue;
        }
        RpcNotification notification = RpcNotification::make(method.name(), progress_params(*event));
        auto guard = co_await writer->mutex.lock();
        co_await write_notif(writer->half, notification);
    }
}

} // namespace

rt::Awaitable<std::optional<units::UnitFailure>> download_failure(const units::RegistryHandle& registry,
                                                                  const units::UnitFailure& failure,
                                                                  units::UnitId download) {
    const auto* down = std::get_if<units::FailureKind::DependencyDown>(&failure.kind.variant());
    if (down == nullptr || down->dependency != download) {
        co_return std::nullopt;
    }
    auto snapshot = co_await registry.snapshot();
    if (!snapshot) {
        co_return std::nullopt;
    }
    const units::Unit* unit = snapshot->get(download);
    if (unit == nullptr) {
        co_return std::nullopt;
    }
    if (const auto* failed = unit->lifecycle.get_if<units::Lifecycle::Failed>()) {
        co_return failed->failure;
    }
    // A download that failed once too often in a row is given up on, and is
    // still the reason as itself.
    if (const auto* abandoned = unit->lifecycle.get_if<units::Lifecycle::Abandoned>()) {
        co_return abandoned->last_failure;
    }
    co_return std::nullopt;
}

rt::Awaitable<units::ControllerResult> drive_install_unit(units::UnitId install_unit, units::UnitId download_unit,
                                                          units::RegistryHandle registry, SharedWriter writer,
                                                          ProgressMethod method) {
    // Subscribed before the start is asked for, so no event of this run is
    // missed.
    rt::BroadcastReceiver<units::UnitProgressEvent> events = registry.subscribe_progress();
    auto [stop_tx, stop_rx] = rt::oneshot<bool>();
    const auto executor = co_await boost::asio::this_coro::executor;
    auto relay = rt::spawn(executor, relay_progress(std::move(stop_rx), std::move(events), writer, std::move(method),
                                                    install_unit, download_unit));
    units::ControllerResult started = co_await registry.start_unit(install_unit);
    stop_tx.send(true);
    (void)co_await relay.join();
    if (!started) {
        if (auto own = co_await download_failure(registry, started.error(), download_unit)) {
            co_return Err(std::move(*own));
        }
        co_return started;
    }
    // The artifact is in place: its units rest as boot registers an
    // installed artifact's, instead of showing a finished install as
    // running. (Their controllers' stops change nothing on disk.)
    (void)co_await registry.stop_unit(install_unit);
    (void)co_await registry.stop_unit(download_unit);
    co_return started;
}

} // namespace tolvex::daemon
