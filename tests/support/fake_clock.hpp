#pragma once

// FakeClock: a Clock whose time moves only when a test says so.
//
//   rt::FakeClock clock;                       // UTC 2024-01-01T00:00:00Z, offset +00:00
//   spawn(io.get_executor(), loop(clock, ...));
//   clock.advance(io, 10s);                    // fires due timers in deadline order, running
//                                              // the io_context after each step
//
// UTC time and monotonic time advance together; set_utc_now() moves only the
// wall clock (a jump, as when the system time is changed). The local time
// zone is a fixed UTC offset (set_utc_offset). Timers are kept in a list
// ordered by deadline (ties in the order the sleeps started) and fire only
// from advance(): never by themselves, so a test is deterministic on a
// single-threaded io_context.
//
// Thread-safe like every Clock. Timers still pending when the clock is
// destroyed are abandoned (their coroutines are destroyed without resuming);
// normally the io_context goes first and does that itself.

#include "core/runtime/clock.hpp"
#include "core/runtime/wait_queue.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

namespace tolvex::test {

class FakeClock final : public rt::Clock {
public:
    // Starts at `start` UTC (default 2024-01-01T00:00:00Z) with offset 0.
    FakeClock();
    explicit FakeClock(UtcTime start);
    ~FakeClock() override;

    UtcTime utc_now() const override;
    rt::MonoTime monotonic_now() const override;
    std::chrono::seconds utc_offset_at(UtcTime t) const override;
    rt::Awaitable<void> sleep_until(rt::MonoTime deadline) const override;

    // Moves both clocks forward by `d` (>= 0) and completes every timer whose
    // deadline is reached, in deadline order. The woken coroutines run when
    // the io_context runs next.
    void advance(rt::Duration d);

    // Steps to each timer deadline within `d` in turn, completing the due
    // timers and running `io.poll()` after each step (so a woken loop can
    // start its next sleep before time moves on), then to the end of `d`
    // with a last poll. The deterministic way to let loops run for a while.
    void advance(boost::asio::io_context& io, rt::Duration d);

    // Sets the wall clock (monotonic time and timers are untouched).
    void set_utc_now(UtcTime t);
    // Sets the fixed local offset from UTC.
    void set_utc_offset(std::chrono::seconds offset);

    // Timers currently pending.
    std::size_t pending_timers() const;
    // The earliest pending deadline, if any.
    std::optional<rt::MonoTime> next_deadline() const;
    // Whether a pending sleep ends at exactly `deadline`.
    bool has_deadline(rt::MonoTime deadline) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace tolvex::test
