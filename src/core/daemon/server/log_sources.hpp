#pragma once

// Which units' logs make up the logs of one unit: a stack's are those of
// every unit starting it drives (its start closure, the stack first); any
// other unit's are its own. When the registry cannot tell (it is gone, or
// its snapshot fails) or the closure comes out empty, the unit alone.

#include "core/runtime/executor.hpp"
#include "core/units/id.hpp"

#include <vector>

namespace tolvex::units {
class RegistryHandle;
} // namespace tolvex::units

namespace tolvex::daemon {

// Never empty; `id` first.
rt::Awaitable<std::vector<units::UnitId>> log_sources(units::RegistryHandle registry, units::UnitId id);

} // namespace tolvex::daemon
