#pragma once

// The latest value of something, observed by any number of receivers.
//
//   auto [state_tx, state_rx] = rt::watch(ProcessState::Stopped);
//   state_tx.send(ProcessState::Running);
//   while ((co_await rx.changed()).has_value()) { auto s = rx.borrow_and_update(); ... }
//
// The channel holds one value and a version that every send raises. Each
// receiver remembers the version it has seen; changed() waits until a newer
// one exists (intermediate values may be skipped: only the latest is kept)
// and fails with Closed once the sender is gone and nothing newer is left.
// Values are read by copy (borrow()/get()), under a short internal lock.
//
// There is one sender (move-only) and any number of receivers (copyable:
// a copy starts with the same seen version). Thread-safe; waiting receivers
// resume on their own executor. changed() is cancel-safe.

#include "core/base/result.hpp"
#include "core/runtime/executor.hpp"
#include "core/runtime/wait_queue.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace tolvex::rt {

// The sender is gone and nothing newer is left to see.
struct WatchRecvError {
    std::string display() const { return "channel closed"; }
    friend bool operator==(const WatchRecvError&, const WatchRecvError&) = default;
};

namespace detail {
template <class T>
struct WatchState;
} // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
public:
    WatchSender() = default; // not connected
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept;
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;
    // Receivers see the channel as closed from now on.
    ~WatchSender();

    // Stores `value` as the latest, raises the version and wakes waiting
    // receivers. The value is stored even when no receiver exists (a later
    // subscribe() sees it); returns whether any receiver existed.
    bool send(T value);

    // Changes the value in place through `modify(T&)` and announces it as a
    // new version. `modify` runs under the internal lock: it must not call
    // into this channel.
    void send_modify(const std::function<void(T&)>& modify);

    // Like send_modify, but `modify` returns whether it changed anything;
    // only then is a new version announced. Returns that result.
    bool send_if_modified(const std::function<bool(T&)>& modify);

    // A copy of the latest value.
    T borrow() const;

    // A receiver that has seen the current version.
    WatchReceiver<T> subscribe() const;

    std::size_t receiver_count() const;
    // Whether every receiver is gone.
    bool is_closed() const { return receiver_count() == 0; }

    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
public:
    WatchReceiver() = default; // not connected: changed fails at once
    WatchReceiver(const WatchReceiver& other);
    WatchReceiver& operator=(const WatchReceiver& other);
    WatchReceiver(WatchReceiver&& other) noexcept;
    WatchReceiver& operator=(WatchReceiver&& other) noexcept;
    ~WatchReceiver();

    // A copy of the latest value (does not mark it seen).
    T borrow() const;
    T get() const { return borrow(); }
    // A copy of the latest value, marked seen.
    T borrow_and_update();

    // Whether a version newer than the one seen exists. Err when the sender
    // is gone (even if something newer is there: use changed()).
    Result<bool, WatchRecvError> has_changed() const;

    // Waits until a version newer than the one seen exists and marks it
    // seen (read it with borrow()). Returns at once when one exists already.
    // Err once the sender is gone and nothing newer is left. Throws
    // system_error(operation_aborted) when the task is aborted while waiting.
    Awaitable<Result<void, WatchRecvError>> changed();

    // Marks the latest version seen.
    void mark_unchanged();
    // Marks the current value as not seen, so changed() returns at once.
    void mark_changed();

    // Whether the sender is gone.
    bool is_closed() const;

    // The version this receiver has seen (raised by every send).
    std::uint64_t seen_version() const { return seen_; }

    WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen);

private:
    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_ = 0;
};

// A watch channel holding `initial`; the receiver has seen it.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial);

} // namespace tolvex::rt
