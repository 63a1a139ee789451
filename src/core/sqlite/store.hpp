#pragma once

// What the two per-project event stores (captured events in `events.db`,
// queue deliveries in `console.db`) share: how a project's database is opened
// and shaped, how its size is kept under the row and byte caps, and the
// dedicated thread that owns every connection of one store. The skeleton
// they build on these (connection cache, batch insert, retention, broadcast)
// is the RowStore template of row_store.hpp, parameterised by the row type.
//
// Both stores keep one table named `events` whose INTEGER PRIMARY KEY `seq`
// grows with insertion, so "oldest" always means "smallest seq".

#include "core/base/error.hpp"
#include "core/base/result.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/executor.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/watch.hpp"
#include "core/sqlite/sqlite.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <variant>

namespace tolvex::sqlite_store {

// Opens (creating when missing) a store database and sets it up:
// incremental auto-vacuum, then the write-ahead log, NORMAL synchronisation
// and a busy timeout of 5000 ms.
//
// Auto-vacuum is chosen before the journal mode on purpose: switching to WAL
// first writes the database header with auto-vacuum off, after which the
// setting no longer takes effect and deleted rows never give space back. A
// database written that way by an earlier version is converted once with
// VACUUM, so that `PRAGMA auto_vacuum` reads 2 after every open.
//
// The caller then runs its own table and index statements.
Result<sqlite::Database, sqlite::Error> open_store_database(const std::filesystem::path& file);

// The space the database really uses: its pages minus the free ones, times
// the page size, plus the length of its write-ahead log file (0 when the
// database has no file name or the log cannot be examined). Freed pages are
// left out because incremental auto-vacuum hands them back to the file
// system only after the retention pass; counting them would make the pass
// delete every row of a store that is over its cap.
Result<std::uint64_t, sqlite::Error> used_bytes(sqlite::Database& db);

struct RetentionCaps {
    // Rows kept per project (0 keeps every row: the cap statement then finds
    // no minimum and deletes nothing).
    std::uint64_t rows = 0;
    // Bytes per project database, measured by used_bytes.
    std::uint64_t bytes = 0;
};

// Keeps the `events` table within `caps` after an insert:
//   1. deletes every row older than the newest `caps.rows` rows;
//   2. while used_bytes exceeds `caps.bytes` (at most 1000 passes): the
//      first time with a non-empty WAL, checkpoints it (the log repeats
//      pages already counted) and measures again; otherwise deletes the
//      oldest max(caps.rows / 10, 1) rows and truncates the WAL, stopping as
//      soon as the size fits or nothing was deleted;
//   3. when anything was deleted, runs the incremental vacuum and truncates
//      the WAL.
// Any failing statement ends the pass with its error.
Result<void, sqlite::Error> enforce_retention(sqlite::Database& db, const RetentionCaps& caps);

// Runs "PRAGMA wal_checkpoint(TRUNCATE);" ignoring any error, then closes the
// connection. Used for every open connection when a store thread ends.
void checkpoint_and_close(sqlite::Database& db);

// The operating-system thread of one store. It runs one coroutine (the
// store's command loop) on a private io_context until the coroutine ends, so
// that the loop can wait on the runtime's channels with a blocking receive
// while every SQLite call stays on this one thread.
//
// Shared by all handles of a store. When the last owner lets go, the
// destructor waits for the thread to end; owners must therefore release the
// store's command sender first (which closes the queue and ends the loop).
class StoreThread {
public:
    // Starts the thread, names it `name` (Linux allows at most 15 bytes; a
    // longer name is cut there) and runs `body` on it. Fails with the system
    // error when the thread cannot be created; `body` is then dropped without
    // having run.
    static Result<std::shared_ptr<StoreThread>, IoError> start(std::string name,
                                                               rt::Awaitable<void> body);

    StoreThread(const StoreThread&) = delete;
    StoreThread& operator=(const StoreThread&) = delete;
    ~StoreThread();

    // Completes once the thread's body has ended. Resumes on the caller's
    // executor.
    rt::Awaitable<void> finished() const;

    // Whether the body has ended.
    bool is_finished() const;

    StoreThread() = default;

private:
    std::thread thread_;
    rt::WatchReceiver<bool> finished_;
};

// One request to a store thread: sends `command` on the queue (waiting while
// it is full) and waits for its one-shot answer. A closed queue, or a reply
// dropped without an answer, gives `gone` (the store's ThreadGone error).
//
// The request lets go of its copy of the sender as soon as the command is
// queued: a request still waiting for its answer must not keep the queue
// open, or releasing the last handle (which waits for the thread) could wait
// forever for a caller that can only resume after it.
template <class Command, class T, class E>
rt::Awaitable<Result<T, E>> request(rt::Sender<Command> commands, Command command,
                                    rt::OneshotReceiver<Result<T, E>> reply, E gone) {
    {
        auto sender = std::move(commands);
        auto sent = co_await sender.send(std::move(command));
        if (!sent) {
            co_return tl::unexpected(std::move(gone));
        }
    }
    auto answer = co_await reply.recv();
    if (!answer) {
        co_return tl::unexpected(std::move(gone));
    }
    co_return std::move(*answer);
}

// The same for a request whose answer is only "done".
template <class Command, class E>
rt::Awaitable<Result<void, E>> request_ack(rt::Sender<Command> commands, Command command,
                                           rt::OneshotReceiver<std::monostate> reply, E gone) {
    {
        auto sender = std::move(commands);
        auto sent = co_await sender.send(std::move(command));
        if (!sent) {
            co_return tl::unexpected(std::move(gone));
        }
    }
    auto answer = co_await reply.recv();
    if (!answer) {
        co_return tl::unexpected(std::move(gone));
    }
    co_return Result<void, E>{};
}

// Queues `shutdown` (waiting for room; a closed queue is fine) and waits for
// the thread to end.
template <class Command>
rt::Awaitable<void> shutdown(rt::Sender<Command> commands, Command shutdown,
                             std::shared_ptr<StoreThread> thread) {
    (void)co_await commands.send(std::move(shutdown));
    co_await thread->finished();
}

} // namespace tolvex::sqlite_store
