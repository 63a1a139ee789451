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

#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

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

} // namespace tolvex::rt
