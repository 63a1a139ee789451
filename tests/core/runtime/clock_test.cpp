#include "core/runtime/clock.hpp"

#include "support/fake_clock.hpp"
#include "support/values.hpp"
#include "test_util.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace tolvex::rt {
namespace {

using namespace std::chrono_literals;
using testing::run_to_end;
using testing::settle;

Awaitable<void> sleep_and_note(const Clock& clock, Duration d, std::vector<std::string>& log, std::string name) {
    co_await clock.sleep_for(d);
    log.push_back(name);
}

TEST(RuntimeClock, FakeTimersFireInDeadlineOrderOnlyWhenAdvanced) {
    boost::asio::io_context io;
    test::FakeClock clock;
    std::vector<std::string> log;
    std::vector<JoinHandle<void>> tasks;
    tasks.push_back(spawn(io.get_executor(), sleep_and_note(clock, 30s, log, "c")));
    tasks.push_back(spawn(io.get_executor(), sleep_and_note(clock, 10s, log, "a")));
    tasks.push_back(spawn(io.get_executor(), sleep_and_note(clock, 20s, log, "b1")));
    tasks.push_back(spawn(io.get_executor(), sleep_and_note(clock, 20s, log, "b2")));
    settle(io);
    EXPECT_EQ(clock.pending_timers(), 4u);
    EXPECT_EQ(clock.next_deadline(), clock.monotonic_now() + 10s);

    clock.advance(9s);
    settle(io);
    EXPECT_TRUE(log.empty());
    clock.advance(11s); // reaches a, b1 and b2 in one step
    settle(io);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b1", "b2"}));
    clock.advance(10s);
    settle(io);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b1", "b2", "c"}));
    EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST(RuntimeClock, AZeroSleepStillYields) {
    boost::asio::io_context io;
    test::FakeClock clock;
    std::vector<std::string> log;
    auto task = spawn(io.get_executor(), sleep_and_note(clock, 0s, log, "now"));
    io.run_one(); // the task starts and parks on the expired deadline
    EXPECT_TRUE(log.empty());
    settle(io);
    EXPECT_EQ(log, (std::vector<std::string>{"now"}));
}

TEST(RuntimeClock, FakeTimeMovesTogetherAndTheWallClockCanJump) {
    test::FakeClock clock(test::utc_of("2024-03-10T23:30:00Z"));
    auto mono = clock.monotonic_now();
    clock.advance(90min);
    EXPECT_EQ(clock.utc_now(), test::utc_of("2024-03-11T01:00:00Z"));
    EXPECT_EQ(clock.monotonic_now() - mono, 90min);

    clock.set_utc_now(test::utc_of("2030-01-01T00:00:00Z"));
    EXPECT_EQ(clock.utc_now(), test::utc_of("2030-01-01T00:00:00Z"));
    EXPECT_EQ(clock.monotonic_now() - mono, 90min);
}

TEST(RuntimeClock, LocalDateFollowsTheOffset) {
    struct Case {
        const char* utc;
        int offset_minutes;
        std::chrono::year_month_day date;
    };
    using namespace std::chrono;
    const Case cases[] = {
        {"2024-01-01T23:30:00Z", 0, 2024y / January / 1},
        {"2024-01-01T23:30:00Z", 60, 2024y / January / 2},
        {"2024-01-01T00:30:00Z", -60, 2023y / December / 31},
        {"2024-02-28T20:00:00Z", 5 * 60 + 30, 2024y / February / 29},
    };
    for (const auto& c : cases) {
        test::FakeClock clock(test::utc_of(c.utc));
        clock.set_utc_offset(minutes(c.offset_minutes));
        EXPECT_EQ(clock.local_date(), c.date) << c.utc << " " << c.offset_minutes;
        EXPECT_EQ(clock.local_utc_offset(), minutes(c.offset_minutes));
    }
}

TEST(RuntimeClock, IntervalTicksOnScheduleAndCatchesUpAfterADelay) {
    boost::asio::io_context io;
    test::FakeClock clock;
    auto start = clock.monotonic_now();
    std::vector<Duration> ticks;
    bool stall = false;
    auto task = spawn(io.get_executor(), [](const Clock& clock, std::vector<Duration>& ticks, MonoTime start,
                                             bool& stall) -> Awaitable<void> {
        Interval every(clock, 10s);
        for (;;) {
            auto due = co_await every.tick();
            ticks.push_back(due - start);
            if (ticks.size() == 2) {
                stall = true;
                co_await clock.sleep_for(25s); // busy past two ticks
            }
        }
    }(clock, ticks, start, stall));
    clock.advance(io, 10s);
    EXPECT_EQ(ticks, (std::vector<Duration>{0s, 10s}));
    clock.advance(io, 25s); // now at 35s: ticks 20 and 30 were missed
    EXPECT_EQ(ticks, (std::vector<Duration>{0s, 10s, 20s, 30s}));
    clock.advance(io, 5s);
    EXPECT_EQ(ticks, (std::vector<Duration>{0s, 10s, 20s, 30s, 40s}));
    task.abort();
    EXPECT_TRUE(run_to_end(io, task.join()).error().is_cancelled());
}

TEST(RuntimeClock, RealClockUsesTheProcessTimeZone) {
    const char* old = std::getenv("TZ");
    std::string saved = old ? old : "";
    // A POSIX rule, so no time zone database is needed.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    RealClock clock;
    EXPECT_EQ(clock.utc_offset_at(test::utc_of("2024-01-15T12:00:00Z")), std::chrono::hours(1));
    EXPECT_EQ(clock.utc_offset_at(test::utc_of("2024-07-15T12:00:00Z")), std::chrono::hours(2));
    EXPECT_EQ(clock.local_date_at(test::utc_of("2024-07-15T22:30:00Z")),
              std::chrono::year_month_day(std::chrono::year(2024) / 7 / 16));
    if (old) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(RuntimeClock, RealClockSleepsOnASteadyTimer) {
    boost::asio::io_context io;
    RealClock clock;
    auto before = clock.monotonic_now();
    run_to_end(io, clock.sleep_for(2ms));
    EXPECT_GE(clock.monotonic_now() - before, 2ms);
    auto now = clock.utc_now();
    EXPECT_LE(now - UtcTime::now(), std::chrono::seconds(0));
}

} // namespace
} // namespace tolvex::rt
