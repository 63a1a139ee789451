#pragma once

// What the fan-out channels (broadcast, watch) share: one lock over the
// channel's state, the counts of its senders and receivers, the receivers
// parked until the state changes, and the receive loop that parks them.
//
// A channel's state derives from Subscribers and adds its own data (the ring
// of a broadcast, the value and version of a watch) under the same mutex.
// The channel is closed once its last sender is gone; every parked receiver
// is then woken to see it. Waiters here are only woken, never handed a
// value: a woken receiver looks at the state again under the lock, which is
// what keeps an aborted receive from consuming anything.
//
// Internal to src/core/runtime.

#include "core/runtime/executor.hpp"
#include "core/runtime/wait_queue.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace tolvex::rt::detail {

struct Subscribers {
    Subscribers() = default;
    Subscribers(const Subscribers&) = delete;
    Subscribers& operator=(const Subscribers&) = delete;

    // Under the lock: every sender is gone.
    bool closed() const noexcept { return senders == 0; }

    void add_sender() {
        std::lock_guard lock(mutex);
        ++senders;
    }

    // The last sender closes the channel and wakes every parked receiver.
    void drop_sender() {
        std::vector<std::shared_ptr<WaiterBase>> woken;
        {
            std::lock_guard lock(mutex);
            if (--senders == 0) {
                woken = waiters.take_all();
            }
        }
        wake(std::move(woken));
    }

    void add_receiver() {
        std::lock_guard lock(mutex);
        ++receivers;
    }

    // The last receiver wakes whoever waits for the channel to be unheard.
    void drop_receiver() {
        std::vector<std::shared_ptr<WaiterBase>> woken;
        {
            std::lock_guard lock(mutex);
            if (--receivers == 0) {
                woken = unheard.take_all();
            }
        }
        wake(std::move(woken));
    }

    std::size_t receiver_count() const {
        std::lock_guard lock(mutex);
        return receivers;
    }

    // Completes waiters taken from the queue; called after the lock is
    // released.
    static void wake(std::vector<std::shared_ptr<WaiterBase>> woken) {
        for (auto& w : woken) {
            std::static_pointer_cast<Waiter<bool>>(w)->complete(true);
        }
    }

    mutable std::mutex mutex;
    // A channel starts with one sender and one receiver.
    std::size_t senders = 1;
    std::size_t receivers = 1;
    WaitQueue waiters; // Waiter<bool>, woken to look again
    WaitQueue unheard; // Waiter<bool>, senders woken when no receiver is left
};

// Waits until `st` has no receiver left (at once when it has none). A null
// state counts as unheard. Cancel-safe.
inline Awaitable<void> wait_unheard(std::shared_ptr<Subscribers> st) {
    for (;;) {
        co_await throw_if_cancelled();
        if (!st || st->receiver_count() == 0) {
            co_return;
        }
        auto w = std::make_shared<Waiter<bool>>();
        // Named first: g++ 12 destroys a capturing lambda written inside a
        // co_await expression twice.
        auto enqueue = [st](std::shared_ptr<Waiter<bool>> w) {
            bool now = false;
            {
                std::lock_guard lock(st->mutex);
                now = st->receivers == 0;
                if (!now) {
                    st->unheard.push_back(w, st, st->mutex);
                }
            }
            if (now) {
                w->complete(true);
            }
        };
        co_await park<bool>(w, std::move(enqueue));
    }
}

// The receive loop: `take()` runs under the lock and yields the receiver's
// result, or nullopt when it must wait (it moves the receiver's position
// only when it yields); `ready()`, also under the lock, tells whether take()
// would yield now. Parks until a sender wakes the receivers. Cancel-safe: a
// cancellation before or during the wait takes nothing. Throws
// system_error(operation_aborted) when the task is aborted while waiting.
template <class R, class State, class Take, class Ready>
Awaitable<R> receive_when_ready(std::shared_ptr<State> st, Take take, Ready ready) {
    static_assert(std::is_base_of_v<Subscribers, State>);
    for (;;) {
        // Also after a wake-up: a cancelled receive must not advance.
        co_await throw_if_cancelled();
        {
            std::lock_guard lock(st->mutex);
            if (std::optional<R> got = take()) {
                co_return std::move(*got);
            }
        }
        auto w = std::make_shared<Waiter<bool>>();
        // Named first: g++ 12 destroys a capturing lambda written inside a
        // co_await expression twice.
        auto enqueue = [st, ready](std::shared_ptr<Waiter<bool>> w) {
            bool now = false;
            {
                std::lock_guard lock(st->mutex);
                now = ready();
                if (!now) {
                    st->waiters.push_back(w, st, st->mutex);
                }
            }
            if (now) {
                w->complete(true);
            }
        };
        co_await park<bool>(w, std::move(enqueue));
    }
}

} // namespace tolvex::rt::detail
