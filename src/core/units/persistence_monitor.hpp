#pragma once

// The health of the daemon's own unit, derived from the registry's durable
// writes and the free space of the data directory (applied periodically by
// the persistence health monitor).

#include "core/units/lifecycle.hpp"
#include "core/units/persistence.hpp"

#include <cstdint>
#include <optional>

namespace tolvex::units {

// Below this many free bytes (200 MiB) the daemon unit is degraded.
inline constexpr std::uint64_t kDiskSpaceLowThresholdBytes = 209'715'200;

struct DesiredHealth {
    // 0 nominal, 1 low on disk space, 2 durable writes failing.
    std::uint8_t state = 0;
    Health health;

    friend bool operator==(const DesiredHealth&, const DesiredHealth&) = default;
};

// Failing writes: Critical with PersistenceStalled{since: start of the
// streak} and no extras. Otherwise fewer than 200 MiB free: Degraded with one
// DiskSpaceLow. Otherwise, or when the free space is unknown: Nominal.
DesiredHealth desired_health(const PersistenceHealth& persistence,
                             std::optional<std::uint64_t> free_bytes);

} // namespace tolvex::units
