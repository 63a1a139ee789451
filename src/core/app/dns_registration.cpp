// The DNS resolver's controller and unit, registered when boot found
// dnsmasq.

#include "core/app/stages.hpp"
#include "core/dns/controller.hpp"

namespace tolvex::app {

// Builds the DNS controller from the stage's manager, helper bridge, registry, TLD setting and
// monitor context, and registers it for InfraDns before the unit, so that the kind has its
// controller when the unit arrives. The registry and the caller are given the same shared object.
// A failure in either step ends the function with an error naming that step.
rt::Awaitable<Result<std::shared_ptr<const dns::DnsController>, AppError>> register_dns(const ManagersUp& stage) {
    const units::RegistryHandle& registry = stage.core.registry;
    units::InfraMonitorContext monitor{stage.runtime.executor, stage.runtime.clock, stage.runtime.pool, {}};
    auto controller = std::make_shared<dns::controller::DnsController>(
        stage.managers.dns, stage.core.helper_bridge, registry, stage.base.settings.tld, std::move(monitor));
    if (auto r = co_await registry.register_controller(units::UnitKind::InfraDns, controller); !r) {
        co_return Err(registry_failure("register dns controller", r.error()));
    }
    if (auto r = co_await registry.register_or_update_unit(
            dns::controller::DnsController::unit_for(stage.base.data_dir.units_dir()));
        !r) {
        co_return Err(registry_failure("register dns unit", r.error()));
    }
    co_return std::shared_ptr<const dns::DnsController>(std::move(controller));
}

} // namespace tolvex::app
