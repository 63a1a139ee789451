#pragma once

// The console history: every project's console events (queue deliveries) in
// its own SQLite database, `<base>/<project id>/console.db` (the daemon's
// base is its `logs` directory), kept by one dedicated thread that owns
// every connection.
//
// Callers hold a ConsoleHistoryHandle: a bounded command queue (1024) into
// the thread, each command carrying its own one-shot reply, and a broadcast
// (1024) of every newly stored event, for every project (subscribers filter
// for themselves).
//
// Retention runs after every insert: the newest `event_cap` events are kept,
// and the oldest go while the database (live pages plus its write-ahead log)
// is larger than `byte_cap`.

#include "core/base/error.hpp"
#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"
#include "core/base/uuid.hpp"
#include "core/console_history/event.hpp"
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
#include <string>
#include <variant>
#include <vector>

namespace tolvex::console_history {

inline constexpr std::size_t kStoreQueueCapacity = 1024;
inline constexpr std::size_t kStoreBroadcastCapacity = 1024;
// What the daemon passes at boot: per project database.
inline constexpr std::uint64_t kDaemonEventCap = 20000;
inline constexpr std::uint64_t kDaemonByteCap = 33554432; // 32 MiB

class ConsoleHistoryError {
public:
    enum class Kind { Sqlite, Io, ThreadGone };

    static ConsoleHistoryError sqlite(sqlite::Error e) {
        return ConsoleHistoryError(Kind::Sqlite, AnyError(std::move(e)));
    }
    static ConsoleHistoryError io(IoError e) { return ConsoleHistoryError(Kind::Io, AnyError(std::move(e))); }
    static ConsoleHistoryError thread_gone() { return ConsoleHistoryError(Kind::ThreadGone, std::nullopt); }

    Kind kind() const { return kind_; }

    // "console history sqlite error: {}", "console history I/O error: {}",
    // "console history thread is gone".
    std::string display() const;
    const AnyError* cause() const { return source_ ? &*source_ : nullptr; }

private:
    ConsoleHistoryError(Kind kind, std::optional<AnyError> source)
        : kind_(kind), source_(std::move(source)) {}

    Kind kind_;
    std::optional<AnyError> source_;
};

// The messages of the store thread's queue.
struct StoreCommand {
    struct Insert {
        Uuid project_id;
        std::vector<ConsoleEvent> events;
        rt::OneshotSender<Result<void, ConsoleHistoryError>> reply;
    };
    struct Query {
        Uuid project_id;
        ConsoleQuery query;
        // Newest first.
        rt::OneshotSender<Result<std::vector<ConsoleEvent>, ConsoleHistoryError>> reply;
    };
    struct Count {
        Uuid project_id;
        ConsoleQuery query;
        rt::OneshotSender<Result<std::uint64_t, ConsoleHistoryError>> reply;
    };
    // Deletes all the project's events, or those of one subject.
    struct Clear {
        Uuid project_id;
        std::optional<std::string> subject;
        rt::OneshotSender<Result<std::uint64_t, ConsoleHistoryError>> reply;
    };
    // Closes and forgets the project's connection.
    struct Reclaim {
        Uuid project_id;
        rt::OneshotSender<std::monostate> reply;
    };
    // Ends the thread's loop.
    struct Shutdown {};

    std::variant<Insert, Query, Count, Clear, Reclaim, Shutdown> value;
};

// A cheap, cloneable handle on the store thread. Thread-safe.
//
// Lifetime: the thread ends when it receives Shutdown or when the last
// handle is released (the queue then closes); at its end it truncates the
// write-ahead log of every open database and closes it. Releasing the last
// handle waits for that end.
class ConsoleHistoryHandle {
public:
    // Starts the thread ("tolvex-console": Linux thread names hold at most
    // 15 bytes). Fails with ConsoleHistoryError::Io when the operating
    // system refuses the thread.
    static Result<ConsoleHistoryHandle, ConsoleHistoryError> spawn(std::filesystem::path base_dir,
                                                                   std::uint64_t event_cap,
                                                                   std::uint64_t byte_cap);

    // A receiver of every event stored from now on, for every project.
    rt::BroadcastReceiver<ConsoleEvent> subscribe() const;

    // Each operation sends one command (waiting while the queue is full) and
    // waits for its reply; a closed queue or a reply dropped without an
    // answer is ConsoleHistoryError::ThreadGone.

    // Stores a batch in one transaction; seq values are assigned by the
    // store and project ids are not stored.
    rt::Awaitable<Result<void, ConsoleHistoryError>> insert(Uuid project_id,
                                                            std::vector<ConsoleEvent> events) const;
    // Newest first, filtered and paged by `query`.
    rt::Awaitable<Result<std::vector<ConsoleEvent>, ConsoleHistoryError>> query(Uuid project_id,
                                                                               ConsoleQuery query) const;
    // Matching events (limit and offset play no part).
    rt::Awaitable<Result<std::uint64_t, ConsoleHistoryError>> count(Uuid project_id,
                                                                    const ConsoleQuery& query) const;
    // The number of deleted rows.
    rt::Awaitable<Result<std::uint64_t, ConsoleHistoryError>> clear(Uuid project_id,
                                                                    std::optional<std::string> subject) const;
    // Returns once the thread has closed and forgotten the project's
    // connection (so its directory can be removed).
    rt::Awaitable<Result<void, ConsoleHistoryError>> reclaim(Uuid project_id) const;

    // Queues Shutdown (waiting for room) and waits until the thread has
    // ended. Every later operation answers ThreadGone.
    rt::Awaitable<void> shutdown() const;

private:
    ConsoleHistoryHandle() = default;

    // Declared first so that it is released last (see EventStoreHandle).
    std::shared_ptr<sqlite_store::StoreThread> thread_;
    rt::Sender<StoreCommand> commands_;
    rt::BroadcastSender<ConsoleEvent> events_;
};

// Masks secrets (logs/redact.hpp) in every string of `value`: array
// elements and object values, recursively; keys, numbers, booleans and null
// are left alone, and a string is replaced only when a rule matched. The
// queue drain applies it to every payload before insert.
void redact_payload(json::Value& value);

// The WHERE clause (with its leading " WHERE ", or empty) and parameters of
// a filter, shared by query and count (exposed for tests).
struct Filters {
    std::string clause;
    std::vector<std::string> params;
};
Filters push_filters(const ConsoleQuery& query);

} // namespace tolvex::console_history
