#pragma once

// Multi-producer, single-consumer queues.
//
//   auto [tx, rx] = rt::channel<Command>(256);     // bounded
//   auto [tx, rx] = rt::unbounded_channel<Event>();
//
// Senders are copyable; each copy counts as a sender, and the channel closes
// for the receiver when the last one is destroyed: recv() then drains what is
// queued and yields std::nullopt. The receiver is move-only; destroying it
// (or calling close()) makes every further send fail and hands the value
// back to the sender. Values still queued when the receiver goes are
// destroyed with it.
//
// Threads: every operation is thread-safe and may be called from any thread
// and any executor; a waiting coroutine is resumed on its own executor.
// Waiting senders of a bounded channel get room in the order they started
// waiting.
//
// Cancellation: recv() is cancel-safe: a recv that is aborted or loses a
// select() never takes a value out of the queue. A send() that is cancelled
// while waiting for room does not deliver its value; once the room was
// granted the value is delivered even if the sender's task is aborted in the
// same instant (the send then reports success).

#include "core/base/result.hpp"
#include "core/runtime/executor.hpp"
#include "core/runtime/wait_queue.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvex::rt {

// send() failed because the receiver is gone or closed; the value comes back.
template <class T>
struct SendError {
    T value;
    std::string display() const { return "channel closed"; }
};

// try_send() failed; the value comes back.
template <class T>
struct TrySendError {
    enum class Kind { Full, Closed };
    Kind kind;
    T value;

    bool is_full() const { return kind == Kind::Full; }
    bool is_closed() const { return kind == Kind::Closed; }
    // "no available capacity" or "channel closed".
    std::string display() const {
        return kind == Kind::Full ? "no available capacity" : "channel closed";
    }
};

// try_recv() found nothing.
struct TryRecvError {
    enum class Kind {
        // Nothing queued, but senders remain.
        Empty,
        // Nothing queued and no sender remains (or the receiver closed).
        Disconnected,
    };
    Kind kind;

    bool is_empty() const { return kind == Kind::Empty; }
    bool is_disconnected() const { return kind == Kind::Disconnected; }
    // "receiving on an empty channel" or "receiving on a closed channel".
    std::string display() const {
        return kind == Kind::Empty ? "receiving on an empty channel"
                                   : "receiving on a closed channel";
    }
    friend bool operator==(const TryRecvError&, const TryRecvError&) = default;
};

namespace detail {
template <class T>
struct ChannelState;
} // namespace detail

// Sending end of a bounded channel. Copyable; copies share the channel.
template <class T>
class Sender {
public:
    Sender() = default; // not connected to any channel: every send fails
    Sender(const Sender& other);
    Sender& operator=(const Sender& other);
    Sender(Sender&& other) noexcept;
    Sender& operator=(Sender&& other) noexcept;
    ~Sender();

    // Waits for room and queues `value`. Fails with the value handed back when
    // the receiver is gone or closed (also while waiting). Throws
    // system_error(operation_aborted) when the calling task is aborted while
    // waiting (the value is then dropped).
    Awaitable<Result<void, SendError<T>>> send(T value) const;

    // Queues `value` if there is room right now. Full when the queue is at
    // capacity (or earlier senders are still waiting for room), Closed when
    // the receiver is gone or closed.
    Result<void, TrySendError<T>> try_send(T value) const;

    // Whether the receiver is gone or closed.
    bool is_closed() const;
    // Free places right now.
    std::size_t capacity() const;
    // The capacity the channel was created with.
    std::size_t max_capacity() const;
    // Whether two senders feed the same channel.
    bool same_channel(const Sender& other) const { return state_ == other.state_; }

    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state);

private:
    std::shared_ptr<detail::ChannelState<T>> state_;
};

// Sending end of an unbounded channel. Copyable; copies share the channel.
template <class T>
class UnboundedSender {
public:
    UnboundedSender() = default; // not connected: every send fails
    UnboundedSender(const UnboundedSender& other);
    UnboundedSender& operator=(const UnboundedSender& other);
    UnboundedSender(UnboundedSender&& other) noexcept;
    UnboundedSender& operator=(UnboundedSender&& other) noexcept;
    ~UnboundedSender();

    // Queues `value` without waiting. Fails (value handed back) when the
    // receiver is gone or closed.
    Result<void, SendError<T>> send(T value) const;

    bool is_closed() const;
    bool same_channel(const UnboundedSender& other) const { return state_ == other.state_; }

    explicit UnboundedSender(std::shared_ptr<detail::ChannelState<T>> state);

private:
    std::shared_ptr<detail::ChannelState<T>> state_;
};

// Receiving end of a bounded or unbounded channel. Move-only.
template <class T>
class Receiver {
public:
    Receiver() = default; // not connected: recv yields nullopt at once
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver();

    // The next value, waiting while the queue is empty; std::nullopt once the
    // queue is empty and every sender is gone (or close() was called).
    // Throws system_error(operation_aborted) when the task is aborted while
    // waiting. Only one coroutine may receive at a time.
    Awaitable<std::optional<T>> recv();

    // The next value if one is queued.
    Result<T, TryRecvError> try_recv();

    // Refuses further sends (waiting senders get their values back) while
    // values already queued can still be received.
    void close();

    // Number of values queued right now.
    std::size_t size() const;
    bool empty() const { return size() == 0; }

    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<detail::ChannelState<T>> state_;
};

// A bounded channel holding at most `capacity` (> 0) values.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);

// A channel without a limit; send never waits.
template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel();

// ---- implementation ----

namespace detail {

// A sender parked for room, carrying its value; completed with true once the
// value was moved into the queue, false when the channel closed first.
template <class T>
struct SendWaiter : Waiter<bool> {
    explicit SendWaiter(T v) : value(std::move(v)) {}
    T value;
};

template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap) {}

    bool has_room() const { return queue.size() < capacity; }

    // Wakes every parked receiver; called with the lock released.
    static void wake(std::vector<std::shared_ptr<WaiterBase>> woken) {
        for (auto& w : woken) {
            std::static_pointer_cast<Waiter<bool>>(w)->complete(true);
        }
    }

    // Queues `value` if it can go in without waiting. Under the lock.
    // Returns the receivers to wake.
    std::vector<std::shared_ptr<WaiterBase>> push_locked(T&& value) {
        queue.push_back(std::move(value));
        return receivers.take_all();
    }

    const std::size_t capacity; // SIZE_MAX for an unbounded channel
    mutable std::mutex mutex;
    std::deque<T> queue;
    std::size_t senders = 1;
    // Set when the receiver closed or went away: sends fail from then on.
    bool closed = false;
    WaitQueue receivers; // Waiter<bool>, woken to look again
    WaitQueue senders_waiting; // SendWaiter<T>, FIFO
};

template <class T>
void add_sender(const std::shared_ptr<ChannelState<T>>& st) {
    if (st) {
        std::lock_guard lock(st->mutex);
        ++st->senders;
    }
}

template <class T>
void drop_sender(std::shared_ptr<ChannelState<T>>& st) {
    if (!st) {
        return;
    }
    std::vector<std::shared_ptr<WaiterBase>> woken;
    {
        std::lock_guard lock(st->mutex);
        if (--st->senders == 0) {
            woken = st->receivers.take_all();
        }
    }
    ChannelState<T>::wake(std::move(woken));
    st.reset();
}

template <class T>
Result<void, TrySendError<T>> try_push(const std::shared_ptr<ChannelState<T>>& st, T&& value) {
    using Kind = typename TrySendError<T>::Kind;
    if (!st) {
        return tl::unexpected(TrySendError<T>{Kind::Closed, std::move(value)});
    }
    std::vector<std::shared_ptr<WaiterBase>> woken;
    {
        std::lock_guard lock(st->mutex);
        if (st->closed) {
            return tl::unexpected(TrySendError<T>{Kind::Closed, std::move(value)});
        }
        // Senders already waiting keep their turn.
        if (!st->has_room() || !st->senders_waiting.empty()) {
            return tl::unexpected(TrySendError<T>{Kind::Full, std::move(value)});
        }
        woken = st->push_locked(std::move(value));
    }
    ChannelState<T>::wake(std::move(woken));
    return {};
}

template <class T>
void close_receiving_side(const std::shared_ptr<ChannelState<T>>& st, bool receiver_gone) {
    std::vector<std::shared_ptr<WaiterBase>> refused;
    std::deque<T> dropped; // destroyed after the lock is released
    {
        std::lock_guard lock(st->mutex);
        st->closed = true;
        refused = st->senders_waiting.take_all();
        if (receiver_gone) {
            dropped.swap(st->queue);
        }
    }
    for (auto& w : refused) {
        std::static_pointer_cast<SendWaiter<T>>(w)->complete(false);
    }
}

} // namespace detail

template <class T>
Sender<T>::Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

template <class T>
Sender<T>::Sender(const Sender& other) : state_(other.state_) {
    detail::add_sender(state_);
}

template <class T>
Sender<T>& Sender<T>::operator=(const Sender& other) {
    if (this != &other) {
        detail::add_sender(other.state_);
        detail::drop_sender(state_);
        state_ = other.state_;
    }
    return *this;
}

template <class T>
Sender<T>::Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}

template <class T>
Sender<T>& Sender<T>::operator=(Sender&& other) noexcept {
    if (this != &other) {
        detail::drop_sender(state_);
        state_ = std::move(other.state_);
    }
    return *this;
}

template <class T>
Sender<T>::~Sender() {
    detail::drop_sender(state_);
}

template <class T>
Awaitable<Result<void, SendError<T>>> Sender<T>::send(T value) const {
    auto st = state_;
    if (!st) {
        co_return tl::unexpected(SendError<T>{std::move(value)});
    }
    co_await detail::throw_if_cancelled();
    auto w = std::make_shared<detail::SendWaiter<T>>(std::move(value));
    // One path for the immediate and the waiting case: the enqueue step
    // decides under the lock.
    // Named first: g++ 12 destroys a capturing lambda written inside a
    // co_await expression twice.
    auto enqueue = [st](std::shared_ptr<detail::SendWaiter<T>> w) {
        std::vector<std::shared_ptr<detail::WaiterBase>> woken;
        std::optional<bool> outcome;
        {
            std::lock_guard lock(st->mutex);
            if (st->closed) {
                outcome = false;
            } else if (st->has_room() && st->senders_waiting.empty()) {
                woken = st->push_locked(std::move(w->value));
                outcome = true;
            } else {
                st->senders_waiting.push_back(w, st, st->mutex);
            }
        }
        detail::ChannelState<T>::wake(std::move(woken));
        if (outcome) {
            w->complete(*outcome);
        }
    };
    bool delivered = co_await detail::park<bool>(w, std::move(enqueue));
    if (!delivered) {
        co_return tl::unexpected(SendError<T>{std::move(w->value)});
    }
    co_return Result<void, SendError<T>>{};
}

template <class T>
Result<void, TrySendError<T>> Sender<T>::try_send(T value) const {
    return detail::try_push(state_, std::move(value));
}

template <class T>
bool Sender<T>::is_closed() const {
    if (!state_) {
        return true;
    }
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}

template <class T>
std::size_t Sender<T>::capacity() const {
    if (!state_) {
        return 0;
    }
    std::lock_guard lock(state_->mutex);
    return state_->capacity - std::min(state_->capacity, state_->queue.size());
}

template <class T>
std::size_t Sender<T>::max_capacity() const {
    return state_ ? state_->capacity : 0;
}

template <class T>
UnboundedSender<T>::UnboundedSender(std::shared_ptr<detail::ChannelState<T>> state)
    : state_(std::move(state)) {}

template <class T>
UnboundedSender<T>::UnboundedSender(const UnboundedSender& other) : state_(other.state_) {
    detail::add_sender(state_);
}

template <class T>
UnboundedSender<T>& UnboundedSender<T>::operator=(const UnboundedSender& other) {
    if (this != &other) {
        detail::add_sender(other.state_);
        detail::drop_sender(state_);
        state_ = other.state_;
    }
    return *this;
}

template <class T>
UnboundedSender<T>::UnboundedSender(UnboundedSender&& other) noexcept
    : state_(std::move(other.state_)) {}

template <class T>
UnboundedSender<T>& UnboundedSender<T>::operator=(UnboundedSender&& other) noexcept {
    if (this != &other) {
        detail::drop_sender(state_);
        state_ = std::move(other.state_);
    }
    return *this;
}

template <class T>
UnboundedSender<T>::~UnboundedSender() {
    detail::drop_sender(state_);
}

template <class T>
Result<void, SendError<T>> UnboundedSender<T>::send(T value) const {
    auto r = detail::try_push(state_, std::move(value));
    if (!r) {
        return tl::unexpected(SendError<T>{std::move(r.error().value)});
    }
    return {};
}

template <class T>
bool UnboundedSender<T>::is_closed() const {
    if (!state_) {
        return true;
    }
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}

template <class T>
Receiver<T>& Receiver<T>::operator=(Receiver&& other) noexcept {
    if (this != &other) {
        if (state_) {
            detail::close_receiving_side(state_, true);
        }
        state_ = std::move(other.state_);
    }
    return *this;
}

template <class T>
Receiver<T>::~Receiver() {
    if (state_) {
        detail::close_receiving_side(state_, true);
    }
}

template <class T>
Awaitable<std::optional<T>> Receiver<T>::recv() {
    auto st = state_;
    if (!st) {
        co_return std::nullopt;
    }
    for (;;) {
        // Also the check after a wake-up: a receive that was cancelled in
        // the meantime must leave the value queued.
        co_await detail::throw_if_cancelled();
        std::shared_ptr<detail::SendWaiter<T>> admitted;
        {
            std::unique_lock lock(st->mutex);
            if (!st->queue.empty()) {
                std::optional<T> value(std::move(st->queue.front()));
                st->queue.pop_front();
                // The place just freed goes to the oldest waiting sender.
                admitted = st->senders_waiting.template pop_front_as<detail::SendWaiter<T>>();
                if (admitted) {
                    st->queue.push_back(std::move(admitted->value));
                }
                lock.unlock();
                if (admitted) {
                    admitted->complete(true);
                }
                co_return value;
            }
            if (st->senders == 0 || st->closed) {
                co_return std::nullopt;
            }
        }
        auto w = std::make_shared<detail::Waiter<bool>>();
        // Named first: g++ 12 destroys a capturing lambda written inside a
        // co_await expression twice.
        auto enqueue = [st](std::shared_ptr<detail::Waiter<bool>> w) {
            bool ready = false;
            {
                std::lock_guard lock(st->mutex);
                ready = !st->queue.empty() || st->senders == 0 || st->closed;
                if (!ready) {
                    st->receivers.push_back(w, st, st->mutex);
                }
            }
            if (ready) {
                w->complete(true);
            }
        };
        co_await detail::park<bool>(w, std::move(enqueue));
    }
}

template <class T>
Result<T, TryRecvError> Receiver<T>::try_recv() {
    if (!state_) {
        return tl::unexpected(TryRecvError{TryRecvError::Kind::Disconnected});
    }
    std::shared_ptr<detail::SendWaiter<T>> admitted;
    std::unique_lock lock(state_->mutex);
    if (state_->queue.empty()) {
        bool gone = state_->senders == 0 || state_->closed;
        return tl::unexpected(
            TryRecvError{gone ? TryRecvError::Kind::Disconnected : TryRecvError::Kind::Empty});
    }
    T value(std::move(state_->queue.front()));
    state_->queue.pop_front();
    admitted = state_->senders_waiting.template pop_front_as<detail::SendWaiter<T>>();
    if (admitted) {
        state_->queue.push_back(std::move(admitted->value));
    }
    lock.unlock();
    if (admitted) {
        admitted->complete(true);
    }
    return value;
}

template <class T>
void Receiver<T>::close() {
    if (state_) {
        detail::close_receiving_side(state_, false);
    }
}

template <class T>
std::size_t Receiver<T>::size() const {
    if (!state_) {
        return 0;
    }
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
}

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    // A zero capacity is a programming error (a rendezvous channel is not
    // offered).
    if (capacity == 0) {
        std::abort();
    }
    auto st = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(st), Receiver<T>(st)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
    auto st = std::make_shared<detail::ChannelState<T>>(std::numeric_limits<std::size_t>::max());
    return {UnboundedSender<T>(st), Receiver<T>(st)};
}

} // namespace tolvex::rt
