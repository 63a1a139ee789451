#include "core/units/monitors/persistence_monitor.hpp"

#include "core/runtime/select.hpp"
#include "core/units/daemon_unit.hpp"
#include "core/units/disk_space.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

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

namespace {

// "%H:%M:%S" of a UTC time.
std::string utc_clock_text(UtcTime t) {
    std::int64_t day_seconds = t.unix_seconds() % 86'400;
    if (day_seconds < 0) {
        day_seconds += 86'400;
    }
    return fmt::format("{:02}:{:02}:{:02}", day_seconds / 3600, day_seconds / 60 % 60, day_seconds % 60);
}

} // namespace

logs::LogEntry transition_entry(std::uint8_t state, const PersistenceHealth& persistence) {
    logs::LogLevel level = logs::LogLevel::Info;
    std::string message;
    switch (state) {
    case 0:
        message = "[registry/persistence] durable-write health recovered to nominal";
        break;
    case 1:
        level = logs::LogLevel::Warn;
        message = fmt::format(
            "[registry/persistence] data dir is low on free space (below {} MB) — durable writes may soon fail",
            kDiskSpaceLowThresholdBytes / (1024 * 1024));
        break;
    default: {
        level = logs::LogLevel::Error;
        std::string streak;
        if (const auto* failing = std::get_if<PersistenceHealth::Failing>(&persistence.value)) {
            streak = fmt::format("{} consecutive failure(s) since {}: {}", failing->consecutive_failures,
                                 utc_clock_text(failing->since), failing->last_error);
        }
        message = fmt::format("[registry/persistence] durable writes are FAILING — in-memory state isn't "
                              "reaching disk ({}); free disk space or check permissions on the data dir",
                              streak);
        break;
    }
    }
    return logs::LogEntry::infra(level, logs::LogStream::Stderr, logs::LogOrigin::Tolvex, std::move(message));
}

void log_transition(const LogSink& log, std::uint8_t state, const PersistenceHealth& persistence) {
    (void)log.try_send(transition_entry(state, persistence));
}

namespace {

class Monitor {
public:
    Monitor(RegistryHandle registry, rt::WatchReceiver<PersistenceHealth> health, std::filesystem::path data_dir,
            LogSink log, FreeBytesProbe free_bytes)
        : registry_(std::move(registry)),
          health_(std::move(health)),
          data_dir_(std::move(data_dir)),
          log_(std::move(log)),
          free_bytes_(std::move(free_bytes)) {}

    rt::WatchReceiver<PersistenceHealth>& health() { return health_; }
    std::uint8_t last_state() const { return last_state_; }

    // Applies the current desired health when its level changed; false when
    // the registry refused it for good.
    rt::Awaitable<bool> evaluate() {
        const PersistenceHealth current = health_.borrow();
        const std::optional<std::uint64_t> free = free_bytes_(data_dir_);
        DesiredHealth desired = desired_health(current, free);
        if (desired.state == last_state_) {
            co_return true;
        }
        log_transition(log_, desired.state, current);
        RegistryResult<> applied = co_await registry_.set_health(daemon_unit::kDaemonUnitId, desired.health);
        if (applied) {
            last_state_ = desired.state;
            co_return true;
        }
        // The daemon unit is not registered yet: try again next time.
        co_return applied.error().kind() == RegistryError::Kind::UnitNotFound;
    }

    rt::Awaitable<void> request_snapshot() {
        RegistryResult<> ignored = co_await registry_.request_snapshot();
        (void)ignored;
    }

private:
    RegistryHandle registry_;
    rt::WatchReceiver<PersistenceHealth> health_;
    std::filesystem::path data_dir_;
    LogSink log_;
    FreeBytesProbe free_bytes_;
    std::uint8_t last_state_ = 0;
};

} // namespace

rt::Awaitable<void> run_persistence_health_monitor(RegistryHandle registry,
                                                   rt::WatchReceiver<PersistenceHealth> health,
                                                   std::filesystem::path data_dir, LogSink log,
                                                   const rt::Clock& clock, FreeBytesProbe free_bytes) {
    if (!free_bytes) {
        free_bytes = disk_space::available_bytes;
    }
    Monitor monitor(std::move(registry), std::move(health), std::move(data_dir), std::move(log),
                    std::move(free_bytes));

    // The first tick is immediate.
    if (!co_await monitor.evaluate()) {
        co_return;
    }
    rt::MonoTime next_tick = clock.monotonic_now() + kPersistenceMonitorPeriod;
    for (;;) {
        rt::Awaitable<void> tick = clock.sleep_until(next_tick);
        rt::Awaitable<Result<void, rt::WatchRecvError>> changed = monitor.health().changed();
        auto woke = co_await rt::select(std::move(tick), std::move(changed));
        if (woke.index() == 0) {
            // Ticks missed while busy are skipped, not caught up.
            const rt::MonoTime now = clock.monotonic_now();
            while (next_tick <= now) {
                next_tick += kPersistenceMonitorPeriod;
            }
            if (monitor.last_state() == 2) {
                co_await monitor.request_snapshot();
            }
        } else if (!std::get<1>(woke)) {
            // The persistence writer is gone.
            co_return;
        }
        if (!co_await monitor.evaluate()) {
            co_return;
        }
    }
}

} // namespace tolvex::units
