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
#include "core/runtime/wait_queue.hpp"

#include <cstddef>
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

} // namespace tolvex::rt
