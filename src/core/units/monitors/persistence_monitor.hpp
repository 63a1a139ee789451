#pragma once

// The health of the daemon's own unit, derived from the registry's durable
// writes and the free space of the data directory, and the task that applies
// it: every 30 seconds and on every change of the persistence writer's
// health it sets the daemon unit's health when its level changes (with one
// log line per change), and while writes fail it asks the registry for a
// fresh snapshot write at every tick so a repaired disk is noticed.

#include "core/logs/types.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/executor.hpp"
#include "core/runtime/watch.hpp"
#include "core/units/lifecycle.hpp"
#include "core/units/registry/persistence.hpp"
#include "core/units/registry/handle.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace tolvex::units {

// Below this many free bytes (200 MiB) the daemon unit is degraded.
inline constexpr std::uint64_t kDiskSpaceLowThresholdBytes = 209'715'200;

// How often the monitor looks at the free space again.
inline constexpr rt::Duration kPersistenceMonitorPeriod = std::chrono::seconds(30);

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

// The line announcing a change to `state` (Info for 0, Warn for 1, Error for
// 2, the last naming the failure streak of `persistence`).
logs::LogEntry transition_entry(std::uint8_t state, const PersistenceHealth& persistence);

// Offers transition_entry() to `log` without waiting; a full or closed
// channel drops it.
void log_transition(const LogSink& log, std::uint8_t state, const PersistenceHealth& persistence);

// Measures the free bytes of a directory's volume (nothing when unknown).
using FreeBytesProbe = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

// Runs until the health channel closes or the registry rejects a health
// update with anything but UnitNotFound (the daemon unit not registered yet,
// which is retried at the next evaluation). `free_bytes` defaults to the
// volume's real free space.
rt::Awaitable<void> run_persistence_health_monitor(RegistryHandle registry,
                                                   rt::WatchReceiver<PersistenceHealth> health,
                                                   std::filesystem::path data_dir, LogSink log,
                                                   const rt::Clock& clock,
                                                   FreeBytesProbe free_bytes);
inline rt::Awaitable<void> run_persistence_health_monitor(RegistryHandle registry,
                                                          rt::WatchReceiver<PersistenceHealth> health,
                                                          std::filesystem::path data_dir, LogSink log,
                                                          const rt::Clock& clock) {
    FreeBytesProbe free_bytes;
    return run_persistence_health_monitor(std::move(registry), std::move(health), std::move(data_dir),
                                          std::move(log), clock, std::move(free_bytes));
}

} // namespace tolvex::units
