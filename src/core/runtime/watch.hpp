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
#include "core/runtime/subscribers.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

    // Waits until every receiver is gone (returns at once when none is
    // left), so that a producer can end with its last listener instead of
    // looking now and then. A receiver made by subscribe() afterwards is not
    // waited for. Cancel-safe; throws system_error(operation_aborted) when
    // the task is aborted while waiting.
    Awaitable<void> closed() const;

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

// ---- implementation ----

namespace detail {

// The one sender is the channel's only sender: once it is gone the
// channel is closed.
template <class T>
struct WatchState : Subscribers {
    explicit WatchState(T initial) : value(std::move(initial)) {}

    T value;
    std::uint64_t version = 0;
};

template <class T>
void drop_watch_sender(std::shared_ptr<WatchState<T>>& st) {
    if (st) {
        st->drop_sender();
    }
    st.reset();
}

template <class T>
void drop_watch_receiver(std::shared_ptr<WatchState<T>>& st) {
    if (st) {
        st->drop_receiver();
    }
    st.reset();
}

} // namespace detail

template <class T>
WatchSender<T>& WatchSender<T>::operator=(WatchSender&& other) noexcept {
    if (this != &other) {
        detail::drop_watch_sender(state_);
        state_ = std::move(other.state_);
    }
    return *this;
}

template <class T>
WatchSender<T>::~WatchSender() {
    detail::drop_watch_sender(state_);
}

template <class T>
bool WatchSender<T>::send(T value) {
    if (!state_) {
        return false;
    }
    std::vector<std::shared_ptr<detail::WaiterBase>> woken;
    bool any = false;
    {
        std::lock_guard lock(state_->mutex);
        // The old value leaves through `value`, destroyed after the lock.
        std::swap(state_->value, value);
        ++state_->version;
        any = state_->receivers > 0;
        woken = state_->waiters.take_all();
    }
    detail::Subscribers::wake(std::move(woken));
    return any;
}

template <class T>
void WatchSender<T>::send_modify(const std::function<void(T&)>& modify) {
    send_if_modified([&modify](T& v) {
        modify(v);
        return true;
    });
}

template <class T>
bool WatchSender<T>::send_if_modified(const std::function<bool(T&)>& modify) {
    if (!state_) {
        return false;
    }
    std::vector<std::shared_ptr<detail::WaiterBase>> woken;
    bool modified = false;
    {
        std::lock_guard lock(state_->mutex);
        modified = modify(state_->value);
        if (modified) {
            ++state_->version;
            woken = state_->waiters.take_all();
        }
    }
    detail::Subscribers::wake(std::move(woken));
    return modified;
}

template <class T>
T WatchSender<T>::borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
}

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
    if (!state_) {
        return {};
    }
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return WatchReceiver<T>(state_, state_->version);
}

template <class T>
Awaitable<void> WatchSender<T>::closed() const {
    // The state is taken now, by value: the sender may move or go while the
    // wait is pending.
    return detail::wait_unheard(std::shared_ptr<detail::Subscribers>(state_));
}

template <class T>
std::size_t WatchSender<T>::receiver_count() const {
    return state_ ? state_->receiver_count() : 0;
}

template <class T>
WatchReceiver<T>::WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
    : state_(std::move(state)), seen_(seen) {}

template <class T>
WatchReceiver<T>::WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) {
    if (state_) {
        state_->add_receiver();
    }
}

template <class T>
WatchReceiver<T>& WatchReceiver<T>::operator=(const WatchReceiver& other) {
    if (this != &other) {
        WatchReceiver copy(other);
        *this = std::move(copy);
    }
    return *this;
}

template <class T>
WatchReceiver<T>::WatchReceiver(WatchReceiver&& other) noexcept
    : state_(std::move(other.state_)), seen_(other.seen_) {}

template <class T>
WatchReceiver<T>& WatchReceiver<T>::operator=(WatchReceiver&& other) noexcept {
    if (this != &other) {
        detail::drop_watch_receiver(state_);
        state_ = std::move(other.state_);
        seen_ = other.seen_;
    }
    return *this;
}

template <class T>
WatchReceiver<T>::~WatchReceiver() {
    detail::drop_watch_receiver(state_);
}

template <class T>
T WatchReceiver<T>::borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
}

template <class T>
T WatchReceiver<T>::borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
}

template <class T>
Result<bool, WatchRecvError> WatchReceiver<T>::has_changed() const {
    if (!state_) {
        return tl::unexpected(WatchRecvError{});
    }
    std::lock_guard lock(state_->mutex);
    if (state_->closed()) {
        return tl::unexpected(WatchRecvError{});
    }
    return state_->version != seen_;
}

template <class T>
Awaitable<Result<void, WatchRecvError>> WatchReceiver<T>::changed() {
    using R = Result<void, WatchRecvError>;
    auto st = state_;
    if (!st) {
        co_return tl::unexpected(WatchRecvError{});
    }
    auto take = [this, st = st.get()]() -> std::optional<R> {
        if (st->version != seen_) {
            seen_ = st->version;
            return R{};
        }
        if (st->closed()) {
            return R(tl::unexpected(WatchRecvError{}));
        }
        return std::nullopt;
    };
    auto ready = [this, st = st.get()] { return st->version != seen_ || st->closed(); };
    co_return co_await detail::receive_when_ready<R>(st, take, ready);
}

template <class T>
void WatchReceiver<T>::mark_unchanged() {
    if (state_) {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
    }
}

template <class T>
void WatchReceiver<T>::mark_changed() {
    if (state_) {
        std::lock_guard lock(state_->mutex);
        // Any number other than the current version reads as "newer".
        seen_ = state_->version - 1;
    }
}

template <class T>
bool WatchReceiver<T>::is_closed() const {
    if (!state_) {
        return true;
    }
    std::lock_guard lock(state_->mutex);
    return state_->closed();
}

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
    auto st = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return {WatchSender<T>(st), WatchReceiver<T>(st, 0)};
}

} // namespace tolvex::rt
