#pragma once

// Live fan-out of log entries: the log pump pushes every classified entry,
// and each subscriber (a live "logs" stream of a client) receives the entries
// pushed after it subscribed. With nobody subscribed an entry is dropped; a
// subscriber more than 1024 entries behind loses the oldest (its receive
// reports how many).
//
// Shared between the log pump and the daemon's subscription code
// (std::shared_ptr); thread-safe.

#include "core/logs/types.hpp"
#include "core/runtime/broadcast.hpp"

#include <cstddef>

namespace tolvex::logs {

inline constexpr std::size_t kLiveLogCapacity = 1024;

class LogAggregator {
public:
    // `capacity`: how far a subscriber may fall behind (tests make it small).
    explicit LogAggregator(std::size_t capacity = kLiveLogCapacity);

    // Sends the entry to every current subscriber; returns how many there are.
    std::size_t push(LogEntry entry) const;

    // A receiver of every entry pushed from now on.
    rt::BroadcastReceiver<LogEntry> subscribe() const;

    const rt::BroadcastSender<LogEntry>& sender() const { return sender_; }

private:
    rt::BroadcastSender<LogEntry> sender_;
};

} // namespace tolvex::logs
