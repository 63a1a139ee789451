#include "core/process/run_drains.hpp"

#include "core/runtime/select.hpp"

#include <algorithm>
#include <utility>

namespace tolvex::process {

namespace {

void abort_all(const std::vector<rt::JoinHandle<void>>& pumps) {
    for (const auto& pump : pumps) {
        pump.abort();
    }
}

bool all_finished(const std::vector<rt::JoinHandle<void>>& pumps) {
    return std::all_of(pumps.begin(), pumps.end(), [](const auto& pump) { return pump.is_finished(); });
}

rt::Awaitable<void> join_all(std::vector<rt::JoinHandle<void>>& pumps) {
    for (auto& pump : pumps) {
        (void)co_await pump.join();
    }
}

} // namespace

void RunDrains::adopt(units::UnitId unit, std::vector<rt::JoinHandle<void>> pumps) {
    if (pumps.empty()) {
        return;
    }
    const rt::MonoTime now = clock_->monotonic_now();
    std::lock_guard lock(mutex_);
    if (finished_) {
        abort_all(pumps);
        return;
    }
    // Pruned here, so that the set stays as small as the drains in flight,
    // and a pipe a descendant holds is not read past the bound for long.
    std::erase_if(drains_, [&](const Drain& drain) {
        if (all_finished(drain.pumps)) {
            return true;
        }
        if (now - drain.ended_at > kBound) {
            abort_all(drain.pumps);
            return true;
        }
        return false;
    });
    drains_.push_back(Drain{unit, now, std::move(pumps)});
}

rt::Awaitable<void> RunDrains::end_unit(units::UnitId unit) {
    std::vector<rt::JoinHandle<void>> pumps;
    {
        std::lock_guard lock(mutex_);
        for (auto it = drains_.begin(); it != drains_.end();) {
            if (it->unit == unit) {
                for (auto& pump : it->pumps) {
                    pumps.push_back(std::move(pump));
                }
                it = drains_.erase(it);
            } else {
                ++it;
            }
        }
    }
    abort_all(pumps);
    co_await join_all(pumps);
}

std::vector<RunDrains::Drain> RunDrains::take_all() {
    std::lock_guard lock(mutex_);
    return std::exchange(drains_, {});
}

rt::Awaitable<void> RunDrains::finish(rt::Duration bound) {
    const rt::MonoTime deadline = clock_->monotonic_now() + bound;
    for (;;) {
        std::vector<rt::JoinHandle<void>> pumps;
        for (auto& drain : take_all()) {
            for (auto& pump : drain.pumps) {
                pumps.push_back(std::move(pump));
            }
        }
        if (pumps.empty()) {
            std::lock_guard lock(mutex_);
            if (drains_.empty()) {
                finished_ = true;
                co_return;
            }
            continue;
        }
        if (clock_->monotonic_now() < deadline) {
            (void)co_await rt::select(join_all(pumps), clock_->sleep_until(deadline));
        }
        // What is left holds a pipe past the bound: its read (or its wait
        // for room in the log channel) ends with the abort.
        abort_all(pumps);
        co_await join_all(pumps);
    }
}

std::size_t RunDrains::pending() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& drain : drains_) {
        n += static_cast<std::size_t>(
            std::count_if(drain.pumps.begin(), drain.pumps.end(), [](const auto& pump) { return !pump.is_finished(); }));
    }
    return n;
}

} // namespace tolvex::process
