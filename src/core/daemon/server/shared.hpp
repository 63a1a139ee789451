#pragma once

// What every task of the daemon's server shares: the application object
// behind its one fair mutex, the shutdown broadcast, and the non-blocking
// daemon log line.
//
// Only declarations: this header stays free of the async runtime's and the
// JSON library's headers (include core/runtime/broadcast.hpp and
// core/runtime/channel.hpp to use the channel ends). The application object
// is only declared here too: the server's request loop,
// its handlers and its background tasks reach it through SharedApp, and only
// the code that uses its members includes its header.

#include "core/logs/types.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace tolvex::app {
class Tolvex;
} // namespace tolvex::app

namespace tolvex::projects {
class ProjectHost;
} // namespace tolvex::projects

namespace tolvex::rt {
class Mutex;
template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;
template <class T>
class Sender;
} // namespace tolvex::rt

namespace tolvex::daemon {

// The application object and the one fair asynchronous mutex that every task
// locks before touching it. Copies share both. Either pointer may be null
// where no application object exists (a server that serves only the methods
// that never touch it).
struct SharedApp {
    std::shared_ptr<app::Tolvex> object;
    std::shared_ptr<rt::Mutex> mutex;
    // The application object as the project runtime's monitors reach it;
    // when null, project starts make one over `object` and `mutex`.
    std::shared_ptr<projects::ProjectHost> project_host{};
};

// The shutdown signal: an empty message on a broadcast channel of capacity 1.
// Every listener holds its own receiver and treats any outcome of a receive
// (the message, a lag notice, a closed channel) as the signal.
struct ShutdownMessage {};
using ShutdownSender = rt::BroadcastSender<ShutdownMessage>;
using ShutdownReceiver = rt::BroadcastReceiver<ShutdownMessage>;

// The daemon's bounded log queue.
using DaemonLogSender = rt::Sender<logs::LogEntry>;

// Entries and events lost to subscribers that fell behind, since the daemon
// started: live log streams and unit-event streams. Reported by the debug
// metrics.
inline std::atomic<std::uint64_t> LAGGED_DROPS_LOGS_TOTAL{0};
inline std::atomic<std::uint64_t> LAGGED_DROPS_UNIT_EVENTS_TOTAL{0};

// Places one daemon line (no unit, stream Stderr, origin Tolvex) on the log
// queue without waiting; when the queue is full or closed the line is lost.
// Never fails, never blocks; any thread.
void try_log_daemon(const DaemonLogSender& log, logs::LogLevel level, std::string message);

} // namespace tolvex::daemon
