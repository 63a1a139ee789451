#pragma once

// One value, sent once: the reply slot of a request.
//
//   auto [reply_tx, reply_rx] = rt::oneshot<Result<Unit, RegistryError>>();
//   co_await commands.send(Command{..., std::move(reply_tx)});
//   auto reply = co_await reply_rx.recv();   // Err(Closed) if the actor dropped it
//
// Both ends are move-only. The sender may complete from any thread (a
// blocking-pool job, a database thread, another io_context thread); the
// waiting receiver is resumed on its own executor. Dropping the sender
// without sending is seen by the receiver as Closed; dropping the receiver
// makes send() return false (the value is destroyed).
//
// recv() is cancel-safe: an aborted or losing recv leaves the value in place
// for a later recv() or try_recv().

#include "core/base/result.hpp"
#include "core/runtime/executor.hpp"
#include "core/runtime/wait_queue.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvex::rt {

// The sender went away without sending (or the value was already taken).
struct OneshotRecvError {
    std::string display() const { return "channel closed"; }
    friend bool operator==(const OneshotRecvError&, const OneshotRecvError&) = default;
};

struct OneshotTryRecvError {
    enum class Kind {
        // Nothing sent yet; the sender still exists.
        Empty,
        // The sender went away without sending, or the value was taken.
        Closed,
    };
    Kind kind;

    bool is_empty() const { return kind == Kind::Empty; }
    bool is_closed() const { return kind == Kind::Closed; }
    // "channel empty" or "channel closed".
    std::string display() const { return kind == Kind::Empty ? "channel empty" : "channel closed"; }
    friend bool operator==(const OneshotTryRecvError&, const OneshotTryRecvError&) = default;
};

namespace detail {
template <class T>
struct OneshotState;
} // namespace detail

template <class T>
class OneshotSender {
public:
    OneshotSender() = default; // not connected: send returns false
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept;
    OneshotSender(const OneshotSender&) = delete;
    OneshotSender& operator=(const OneshotSender&) = delete;
    // Without a send, the receiver sees Closed.
    ~OneshotSender();

    // Delivers `value`; false when the receiver is gone (the value is then
    // destroyed) or this sender was already used. Never waits. Thread-safe.
    bool send(T value);

    // Whether the receiver is gone.
    bool is_closed() const;

    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
public:
    OneshotReceiver() = default; // not connected: recv fails with Closed
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept;
    OneshotReceiver(const OneshotReceiver&) = delete;
    OneshotReceiver& operator=(const OneshotReceiver&) = delete;
    ~OneshotReceiver();

    // Waits for the value; Err when the sender went away without sending or
    // the value was already taken. Throws system_error(operation_aborted)
    // when the task is aborted while waiting.
    Awaitable<Result<T, OneshotRecvError>> recv();

    // The value if it has been sent.
    Result<T, OneshotTryRecvError> try_recv();

    // Refuses the value from now on (send() returns false); a value already
    // sent can still be taken.
    void close();

    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

// ---- implementation ----

namespace detail {

template <class T>
struct OneshotState {
    std::mutex mutex;
    std::optional<T> value;
    // The sender still exists and has not sent.
    bool sender_pending = true;
    // The receiver still exists and has not closed.
    bool receiver_open = true;
    WaitQueue waiters; // Waiter<bool>, woken to look again

    // Under no lock.
    static void wake(std::vector<std::shared_ptr<WaiterBase>> woken) {
        for (auto& w : woken) {
            std::static_pointer_cast<Waiter<bool>>(w)->complete(true);
        }
    }

    void sender_done() {
        std::vector<std::shared_ptr<WaiterBase>> woken;
        {
            std::lock_guard lock(mutex);
            sender_pending = false;
            woken = waiters.take_all();
        }
        wake(std::move(woken));
    }

    void receiver_done() {
        std::optional<T> dropped; // destroyed after the lock is released
        std::lock_guard lock(mutex);
        receiver_open = false;
        dropped.swap(value);
    }
};

} // namespace detail

template <class T>
OneshotSender<T>& OneshotSender<T>::operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
        if (state_) {
            state_->sender_done();
        }
        state_ = std::move(other.state_);
    }
    return *this;
}

template <class T>
OneshotSender<T>::~OneshotSender() {
    if (state_) {
        state_->sender_done();
    }
}

template <class T>
bool OneshotSender<T>::send(T value) {
    auto st = std::move(state_);
    if (!st) {
        return false;
    }
    std::vector<std::shared_ptr<detail::WaiterBase>> woken;
    bool accepted = false;
    {
        std::lock_guard lock(st->mutex);
        st->sender_pending = false;
        if (st->receiver_open) {
            st->value.emplace(std::move(value));
            accepted = true;
        }
        woken = st->waiters.take_all();
    }
    // A refused `value` is destroyed on return, outside the lock.
    detail::OneshotState<T>::wake(std::move(woken));
    return accepted;
}

template <class T>
bool OneshotSender<T>::is_closed() const {
    if (!state_) {
        return true;
    }
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_open;
}

template <class T>
OneshotReceiver<T>& OneshotReceiver<T>::operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
        if (state_) {
            state_->receiver_done();
        }
        state_ = std::move(other.state_);
    }
    return *this;
}

template <class T>
OneshotReceiver<T>::~OneshotReceiver() {
    if (state_) {
        state_->receiver_done();
    }
}

template <class T>
Awaitable<Result<T, OneshotRecvError>> OneshotReceiver<T>::recv() {
    auto st = state_;
    if (!st) {
        co_return tl::unexpected(OneshotRecvError{});
    }
    for (;;) {
        co_await detail::throw_if_cancelled();
        {
            std::lock_guard lock(st->mutex);
            if (st->value.has_value()) {
                T value(std::move(*st->value));
                st->value.reset();
                co_return value;
            }
            if (!st->sender_pending) {
                co_return tl::unexpected(OneshotRecvError{});
            }
        }
        auto w = std::make_shared<detail::Waiter<bool>>();
        // Named first: g++ 12 destroys a capturing lambda written inside a
        // co_await expression twice.
        auto enqueue = [st](std::shared_ptr<detail::Waiter<bool>> w) {
            bool ready = false;
            {
                std::lock_guard lock(st->mutex);
                ready = st->value.has_value() || !st->sender_pending;
                if (!ready) {
                    st->waiters.push_back(w, st, st->mutex);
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
Result<T, OneshotTryRecvError> OneshotReceiver<T>::try_recv() {
    using Kind = OneshotTryRecvError::Kind;
    if (!state_) {
        return tl::unexpected(OneshotTryRecvError{Kind::Closed});
    }
    std::lock_guard lock(state_->mutex);
    if (state_->value.has_value()) {
        T value(std::move(*state_->value));
        state_->value.reset();
        return value;
    }
    return tl::unexpected(OneshotTryRecvError{state_->sender_pending ? Kind::Empty : Kind::Closed});
}

template <class T>
void OneshotReceiver<T>::close() {
    if (state_) {
        std::lock_guard lock(state_->mutex);
        state_->receiver_open = false;
    }
}

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto st = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

} // namespace tolvex::rt
