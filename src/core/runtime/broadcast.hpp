#pragma once

// Fan-out of values to every subscriber, with a fixed capacity.
//
//   auto [events_tx, first_rx] = rt::broadcast<UnitEvent>(1024);
//   auto rx = events_tx.subscribe();          // sees values sent from now on
//   events_tx.send(event);                    // never waits
//   auto got = co_await rx.recv();            // value, Lagged{n} or Closed
//
// The channel keeps the last `capacity` values. Each receiver reads them in
// order at its own pace. A receiver that falls more than `capacity` values
// behind loses the oldest ones: its next recv() reports Lagged with the exact
// number it missed and the one after continues with the oldest value still
// kept. Values are copied to each receiver (T must be copyable).
//
// Senders are copyable and counted; when the last one is gone, receivers
// first read what is still kept for them and then get Closed. Receivers are
// move-only; resubscribe() gives another receiver at the current end.
//
// Threads: thread-safe; waiting receivers resume on their own executor.
// recv() is cancel-safe: an aborted or losing recv consumes nothing.

#include "core/base/result.hpp"
#include "core/runtime/executor.hpp"
#include "core/runtime/subscribers.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvex::rt {

struct BroadcastRecvError {
    enum class Kind {
        // Every sender is gone and everything kept was read.
        Closed,
        // The receiver fell behind; skipped() values were lost to it.
        Lagged,
    };
    Kind kind;
    std::uint64_t skipped = 0;

    static BroadcastRecvError closed() { return {Kind::Closed, 0}; }
    static BroadcastRecvError lagged(std::uint64_t n) { return {Kind::Lagged, n}; }
    bool is_closed() const { return kind == Kind::Closed; }
    bool is_lagged() const { return kind == Kind::Lagged; }

    // "channel closed" or "channel lagged by {n}".
    std::string display() const;
    friend bool operator==(const BroadcastRecvError&, const BroadcastRecvError&) = default;
};

struct BroadcastTryRecvError {
    enum class Kind { Empty, Closed, Lagged };
    Kind kind;
    std::uint64_t skipped = 0;

    bool is_empty() const { return kind == Kind::Empty; }
    bool is_closed() const { return kind == Kind::Closed; }
    bool is_lagged() const { return kind == Kind::Lagged; }
    // "channel empty", "channel closed" or "channel lagged by {n}".
    std::string display() const;
    friend bool operator==(const BroadcastTryRecvError&, const BroadcastTryRecvError&) = default;
};

namespace detail {
template <class T>
struct BroadcastState;
} // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
public:
    BroadcastSender() = default; // not connected: send reaches nobody
    BroadcastSender(const BroadcastSender& other);
    BroadcastSender& operator=(const BroadcastSender& other);
    BroadcastSender(BroadcastSender&& other) noexcept;
    BroadcastSender& operator=(BroadcastSender&& other) noexcept;
    ~BroadcastSender();

    // Publishes `value` to every current receiver and returns how many there
    // are. With no receiver the value is dropped and 0 returned (a later
    // subscriber does not see it). Never waits. Thread-safe.
    std::size_t send(T value) const;

    // A receiver that sees the values sent after this call.
    BroadcastReceiver<T> subscribe() const;

    std::size_t receiver_count() const;

    explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state);

private:
    std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
public:
    BroadcastReceiver() = default; // not connected: recv yields Closed
    BroadcastReceiver(BroadcastReceiver&& other) noexcept;
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept;
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver();

    // The next value for this receiver, waiting while there is none; Lagged
    // when values were lost to it (the next call continues with the oldest
    // kept), Closed when every sender is gone and nothing is left. Throws
    // system_error(operation_aborted) when the task is aborted while waiting.
    Awaitable<Result<T, BroadcastRecvError>> recv();

    Result<T, BroadcastTryRecvError> try_recv();

    // A new receiver positioned at the current end (sees only later values).
    BroadcastReceiver resubscribe() const;

    // Values kept that this receiver has not read yet.
    std::size_t pending() const;

    BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next);

private:
    std::shared_ptr<detail::BroadcastState<T>> state_;
    // Sequence number of the next value this receiver reads.
    std::uint64_t next_ = 0;
};

// A broadcast channel keeping `capacity` (> 0) values, with one receiver.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity);

// ---- implementation ----

namespace detail {

template <class T>
struct BroadcastState : Subscribers {
    explicit BroadcastState(std::size_t cap) : capacity(cap) {}

    // Sequence number of the oldest value still kept. Under the lock.
    std::uint64_t oldest() const { return tail > capacity ? tail - capacity : 0; }

    const std::size_t capacity;
    // Value with sequence number s lives at ring[s % capacity]. The ring
    // grows to `capacity` as values arrive, so that a channel sized for
    // bursts holds no memory for values never sent.
    std::vector<std::optional<T>> ring;
    // Sequence number the next value gets.
    std::uint64_t tail = 0;
};

// One step of a receive: a value, an error, or nullopt when the receiver
// must wait. Under the lock.
template <class T>
std::optional<Result<T, BroadcastRecvError>> broadcast_take(BroadcastState<T>& st, std::uint64_t& next) {
    std::uint64_t oldest = st.oldest();
    if (next < oldest) {
        std::uint64_t skipped = oldest - next;
        next = oldest;
        return Result<T, BroadcastRecvError>(tl::unexpected(BroadcastRecvError::lagged(skipped)));
    }
    if (next < st.tail) {
        const T& value = *st.ring[next % st.capacity];
        ++next;
        return Result<T, BroadcastRecvError>(value);
    }
    if (st.closed()) {
        return Result<T, BroadcastRecvError>(tl::unexpected(BroadcastRecvError::closed()));
    }
    return std::nullopt;
}

} // namespace detail

inline std::string BroadcastRecvError::display() const {
    return kind == Kind::Closed ? "channel closed" : "channel lagged by " + std::to_string(skipped);
}

inline std::string BroadcastTryRecvError::display() const {
    switch (kind) {
    case Kind::Empty:
        return "channel empty";
    case Kind::Closed:
        return "channel closed";
    case Kind::Lagged:
        break;
    }
    return "channel lagged by " + std::to_string(skipped);
}

template <class T>
BroadcastSender<T>::BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state)
    : state_(std::move(state)) {}

template <class T>
BroadcastSender<T>::BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    if (state_) {
        state_->add_sender();
    }
}

template <class T>
BroadcastSender<T>& BroadcastSender<T>::operator=(const BroadcastSender& other) {
    if (this != &other) {
        BroadcastSender copy(other);
        *this = std::move(copy);
    }
    return *this;
}

template <class T>
BroadcastSender<T>::BroadcastSender(BroadcastSender&& other) noexcept : state_(std::move(other.state_)) {}

template <class T>
BroadcastSender<T>& BroadcastSender<T>::operator=(BroadcastSender&& other) noexcept {
    if (this != &other) {
        BroadcastSender old(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

template <class T>
BroadcastSender<T>::~BroadcastSender() {
    if (state_) {
        state_->drop_sender();
    }
}

template <class T>
std::size_t BroadcastSender<T>::send(T value) const {
    if (!state_) {
        return 0;
    }
    std::optional<T> replaced; // destroyed after the lock is released
    std::vector<std::shared_ptr<detail::WaiterBase>> woken;
    std::size_t receivers = 0;
    {
        std::lock_guard lock(state_->mutex);
        receivers = state_->receivers;
        if (receivers == 0) {
            return 0;
        }
        if (state_->ring.size() < state_->capacity) {
            // Not yet full: the next sequence number is the ring's size.
            state_->ring.emplace_back(std::move(value));
        } else {
            auto& slot = state_->ring[state_->tail % state_->capacity];
            replaced.swap(slot);
            slot.emplace(std::move(value));
        }
        ++state_->tail;
        woken = state_->waiters.take_all();
    }
    detail::Subscribers::wake(std::move(woken));
    return receivers;
}

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
    if (!state_) {
        return {};
    }
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return BroadcastReceiver<T>(state_, state_->tail);
}

template <class T>
std::size_t BroadcastSender<T>::receiver_count() const {
    return state_ ? state_->receiver_count() : 0;
}

template <class T>
BroadcastReceiver<T>::BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state,
                                        std::uint64_t next)
    : state_(std::move(state)), next_(next) {}

template <class T>
BroadcastReceiver<T>::BroadcastReceiver(BroadcastReceiver&& other) noexcept
    : state_(std::move(other.state_)), next_(other.next_) {}

template <class T>
BroadcastReceiver<T>& BroadcastReceiver<T>::operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
        BroadcastReceiver old(std::move(*this));
        state_ = std::move(other.state_);
        next_ = other.next_;
    }
    return *this;
}

template <class T>
BroadcastReceiver<T>::~BroadcastReceiver() {
    if (state_) {
        state_->drop_receiver();
    }
}

template <class T>
Awaitable<Result<T, BroadcastRecvError>> BroadcastReceiver<T>::recv() {
    auto st = state_;
    if (!st) {
        co_return tl::unexpected(BroadcastRecvError::closed());
    }
    auto take = [this, st = st.get()] { return detail::broadcast_take(*st, next_); };
    auto ready = [this, st = st.get()] { return next_ < st->tail || st->closed(); };
    co_return co_await detail::receive_when_ready<Result<T, BroadcastRecvError>>(st, take, ready);
}

template <class T>
Result<T, BroadcastTryRecvError> BroadcastReceiver<T>::try_recv() {
    using Kind = BroadcastTryRecvError::Kind;
    if (!state_) {
        return tl::unexpected(BroadcastTryRecvError{Kind::Closed, 0});
    }
    std::lock_guard lock(state_->mutex);
    auto got = detail::broadcast_take(*state_, next_);
    if (!got) {
        return tl::unexpected(BroadcastTryRecvError{Kind::Empty, 0});
    }
    if (got->has_value()) {
        return std::move(**got);
    }
    const auto& e = got->error();
    return tl::unexpected(BroadcastTryRecvError{e.is_lagged() ? Kind::Lagged : Kind::Closed, e.skipped});
}

template <class T>
BroadcastReceiver<T> BroadcastReceiver<T>::resubscribe() const {
    if (!state_) {
        return {};
    }
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return BroadcastReceiver<T>(state_, state_->tail);
}

template <class T>
std::size_t BroadcastReceiver<T>::pending() const {
    if (!state_) {
        return 0;
    }
    std::lock_guard lock(state_->mutex);
    return static_cast<std::size_t>(state_->tail - std::max(next_, state_->oldest()));
}

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
    if (capacity == 0) {
        std::abort(); // programming error
    }
    auto st = std::make_shared<detail::BroadcastState<T>>(capacity);
    return {BroadcastSender<T>(st), BroadcastReceiver<T>(st, 0)};
}

} // namespace tolvex::rt
