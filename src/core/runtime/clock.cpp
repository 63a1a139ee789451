/*
 * Turns clock readings into local dates, sleeps and periodic ticks. Relative sleeps become a
 * monotonic deadline passed to the virtual sleep_until, so a substitute clock controls them too.
 * Interval keeps only its next due time and moves it forward after each completed sleep.
 */
#include "core/runtime/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cassert>
#include <ctime>

namespace tolvex::rt {

Awaitable<void> Clock::sleep_for(Duration d) const {
    co_await sleep_until(monotonic_now() + d);
}

std::chrono::year_month_day Clock::local_date_at(UtcTime t) const {
    // The offset is added before rounding down to a day: 23:30 UTC with an offset of 3600 s
    // becomes 00:30 on the next date.
    auto local = t.time_point() + utc_offset_at(t);
    return std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(local));
}

UtcTime RealClock::utc_now() const {
    return UtcTime::now();
}

MonoTime RealClock::monotonic_now() const {
    return std::chrono::steady_clock::now();
}

std::chrono::seconds RealClock::utc_offset_at(UtcTime t) const {
    std::time_t secs = static_cast<std::time_t>(t.unix_seconds());
    std::tm local{};
    if (localtime_r(&secs, &local) == nullptr) {
        // Outside what the C library can convert: UTC is the only honest answer.
        return std::chrono::seconds(0);
    }
    return std::chrono::seconds(local.tm_gmtoff);
}

Awaitable<void> RealClock::sleep_until(MonoTime deadline) const {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

const Clock& real_clock() {
    static const RealClock clock;
    return clock;
}

Awaitable<void> sleep_for(Duration d) {
    co_await real_clock().sleep_for(d);
}

Interval::Interval(const Clock& clock, Duration period)
    : clock_(&clock), period_(period), next_(clock.monotonic_now()) {
    assert(period > Duration::zero());
}

Awaitable<MonoTime> Interval::tick() {
    MonoTime due = next_;
    co_await clock_->sleep_until(due);
    // Counts from due, not from the present, and only once the sleep has returned, so an exception
    // leaves next_ unchanged.
    next_ = due + period_;
    co_return due;
}

void Interval::reset() {
    next_ = clock_->monotonic_now() + period_;
}

} // namespace tolvex::rt
