#include "core/units/controller.hpp"

namespace tolvex::units {

rt::Awaitable<ControllerResult> UnitController::restart(UnitId id) const {
    ControllerResult stopped = co_await stop(id);
    if (!stopped) {
        co_return stopped;
    }
    co_return co_await start(id);
}

rt::Awaitable<ControllerResult> UnitController::reload(UnitId id) const {
    co_return co_await restart(id);
}

rt::Awaitable<std::vector<UnitFailure>> UnitController::dry_run_start(UnitId) const {
    co_return std::vector<UnitFailure>{};
}

const ConfigChangeValidator& UnitController::validator() const {
    return NOOP_VALIDATOR;
}

rt::Awaitable<OwnedValidatorContext> UnitController::validator_context_for(UnitId,
                                                                          const ConfigChange&) const {
    co_return OwnedValidatorContext{};
}

rt::Awaitable<PortMap> UnitController::ports_for(UnitId) const {
    co_return PortMap{};
}

} // namespace tolvex::units
