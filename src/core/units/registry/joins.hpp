#pragma once

// What spawning a registry returns beside its handle.

#include "core/runtime/executor.hpp"
#include "core/runtime/watch.hpp"
#include "core/units/registry/persistence.hpp"

#include <optional>

namespace tolvex::units {

// The tasks behind a registry. Dropping it detaches them.
struct RegistryJoins {
    rt::JoinHandle<void> actor;
    // Absent for a registry spawned without persistence (tests).
    std::optional<rt::JoinHandle<void>> persistence;
    std::optional<rt::WatchReceiver<PersistenceHealth>> health;
};

} // namespace tolvex::units
