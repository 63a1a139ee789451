/*
 * Exercises the monitor that turns write health and free disk space into the daemon unit's health
 * and log lines, then the disk-space helpers and the daemon unit's initial record. Most monitor
 * tests use a fixture whose write health, free space and time are faked while the registry is
 * real. Input changes reach the monitor either through the health watch, at once, or through a
 * free-space reading on a 30-second tick. One test instead runs the registry's own persistence on
 * a thread pool to cover the full path from a failed write to recovery. Time moves only through
 * the fake clock there too, but waiting for pool jobs uses real time.
 */
#include "core/units/monitors/persistence_monitor.hpp"

#include "core/runtime/blocking.hpp"
#include "core/units/daemon_unit.hpp"
#include "core/units/disk_space.hpp"
#include "core/units/registry/handle.hpp"

#include "registry_test_util.hpp"
#include "support/fake_clock.hpp"
#include "support/stderr_capture.hpp"
#include "support/tmp_dir.hpp"
#include "support/values.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tolvex::units {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using daemon_unit::kDaemonUnitId;

constexpr std::uint64_t kMiB = 1024 * 1024;
const std::string kRecovered = "[registry/persistence] durable-write health recovered to nominal";
// The monitor's wording is compared exactly. The 200 MB it mentions is 200 * 1024 * 1024 =
// 209'715'200 bytes, the limit used in disk_low.
const std::string kLow =
    "[registry/persistence] data dir is low on free space (below 200 MB) — durable writes may soon fail";

std::string failing_text(const std::string& streak) {
    return "[registry/persistence] durable writes are FAILING — in-memory state isn't reaching disk (" + streak +
           "); free disk space or check permissions on the data dir";
}

// Holds just the parts of a log entry that vary between expectations; lines() checks the stream,
// origin and project id before dropping them.
struct Line {
    logs::LogLevel level;
    std::string message;
    friend bool operator==(const Line&, const Line&) = default;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to show a Line when a
// comparison fails.
void PrintTo(const Line& l, std::ostream* os) {
    *os << static_cast<int>(l.level) << " " << l.message;
}

// A monitor over a fake health watch, a fake free-space reading and a real
// registry (with or without the daemon unit), driven by a fake clock.
struct MonitorFixture {
    // Declaration order matters from here on: the constructor's initialiser for spawned already
    // uses dir, clock and io, and members are initialised in the order declared.
    tolvex::test::TmpDir dir;
    tolvex::test::FakeClock clock{test::utc_of("2025-03-01T09:00:00Z")};
    boost::asio::io_context io;
    std::pair<RegistryHandle, RegistryJoins> spawned;
    // Refers to spawned.first, so it must stay declared after it.
    RegistryHandle& registry = spawned.first;
    rt::WatchSender<PersistenceHealth> health_tx;
    rt::Receiver<logs::LogEntry> log_rx;
    // Shared with the probe lambda, so a test that assigns *free changes what the monitor reads
    // next. An empty optional stands for a volume that cannot be measured.
    std::shared_ptr<std::optional<std::uint64_t>> free = std::make_shared<std::optional<std::uint64_t>>();
    std::vector<fs::path> probed;
    rt::JoinHandle<void> monitor;

    // Static because it runs while the fixture is still being constructed, and so cannot touch
    // members that do not exist yet.
    static RegistrySeed seed_for(const fs::path& units_dir, bool with_daemon_unit) {
        RegistrySeed seed;
        if (with_daemon_unit) {
            Unit daemon = daemon_unit::unit_for(units_dir);
            // Anything the monitor sets shows as a change from Unknown.
            daemon.health = Health::unknown();
            seed.units.emplace(kDaemonUnitId, std::move(daemon));
        }
        return seed;
    }

    // The free-space value is set before the monitor is spawned, because the final settle lets the
    // monitor make its first check. Tests therefore start after that check, with any start-up log
    // line already waiting in log_rx.
    explicit MonitorFixture(std::optional<std::uint64_t> free_bytes, bool with_daemon_unit = true)
        : spawned(RegistryHandle::spawn_with_seed(io.get_executor(), seed_for(dir.path(), with_daemon_unit), clock)) {
        *free = free_bytes;
        auto [tx, rx] = rt::watch(PersistenceHealth{});
        health_tx = std::move(tx);
        auto [sink, lines] = rt::channel<logs::LogEntry>(16);
        log_rx = std::move(lines);
        // Captures the shared pointer by value but the fixture by address, since it records each
        // path in probed. The fixture must stay in place while the monitor can still call the
        // probe.
        FreeBytesProbe probe = [free = free, this](const fs::path& p) {
            probed.push_back(p);
            return *free;
        };
        monitor = rt::spawn(io.get_executor(), run_persistence_health_monitor(registry, std::move(rx), dir.path(),
                                                                              std::move(sink), clock, probe));
        test::settle(io);
    }

    ~MonitorFixture() {
        // Dropping the sender ends the monitor, and settling lets it finish before the registry
        // shuts down. All this happens in the destructor body, while io and the other members
        // still exist. The shutdown result is not checked because one test has already shut the
        // registry down.
        health_tx = {};
        test::settle(io);
        test::drive_void(io, registry.shutdown());
        test::settle(io);
    }

    void advance(rt::Duration d) {
        clock.advance(io, d);
        test::settle(io);
    }

    // Leaves the clock alone, so whatever shows up afterwards was caused by the health change and
    // not by a tick.
    void publish(PersistenceHealth h) {
        health_tx.send(std::move(h));
        test::settle(io);
    }

    // Drains the channel, so each call returns only what was logged since the previous one. An
    // empty result therefore proves silence over that span.
    std::vector<Line> lines() {
        std::vector<Line> out;
        while (auto e = log_rx.try_recv()) {
            EXPECT_EQ(e->stream, logs::LogStream::Stderr);
            EXPECT_EQ(e->origin, logs::LogOrigin::Tolvex);
            EXPECT_FALSE(e->project_id.has_value());
            out.push_back({e->level, e->message});
        }
        return out;
    }

    // Empty means that the snapshot failed or the daemon unit is absent. That differs from
    // Health::unknown(), which in the fixture means the seeded unit has not been touched.
    std::optional<Health> daemon_health() {
        auto units = test::drive(io, registry.snapshot());
        if (!units || !*units) {
            return std::nullopt;
        }
        auto it = (*units)->find(kDaemonUnitId);
        if (it == (*units)->end()) {
            return std::nullopt;
        }
        return it->second.health;
    }
};

// The first number is the reading taken when the level changed, the second the threshold. Tests
// use the first to tell a kept reading from a refreshed one.
Health disk_low(std::uint64_t bytes) {
    return Health::degraded({DegradationSignal::DiskSpaceLow{bytes, 209'715'200}});
}

TEST(PersistenceHealthMonitor, FreeSpaceChangesTheDaemonUnitOnlyWhenItsLevelChanges) {
    // Healthy writes and room on the disk: nothing at start-up.
    MonitorFixture m(500 * kMiB);
    EXPECT_EQ(m.lines(), std::vector<Line>{});
    // Still the seeded Unknown: a healthy start is not sent to the registry, even though the unit
    // does not say nominal.
    EXPECT_EQ(m.daemon_health(), Health::unknown());
    ASSERT_FALSE(m.probed.empty());
    EXPECT_EQ(m.probed.front(), m.dir.path());

    struct Step {
        std::optional<std::uint64_t> free;
        std::vector<Line> want_lines;
        Health want_health;
    };
    // The steps build on one another. 100 MiB is 104'857'600 bytes, below the limit, so the level
    // turns low. 90 MiB is lower still but the same level, so the unit keeps the 100 MiB figure.
    // Then 209'715'200 recovers and one byte less is low again.
    const Step steps[] = {
        {100 * kMiB, {{logs::LogLevel::Warn, kLow}}, disk_low(100 * kMiB)},
        // Still low: the details are not refreshed, nothing is logged.
        {90 * kMiB, {}, disk_low(100 * kMiB)},
        // Exactly the threshold is enough.
        {209'715'200, {{logs::LogLevel::Info, kRecovered}}, Health::nominal()},
        {209'715'199, {{logs::LogLevel::Warn, kLow}}, disk_low(209'715'199)},
        // A volume that cannot be measured counts as having room.
        {std::nullopt, {{logs::LogLevel::Info, kRecovered}}, Health::nominal()},
    };
    // Each pass advances exactly 29 + 1 = 30 seconds, which keeps the loop aligned with the
    // monitor's ticks.
    for (const auto& s : steps) {
        SCOPED_TRACE(s.free ? std::to_string(*s.free) : "unknown");
        *m.free = s.free;
        // Nothing happens between ticks...
        m.advance(29s);
        EXPECT_EQ(m.lines(), std::vector<Line>{});
        // ...the next tick notices.
        m.advance(1s);
        EXPECT_EQ(m.lines(), s.want_lines);
        EXPECT_EQ(m.daemon_health(), s.want_health);
    }
}

TEST(PersistenceHealthMonitor, FailingWritesMakeTheDaemonCriticalAtOnceAndRecoveryClearsIt) {
    MonitorFixture m(100 * kMiB);
    // The first check reports low space at once, without waiting 30 seconds.
    EXPECT_EQ(m.lines(), (std::vector<Line>{{logs::LogLevel::Warn, kLow}}));
    EXPECT_EQ(m.daemon_health(), disk_low(100 * kMiB));

    // Writes fail while the disk is low: failing wins, without waiting for
    // a tick.
    const UtcTime since = test::utc_of("2025-03-01T14:03:07.250Z");
    m.publish(PersistenceHealth{PersistenceHealth::Failing{"I/O error: No space left on device", since, 3}});
    // The log line shows only the time of day in whole seconds, 14:03:07 for 14:03:07.250, while
    // the signal in the unit's health keeps the full timestamp.
    EXPECT_EQ(m.lines(),
              (std::vector<Line>{{logs::LogLevel::Error,
                                  failing_text("3 consecutive failure(s) since 14:03:07: I/O error: No space left "
                                               "on device")}}));
    // The critical state replaces the earlier one: the disk-space signal is gone although the
    // reading is still 100 MiB.
    EXPECT_EQ(m.daemon_health(), Health::critical(DegradationSignal::PersistenceStalled{since}));

    // A longer streak is the same level: nothing new.
    m.publish(PersistenceHealth{PersistenceHealth::Failing{"later error", since, 4}});
    EXPECT_EQ(m.lines(), std::vector<Line>{});

    // The writer recovers and the disk has room again.
    *m.free = 10'000 * kMiB;
    // Free space was raised before this publish because the health change triggers a fresh
    // evaluation. With 100 MiB still in place the level would fall back to low instead of nominal.
    m.publish(PersistenceHealth{});
    EXPECT_EQ(m.lines(), (std::vector<Line>{{logs::LogLevel::Info, kRecovered}}));
    EXPECT_EQ(m.daemon_health(), Health::nominal());
}

TEST(PersistenceHealthMonitor, RetriesUntilTheDaemonUnitIsRegistered) {
    MonitorFixture m(100 * kMiB, /*with_daemon_unit=*/false);
    // The warning is logged even though there is no unit to apply it to.
    EXPECT_EQ(m.lines(), (std::vector<Line>{{logs::LogLevel::Warn, kLow}}));

    // Not remembered: the next tick logs and sends again.
    m.advance(30s);
    EXPECT_EQ(m.lines(), (std::vector<Line>{{logs::LogLevel::Warn, kLow}}));

    Unit daemon = daemon_unit::unit_for(m.dir.path());
    auto registered = test::drive(m.io, m.registry.register_unit(daemon));
    ASSERT_TRUE(registered && *registered);
    // Registering does not wake the monitor, so the unit keeps its initial nominal health until
    // the next tick.
    EXPECT_EQ(m.daemon_health(), Health::nominal());

    m.advance(30s);
    EXPECT_EQ(m.lines(), (std::vector<Line>{{logs::LogLevel::Warn, kLow}}));
    EXPECT_EQ(m.daemon_health(), disk_low(100 * kMiB));

    // Applied now: later ticks are quiet.
    m.advance(30s);
    EXPECT_EQ(m.lines(), std::vector<Line>{});
    // A missing unit is a reason to retry, not to stop; compare the shut-down registry in the next
    // test.
    EXPECT_FALSE(m.monitor.is_finished());
}

TEST(PersistenceHealthMonitor, EndsWhenTheWriterIsGoneOrTheRegistryRefusesForGood) {
    {
        MonitorFixture m(500 * kMiB);
        m.health_tx = {};
        test::settle(m.io);
        EXPECT_TRUE(m.monitor.is_finished());
    }
    {
        MonitorFixture m(500 * kMiB);
        // Only the registry goes away here; the fixture still holds the health sender, so the
        // monitor is not ended by a closed watch.
        ASSERT_TRUE(test::drive_void(m.io, m.registry.shutdown()));
        test::settle(m.io);
        // Nothing to apply yet: the monitor keeps running.
        m.advance(30s);
        EXPECT_FALSE(m.monitor.is_finished());
        // A change it cannot apply ends it.
        *m.free = 1 * kMiB;
        // 1 MiB is below the limit, so the monitor now has a change to send, and the closed
        // registry makes it give up.
        m.advance(30s);
        EXPECT_TRUE(m.monitor.is_finished());
    }
}

// Runs `io` until `done` holds, letting blocking-pool jobs finish.
void run_until(boost::asio::io_context& io, const std::function<bool()>& done) {
    // Real time, not the fake clock, because pool threads do their work in real time.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        // A fatal assertion returns from this helper only, so the calling test carries on after a
        // timeout.
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "never got there";
        // An io_context that has run out of work is stopped, and polling it does nothing until it
        // is restarted. A pool job may post its result after that point.
        io.restart();
        if (io.poll_one() == 0) {
            std::this_thread::yield();
        }
    }
}

TEST(PersistenceHealthMonitor, WhileWritesFailEveryTickAsksForASnapshotSoARepairedDiskIsNoticed) {
    tolvex::test::TmpDir dir;
    tolvex::test::StderrCapture capture;
    tolvex::test::FakeClock clock{test::utc_of("2025-03-01T09:00:00Z")};
    boost::asio::io_context io;
    rt::BlockingPool pool{1};
    const fs::path units_dir = dir.path() / "units";
    // A non-empty directory where the snapshot file belongs: writes fail.
    const fs::path blocker = units_dir / "registry.json" / "in-the-way";
    fs::create_directories(blocker);

    RegistrySeed seed;
    seed.units.emplace(kDaemonUnitId, daemon_unit::unit_for(units_dir));
    auto [registry, joins] = RegistryHandle::spawn_with_seed(io.get_executor(), std::move(seed), clock,
                                                             RegistryPersistence{&pool, units_dir});
    ASSERT_TRUE(joins.health.has_value());
    auto [sink, log_rx] = rt::channel<logs::LogEntry>(16);
    // Constant ample room, so any change of level comes from the writes alone.
    FreeBytesProbe plenty = [](const fs::path&) -> std::optional<std::uint64_t> { return 10'000 * kMiB; };
    // The watch comes from the registry's own writer this time, so real write results drive the
    // monitor.
    auto monitor = rt::spawn(io.get_executor(), run_persistence_health_monitor(registry, *joins.health, units_dir,
                                                                               std::move(sink), clock, plenty));
    test::settle(io);

    // A failed snapshot reads as unknown, which matches neither awaited state, so run_until simply
    // keeps polling.
    auto daemon_health = [&]() -> Health {
        auto units = test::drive(io, registry.snapshot());
        return units && *units ? (*units)->at(kDaemonUnitId).health : Health::unknown();
    };

    auto requested = test::drive(io, registry.request_snapshot());
    ASSERT_TRUE(requested);
    run_until(io, [&] { return daemon_health().has_signal(SignalKind::PersistenceStalled); });
    // The start of the failure is the fake clock's starting time, since nothing has advanced it
    // yet.
    EXPECT_EQ(daemon_health(), Health::critical(DegradationSignal::PersistenceStalled{test::utc_of("2025-03-01T09:00:00Z")}));
    auto failing_line = log_rx.try_recv();
    ASSERT_TRUE(failing_line);
    EXPECT_EQ(failing_line->level, logs::LogLevel::Error);

    // Let every write queued so far fail too, then repair the disk: nothing
    // else writes, so only the monitor's snapshot request at the next tick
    // lets the writer succeed again.
    bool flushed = false;
    // The handle and flag are parameters, not captures, so they belong to the coroutine frame and
    // do not depend on the lambda object. The flag is a reference, so flushed must outlive the
    // task.
    auto flush = [](RegistryHandle r, bool& done) -> rt::Awaitable<void> {
        (void)co_await r.flush_persistence();
        done = true;
    };
    auto flushing = rt::spawn(io.get_executor(), flush(registry, flushed));
    run_until(io, [&] { return flushed; });
    fs::remove_all(units_dir / "registry.json");
    // One second short of the tick: the path is clear, but no snapshot has been asked for and no
    // file appears.
    clock.advance(io, 29s);
    EXPECT_FALSE(fs::exists(units_dir / "registry.json"));
    clock.advance(io, 1s);
    run_until(io, [&] { return daemon_health() == Health::nominal(); });
    auto recovered = log_rx.try_recv();
    ASSERT_TRUE(recovered);
    EXPECT_EQ(recovered->message, kRecovered);
    // The path held a directory before, so a regular file here shows that a snapshot was really
    // written.
    EXPECT_TRUE(fs::is_regular_file(units_dir / "registry.json"));

    ASSERT_TRUE(test::drive_void(io, registry.shutdown()));
    run_until(io, [&] { return monitor.is_finished(); });
    // Waits for the worker thread before the locals its jobs may use are destroyed.
    pool.join();
}

TEST(DiskSpace, AvailableBytesOfAVolume) {
    tolvex::test::TmpDir dir;
    const auto free = disk_space::available_bytes(dir.path());
    ASSERT_TRUE(free.has_value());
    EXPECT_GT(*free, 0u);
    // Paths that cannot be examined give nothing.
    EXPECT_EQ(disk_space::available_bytes(dir.path() / "missing"), std::nullopt);
    // The explicit length 3 keeps the embedded null character; without it the string would end
    // after "a" and name an ordinary missing path.
    EXPECT_EQ(disk_space::available_bytes(fs::path(std::string("a\0b", 3))), std::nullopt);
}

TEST(DiskSpace, HeadroomFindingOnlyWhenShort) {
    tolvex::test::TmpDir dir;
    const auto free = disk_space::available_bytes(dir.path());
    ASSERT_TRUE(free.has_value());
    EXPECT_EQ(disk_space::probe_data_dir_headroom(dir.path(), 0), std::nullopt);
    // A volume that cannot be measured gives no finding, however much is asked for, in line with
    // the monitor counting it as having room.
    EXPECT_EQ(disk_space::probe_data_dir_headroom(dir.path() / "missing", UINT64_MAX), std::nullopt);

    // No volume has this much free, so the finding appears whatever machine runs the test.
    const auto finding = disk_space::probe_data_dir_headroom(dir.path(), UINT64_MAX);
    ASSERT_TRUE(finding.has_value());
    const auto* short_of = finding->kind.get_if<FailureKind::InsufficientDiskSpace>();
    ASSERT_NE(short_of, nullptr);
    EXPECT_EQ(short_of->required_bytes, UINT64_MAX);
    // The volume is in use by others too: only a rough match is possible.
    EXPECT_GT(short_of->available_bytes, 0u);
    EXPECT_EQ(finding->user_message, UnitFailure(finding->kind).user_message);
    EXPECT_TRUE(finding->remediations.empty());
}

TEST(DiskSpace, FindingTexts) {
    // The required size comes first, then the available one. The extra 5 bytes show that the text
    // gives whole units: 300 MiB + 5 is printed as 300 MB.
    const UnitFailure short_for_logs(FailureKind::InsufficientDiskSpace{500 * kMiB, 300 * kMiB + 5});
    EXPECT_EQ(disk_space::log_retention_override(short_for_logs).user_message,
              "Log retention needs 500 MB free; only 300 MB available.");

    // The 620 MiB required is 120 for the artifact plus 500 for logs, and the message names the
    // two parts separately.
    const UnitFailure short_for_install(FailureKind::InsufficientDiskSpace{620 * kMiB, 550 * kMiB});
    EXPECT_EQ(disk_space::install_disk_space_override(short_for_install, "node-v22", 120 * kMiB, 500 * kMiB)
                  .user_message,
              "Installing node-v22 needs 120 MB plus 500 MB for log retention; only 550 MB available.");
    // An artifact of unknown size: the log-retention wording.
    EXPECT_EQ(disk_space::install_disk_space_override(short_for_logs, "the artifact", 0, 500 * kMiB).user_message,
              "Log retention needs 500 MB free; only 300 MB available.");

    // Other failures pass through unchanged.
    const UnitFailure other(FailureKind::Other{"boom"});
    // Whole failures are compared, so a kind other than a disk shortage keeps all its fields, not
    // just its message.
    EXPECT_EQ(disk_space::log_retention_override(other), other);
    EXPECT_EQ(disk_space::install_disk_space_override(other, "x", 1, 1), other);
}

TEST(DaemonUnit, UnitFor) {
    // Taken before the call because unit_for receives no clock; the unit's start time can then
    // only be checked against this lower bound.
    const UtcTime before = UtcTime::now();
    const Unit u = daemon_unit::unit_for("/data/units");
    EXPECT_EQ(u.id.to_string(), "00000000-0000-0000-0000-000000000005");
    EXPECT_EQ(u.kind, UnitKind::Daemon);
    EXPECT_EQ(u.display_name, "Tolvex daemon");
    EXPECT_EQ(u.scope, Scope::global());
    EXPECT_EQ(u.parent, std::nullopt);
    EXPECT_TRUE(u.depends_on.empty());
    const auto* active = u.lifecycle.get_if<Lifecycle::Active>();
    ASSERT_NE(active, nullptr);
    EXPECT_EQ(active->phase, Phase::Ready);
    EXPECT_GE(active->since, before);
    EXPECT_EQ(active->restarts, 0u);
    EXPECT_EQ(u.health, Health::nominal());
    EXPECT_EQ(u.last_failure, std::nullopt);
    // The data directory is the given units directory joined with the unit's fixed id.
    EXPECT_EQ(u.data_dir, fs::path("/data/units/00000000-0000-0000-0000-000000000005"));
}

} // namespace
} // namespace tolvex::units
