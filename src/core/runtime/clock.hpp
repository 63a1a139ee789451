#pragma once

// The injectable clock: every reading of the time and every timer of the
// system's loops goes through a Clock, so that tests drive retry delays,
// ticks and date changes with a FakeClock (tests/support/fake_clock.hpp)
// instead of waiting.
//
//   UTC now       utc_now()              wall-clock instant (may jump)
//   monotonic     monotonic_now()        never goes back; timers use it
//   local time    local_date(), local_utc_offset(), utc_offset_at(t)
//   timers        co_await clock.sleep_for(d) / sleep_until(deadline)
//   ticks         Interval
//
// A Clock is shared by reference between tasks and threads: every member is
// thread-safe. Whoever creates it owns it and must keep it alive while any
// task may still use it (the daemon keeps one RealClock for its whole run).
//
// Timers are suspension points: a sleep of zero or a deadline already passed
// still goes through the executor, and an abort of the sleeping task ends the
// sleep with operation_aborted.

#include "core/base/time.hpp"
#include "core/runtime/executor.hpp"

#include <chrono>
#include <cstdint>

namespace tolvex::rt {

using MonoTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
public:
    virtual ~Clock() = default;

    // The current wall-clock time.
    virtual UtcTime utc_now() const = 0;

    // The current monotonic time (only differences are meaningful).
    virtual MonoTime monotonic_now() const = 0;

    // How far local time is ahead of UTC at instant `t` (negative west of
    // Greenwich), including daylight saving time in force then.
    virtual std::chrono::seconds utc_offset_at(UtcTime t) const = 0;

    // Completes once monotonic_now() >= deadline. Resumes on the caller's
    // executor. Throws system_error(operation_aborted) when the task is
    // aborted (or the branch cancelled) while sleeping.
    virtual Awaitable<void> sleep_until(MonoTime deadline) const = 0;

    // sleep_until(monotonic_now() + d); a zero or negative d still yields to
    // the executor once.
    Awaitable<void> sleep_for(Duration d) const;

    // The local UTC offset now.
    std::chrono::seconds local_utc_offset() const { return utc_offset_at(utc_now()); }
    // The local calendar date at instant `t` / now.
    std::chrono::year_month_day local_date_at(UtcTime t) const;
    std::chrono::year_month_day local_date() const { return local_date_at(utc_now()); }
};

// The operating system's clocks: system_clock for UTC, steady_clock for the
// monotonic time and timers (boost::asio::steady_timer on the sleeping
// coroutine's executor), and the process's time zone (TZ, /etc/localtime)
// through localtime_r.
class RealClock final : public Clock {
public:
    UtcTime utc_now() const override;
    MonoTime monotonic_now() const override;
    std::chrono::seconds utc_offset_at(UtcTime t) const override;
    Awaitable<void> sleep_until(MonoTime deadline) const override;
};

// The process's one real clock, for code that is not handed a clock.
const Clock& real_clock();

// Waits `d` on the real clock.
Awaitable<void> sleep_for(Duration d);

// Periodic ticks on a clock, for loops that act every `period`.
//
// The first tick() completes at once; tick k completes at start + k*period
// where start is the time of construction (or of the last reset()). A tick
// that is late (the loop was busy) completes at once, and the following ones
// keep to the original schedule, so a late loop catches up with a burst of
// ticks rather than drifting. Not thread-safe: one task owns an Interval.
// The clock must outlive it.
class Interval {
public:
    // `period` must be positive.
    Interval(const Clock& clock, Duration period);

    // Waits for the next tick and returns its scheduled time. Throws
    // system_error(operation_aborted) when the task is aborted while waiting;
    // that tick is then still due for the next call.
    Awaitable<MonoTime> tick();

    // Starts the schedule again: the next tick is one period from now.
    void reset();

    Duration period() const { return period_; }

private:
    const Clock* clock_;
    Duration period_;
    MonoTime next_;
};

} // namespace tolvex::rt
