// The reverse proxy's controller and unit, registered when boot found
// Caddy.

#include "core/app/stages.hpp"
#include "core/proxy/files.hpp"

namespace tolvex::app {

// Needs `stage.managers.proxy` to be set, since it is dereferenced without a test.
rt::Awaitable<Result<std::shared_ptr<const proxy::ProxyController>, AppError>> register_proxy(const ManagersUp& stage) {
    const units::RegistryHandle& registry = stage.core.registry;
    units::InfraMonitorContext runtime{stage.runtime.executor, stage.runtime.clock, stage.runtime.pool, {}};
    auto controller = std::make_shared<proxy::ProxyController>(
        *stage.managers.proxy, stage.core.helper_bridge, stage.base.settings.https_enabled,
        proxy::root_ca_cert_path(stage.base.data_dir.root()), stage.logs.log_tx, std::move(runtime),
        stage.managers.caddy);
    // The controller goes in before the unit, so its kind already has one when the unit is added.
    // If this step fails, no unit is registered.
    if (auto r = co_await registry.register_controller(units::UnitKind::InfraProxy, controller); !r) {
        co_return Err(registry_failure("register proxy controller", r.error()));
    }
    if (auto r = co_await registry.register_or_update_unit(
            proxy::ProxyController::unit_for(stage.base.data_dir.units_dir()));
        !r) {
        co_return Err(registry_failure("register proxy unit", r.error()));
    }
    // The registry was given the same shared object; the caller receives shared ownership too, but
    // through a pointer to const.
    co_return std::shared_ptr<const proxy::ProxyController>(std::move(controller));
}

} // namespace tolvex::app
