#pragma once

// The capture store: every project's captured events in its own SQLite
// database, `<base>/<project id>/events.db` (the daemon's base is its `logs`
// directory), kept by one dedicated thread that owns every connection.
//
// Callers hold an EventStoreHandle: a bounded command queue (1024) into the
// thread, each command carrying its own one-shot reply, and a broadcast
// (1024) on which the thread publishes every stored event, in insertion
// order and with its seq, for live subscribers (the network-event
// subscription, the log projection).
//
// Retention runs after every insert: the newest `row_cap` rows are kept, and
// the oldest rows go while the database (live pages plus its write-ahead
// log) is larger than `byte_cap`.

#include "core/base/error.hpp"
#include "core/base/result.hpp"
#include "core/base/uuid.hpp"
#include "core/capture/event.hpp"
#include "core/runtime/broadcast.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/executor.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/sqlite/sqlite.hpp"
#include "core/sqlite/store.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace tolvex::capture {

inline constexpr std::size_t kStoreQueueCapacity = 1024;
inline constexpr std::size_t kStoreBroadcastCapacity = 1024;
// What the daemon passes at boot: per project database.
inline constexpr std::uint64_t kDaemonRowCap = 100000;
inline constexpr std::uint64_t kDaemonByteCap = 209715200; // 200 MiB

class CaptureError {
public:
    enum class Kind { Sqlite, Io, ThreadGone };

    static CaptureError sqlite(sqlite::Error e) { return CaptureError(Kind::Sqlite, AnyError(std::move(e))); }
    static CaptureError io(IoError e) { return CaptureError(Kind::Io, AnyError(std::move(e))); }
    static CaptureError thread_gone() { return CaptureError(Kind::ThreadGone, std::nullopt); }

    Kind kind() const { return kind_; }

    // "capture store sqlite error: {}", "capture store I/O error: {}",
    // "capture store thread is gone".
    std::string display() const;
    const AnyError* cause() const { return source_ ? &*source_ : nullptr; }

private:
    CaptureError(Kind kind, std::optional<AnyError> source) : kind_(kind), source_(std::move(source)) {}

    Kind kind_;
    std::optional<AnyError> source_;
};

// The messages of the store thread's queue.
struct StoreCommand {
    struct Insert {
        Uuid project_id;
        std::vector<BrowserNetworkEvent> events;
        rt::OneshotSender<Result<void, CaptureError>> reply;
    };
    struct Query {
        Uuid project_id;
        EventQuery query;
        // Newest first.
        rt::OneshotSender<Result<std::vector<BrowserNetworkEvent>, CaptureError>> reply;
    };
    struct Get {
        Uuid project_id;
        Uuid event_id;
        rt::OneshotSender<Result<std::optional<BrowserNetworkEvent>, CaptureError>> reply;
    };
    struct Clear {
        Uuid project_id;
        // The number of deleted rows.
        rt::OneshotSender<Result<std::uint64_t, CaptureError>> reply;
    };
    // Closes and forgets the project's connection.
    struct Reclaim {
        Uuid project_id;
        rt::OneshotSender<std::monostate> reply;
    };
    // Ends the thread's loop.
    struct Shutdown {};

    std::variant<Insert, Query, Get, Clear, Reclaim, Shutdown> value;
};

// A cheap, cloneable handle on the store thread. Thread-safe.
//
// Lifetime: the thread ends when it receives Shutdown or when the last
// handle is released (the queue then closes); at its end it truncates the
// write-ahead log of every open database and closes it. Releasing the last
// handle waits for that end (a few milliseconds, or the command running at
// that moment).
class EventStoreHandle {
public:
    // Starts the thread ("tolvex-capture": Linux thread names hold at most
    // 15 bytes) with the base directory and both caps. Fails with
    // CaptureError::Io when the operating system refuses the thread.
    static Result<EventStoreHandle, CaptureError> spawn(std::filesystem::path base_dir,
                                                        std::uint64_t row_cap,
                                                        std::uint64_t byte_cap);

    // A receiver of every event stored from now on, for every project.
    rt::BroadcastReceiver<BrowserNetworkEvent> subscribe() const;

    // Each operation sends one command (waiting while the queue is full) and
    // waits for its reply; a closed queue or a reply dropped without an
    // answer is CaptureError::ThreadGone.

    // Stores a batch in one transaction; the events' seq values are replaced.
    rt::Awaitable<Result<void, CaptureError>> insert(Uuid project_id,
                                                     std::vector<BrowserNetworkEvent> events) const;
    // Newest first.
    rt::Awaitable<Result<std::vector<BrowserNetworkEvent>, CaptureError>> query(Uuid project_id,
                                                                               EventQuery query) const;
    rt::Awaitable<Result<std::optional<BrowserNetworkEvent>, CaptureError>> get(Uuid project_id,
                                                                               Uuid event_id) const;
    // The number of deleted rows; the next insert starts again at seq 1.
    rt::Awaitable<Result<std::uint64_t, CaptureError>> clear(Uuid project_id) const;
    // Returns once the thread has closed and forgotten the project's
    // connection, so that its directory can be removed; the next command for
    // the project opens (and creates) the database again.
    rt::Awaitable<Result<void, CaptureError>> reclaim(Uuid project_id) const;

    // Queues Shutdown (waiting for room) and waits until the thread has
    // ended. Every later operation answers ThreadGone.
    rt::Awaitable<void> shutdown() const;

private:
    EventStoreHandle() = default;

    // Declared first so that it is released last: the sender must be gone
    // (closing the queue) before the thread is waited for.
    std::shared_ptr<sqlite_store::StoreThread> thread_;
    rt::Sender<StoreCommand> commands_;
    rt::BroadcastSender<BrowserNetworkEvent> events_;
};

// The statement text and parameters of a query, in binding order (exposed
// for tests of the escaping). Parameters are texts or integers.
struct BuiltQuery {
    std::string sql;
    std::vector<std::variant<std::string, std::int64_t>> params;
};
BuiltQuery build_query(const EventQuery& query);

// "%{}%" around `search` with backslashes doubled, then "%" and "_" escaped
// by a backslash, for "LIKE ? ESCAPE '\'".
std::string like_pattern(std::string_view search);

} // namespace tolvex::capture
