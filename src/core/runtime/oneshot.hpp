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

} // namespace tolvex::rt
