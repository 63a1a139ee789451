/*
 * Asks the registry for the unit's kind first and takes the full snapshot only for a stack, whose
 * start closure then becomes the answer.
 */
#include "core/daemon/server/log_sources.hpp"

#include "core/stacks/info.hpp"
#include "core/units/registry/handle.hpp"

namespace tolvex::daemon {

rt::Awaitable<std::vector<units::UnitId>> log_sources(units::RegistryHandle registry, units::UnitId id) {
    std::vector<units::UnitId> alone{id};
    auto kinds = co_await registry.kinds_of(alone);
    if (!kinds) {
        co_return alone;
    }
    auto kind = kinds->find(id);
    // An id the registry does not know has no entry here and is treated like a plain unit.
    if (kind == kinds->end() || kind->second != units::UnitKind::Stack) {
        co_return alone;
    }
    auto snapshot = co_await registry.snapshot();
    if (!snapshot) {
        co_return alone;
    }
    auto closure = stacks::start_closure(id, *snapshot);
    if (closure.empty()) {
        co_return alone;
    }
    co_return closure;
}

} // namespace tolvex::daemon
