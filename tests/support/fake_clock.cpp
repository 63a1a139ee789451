/*
 * Keeps a simulated UTC time, a monotonic time and a map of sleeping coroutines in one State
 * guarded by its mutex. sleep_until() parks a coroutine in the map under its deadline; the
 * advance() overloads move time, take the waiters that became due out of the map and complete them
 * once the lock is released. The overload given an io_context also polls it between steps, so
 * woken code can queue further sleeps before time moves again.
 */
#include "support/fake_clock.hpp"

#include <boost/asio/io_context.hpp>

#include <cassert>
#include <utility>
#include <vector>

namespace tolvex::test {

namespace {
using TimerKey = std::pair<rt::MonoTime, std::uint64_t>;
using TimerWaiter = rt::detail::Waiter<bool>;

// 2024-01-01T00:00:00Z
constexpr std::int64_t kDefaultStartSeconds = 1704067200;
} // namespace

// The methods here take no lock themselves: the caller holds `mutex` for the whole read or update.
struct FakeClock::State {
    mutable std::mutex mutex;
    UtcTime utc;
    // An arbitrary fixed origin, far from zero so that subtracting
    // durations stays meaningful.
    rt::MonoTime mono = rt::MonoTime(std::chrono::hours(24 * 365));
    std::chrono::seconds offset{0};
    // Makes keys unique: two sleeps until the same deadline t get (t, 0) and (t, 1), so neither
    // replaces the other and they wake in start order.
    std::uint64_t next_seq = 0;
    // One queue per sleep, ordered by (deadline, start order). A cancelled
    // sleep leaves an empty queue behind until its deadline passes.
    std::map<TimerKey, std::unique_ptr<rt::detail::WaitQueue>> timers;

    // Takes the waiters of every timer due at `mono`, in order. Under the lock.
    std::vector<std::shared_ptr<TimerWaiter>> take_due() {
        std::vector<std::shared_ptr<TimerWaiter>> due;
        // The first key is the smallest, so the loop can stop at the first future deadline. With
        // `mono` at 5s and deadlines 3s, 5s and 8s, the first two are taken.
        while (!timers.empty() && timers.begin()->first.first <= mono) {
            if (auto w = timers.begin()->second->pop_front_as<TimerWaiter>()) {
                due.push_back(std::move(w));
            }
            timers.erase(timers.begin());
        }
        return due;
    }

    // The earliest deadline of a sleep still waiting. Under the lock.
    std::optional<rt::MonoTime> next_live_deadline() const {
        for (const auto& [key, queue] : timers) {
            if (!queue->empty()) {
                return key.first;
            }
        }
        return std::nullopt;
    }

    // UTC moves by the same distance as monotonic time, so a jump made by set_utc_now() is kept. A
    // `t` that is not later changes nothing, which keeps `mono` from running backwards.
    void move_to(rt::MonoTime t) {
        if (t > mono) {
            utc += t - mono;
            mono = t;
        }
    }
};

namespace {
// Callers release the mutex first; it is not recursive, so code set off by complete() could
// otherwise deadlock on the clock.
void fire(std::vector<std::shared_ptr<TimerWaiter>> due) {
    for (auto& w : due) {
        w->complete(true);
    }
}
} // namespace

FakeClock::FakeClock() : FakeClock(UtcTime::from_unix_nanos(kDefaultStartSeconds * 1'000'000'000)) {}

FakeClock::FakeClock(UtcTime start) : state_(std::make_shared<State>()) {
    state_->utc = start;
}

FakeClock::~FakeClock() {
    std::map<TimerKey, std::unique_ptr<rt::detail::WaitQueue>> left;
    {
        std::lock_guard lock(state_->mutex);
        left.swap(state_->timers);
    }
    // Destroying the queues abandons the sleeps still in them.
}

UtcTime FakeClock::utc_now() const {
    std::lock_guard lock(state_->mutex);
    return state_->utc;
}

rt::MonoTime FakeClock::monotonic_now() const {
    std::lock_guard lock(state_->mutex);
    return state_->mono;
}

std::chrono::seconds FakeClock::utc_offset_at(UtcTime) const {
    std::lock_guard lock(state_->mutex);
    return state_->offset;
}

rt::Awaitable<void> FakeClock::sleep_until(rt::MonoTime deadline) const {
    // The coroutine and its lambda hold State themselves, so it outlives a clock destroyed during
    // the sleep.
    auto st = state_;
    co_await rt::detail::throw_if_cancelled();
    auto w = std::make_shared<TimerWaiter>();
    // Named first: g++ 12 destroys a capturing lambda written inside a
    // co_await expression twice.
    auto enqueue = [st, deadline](std::shared_ptr<TimerWaiter> w) {
        // The comparison and the insertion share one locked section. Otherwise an advance()
        // between them could pass the deadline and leave the new timer waiting in the past.
        bool due = false;
        {
            std::lock_guard lock(st->mutex);
            if (deadline <= st->mono) {
                due = true;
            } else {
                auto& queue = st->timers[TimerKey{deadline, st->next_seq++}];
                queue = std::make_unique<rt::detail::WaitQueue>();
                queue->push_back(w, st, st->mutex);
            }
        }
        if (due) {
            w->complete(true);
        }
    };
    co_await rt::detail::park<bool>(w, std::move(enqueue));
}

void FakeClock::advance(rt::Duration d) {
    assert(d >= rt::Duration::zero());
    std::vector<std::shared_ptr<TimerWaiter>> due;
    {
        std::lock_guard lock(state_->mutex);
        state_->move_to(state_->mono + d);
        due = state_->take_due();
    }
    fire(std::move(due));
}

void FakeClock::advance(boost::asio::io_context& io, rt::Duration d) {
    assert(d >= rt::Duration::zero());
    // An io_context that ran out of work is stopped, and poll() would then return without running
    // anything until restart().
    auto poll = [&io] {
        if (io.stopped()) {
            io.restart();
        }
        io.poll();
    };
    // Fixed before the first poll, so `d` counts from the time of the call.
    rt::MonoTime target;
    {
        std::lock_guard lock(state_->mutex);
        target = state_->mono + d;
    }
    // Let whatever is ready start its sleeps before time moves.
    poll();
    // For a loop that sleeps 4s at a time and `d` of 10s from 0s, the steps are 4s and 8s; the
    // next deadline, 12s, is past the target, so time then moves to 10s. The deadline is looked up
    // afresh each round because polled code may have added or cancelled sleeps.
    for (;;) {
        std::vector<std::shared_ptr<TimerWaiter>> due;
        {
            std::lock_guard lock(state_->mutex);
            auto next = state_->next_live_deadline();
            if (!next || *next > target) {
                break;
            }
            state_->move_to(*next);
            due = state_->take_due();
        }
        fire(std::move(due));
        poll();
    }
    {
        std::lock_guard lock(state_->mutex);
        state_->move_to(target);
    }
    poll();
}

void FakeClock::set_utc_now(UtcTime t) {
    std::lock_guard lock(state_->mutex);
    state_->utc = t;
}

void FakeClock::set_utc_offset(std::chrono::seconds offset) {
    std::lock_guard lock(state_->mutex);
    state_->offset = offset;
}

std::size_t FakeClock::pending_timers() const {
    std::lock_guard lock(state_->mutex);
    std::size_t n = 0;
    for (const auto& [key, queue] : state_->timers) {
        n += queue->empty() ? 0 : 1;
    }
    return n;
}

std::optional<rt::MonoTime> FakeClock::next_deadline() const {
    std::lock_guard lock(state_->mutex);
    return state_->next_live_deadline();
}

bool FakeClock::has_deadline(rt::MonoTime deadline) const {
    std::lock_guard lock(state_->mutex);
    // Sequence numbers start at 0, so this key is the lowest possible for `deadline`, and the loop
    // covers the sleeps that share it.
    for (auto it = state_->timers.lower_bound(TimerKey{deadline, 0});
         it != state_->timers.end() && it->first.first == deadline; ++it) {
        if (!it->second->empty()) {
            return true;
        }
    }
    return false;
}

} // namespace tolvex::test
