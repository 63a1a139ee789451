#include "core/units/persistence_monitor.hpp"

namespace tolvex::units {

DesiredHealth desired_health(const PersistenceHealth& persistence,
                             std::optional<std::uint64_t> free_bytes) {
    if (const auto* failing = std::get_if<PersistenceHealth::Failing>(&persistence.value)) {
        return {2, Health::critical(DegradationSignal::PersistenceStalled{failing->since})};
    }
    if (free_bytes && *free_bytes < kDiskSpaceLowThresholdBytes) {
        return {1, Health::degraded({DegradationSignal::DiskSpaceLow{*free_bytes,
                                                                     kDiskSpaceLowThresholdBytes}})};
    }
    return {0, Health::nominal()};
}

} // namespace tolvex::units
