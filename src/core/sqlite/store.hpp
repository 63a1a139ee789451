#pragma once

// What the two per-project event stores (captured events in `events.db`,
// queue deliveries in `console.db`) share: how a project's database is opened
// and shaped, how its size is kept under the row and byte caps, and the
// dedicated thread that owns every connection of one store, and the store
// itself, parameterised by the row type: its error, its handle and its
// commands. The skeleton behind the handle (connection cache, batch insert,
// retention, broadcast, the thread's command loop) is in row_store.hpp.
//
// Both stores keep one table named `events` whose INTEGER PRIMARY KEY `seq`
// grows with insertion, so "oldest" always means "smallest seq".

#include "core/base/error.hpp"
#include "core/base/result.hpp"
#include "core/base/uuid.hpp"
#include "core/runtime/broadcast.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/executor.hpp"
#include "core/runtime/watch.hpp"
#include "core/sqlite/sqlite.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tolvex::sqlite_store {

// Opens (creating when missing) a store database and sets it up: a busy
// timeout of 5000 ms, incremental auto-vacuum, then the write-ahead log and
// NORMAL synchronisation. The timeout comes first so that another process
// reading the file while it is set up delays the open instead of failing it.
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

// What the retention of one connection remembers between inserts, so that
// an insert costs no walk over the table.
struct RetentionState {
    // The exact number of rows, while the connection's total changes are
    // still `changes_mark` (no other statement has inserted or deleted rows
    // since); counted again otherwise.
    std::optional<std::uint64_t> rows;
    std::int64_t changes_mark = 0;
    // Pages written when the size was last measured; none before the first
    // measure.
    std::optional<std::int64_t> pages_at_size_check;
    // The database's page size, read once.
    std::uint64_t page_size = 0;
    // Rows were deleted since the last vacuum.
    bool vacuum_due = false;
};

// The share of the byte cap that may be written between two measures of the
// size: the measure, and the vacuum and log truncation after deletions, run
// once that much has been written since the last one.
inline constexpr std::uint64_t kSizeCheckShare = 64;

// Keeps the `events` table within `caps` after an insert that began when the
// connection's total changes were `changes_before`, at a cost that does not
// grow with the table:
//   1. the row count is kept exact (counted once, then carried from insert
//      to insert) and the oldest rows beyond `caps.rows` are deleted right
//      away, reading only those rows;
//   2. the byte cap is applied when the connection has written
//      `caps.bytes / kSizeCheckShare` bytes of pages since the last measure
//      (and at the first insert), so the store goes over its byte cap by at
//      most about that much between two measures: while used_bytes exceeds
//      `caps.bytes` (at most 1000 passes), the first time with a non-empty
//      WAL the log is checkpointed (it repeats pages already counted) and
//      measured again; otherwise the oldest max(caps.rows / 10, 1) rows are
//      deleted and the WAL truncated, stopping as soon as the size fits or
//      nothing was deleted;
//   3. the incremental vacuum and the log truncation run after deletions,
//      at those measures only.
// Any failing statement ends the pass with its error.
Result<void, sqlite::Error> keep_within_caps(sqlite::Database& db, const RetentionCaps& caps, RetentionState& state,
                                             std::int64_t changes_before);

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

// The error of one store: `Name::value` ("capture store", "console
// history") opens its messages.
template <class Name>
class StoreError {
public:
    enum class Kind { Sqlite, Io, ThreadGone };

    static StoreError sqlite(sqlite::Error e) { return StoreError(Kind::Sqlite, AnyError(std::move(e))); }
    static StoreError io(IoError e) { return StoreError(Kind::Io, AnyError(std::move(e))); }
    static StoreError thread_gone() { return StoreError(Kind::ThreadGone, std::nullopt); }

    Kind kind() const { return kind_; }

    // "<name> sqlite error: {}", "<name> I/O error: {}", "<name> thread is
    // gone".
    std::string display() const {
        std::string out(Name::value);
        switch (kind_) {
        case Kind::Sqlite:
            return out + " sqlite error: " + source_->display();
        case Kind::Io:
            return out + " I/O error: " + source_->display();
        case Kind::ThreadGone:
            break;
        }
        return out + " thread is gone";
    }
    const AnyError* cause() const { return source_ ? &*source_ : nullptr; }

private:
    StoreError(Kind kind, std::optional<AnyError> source) : kind_(kind), source_(std::move(source)) {}

    Kind kind_;
    std::optional<AnyError> source_;
};

inline constexpr std::size_t kQueueCapacity = 1024;
inline constexpr std::size_t kBroadcastCapacity = 1024;

// One project's connection and its prepared insert (row_store.hpp).
struct ProjectDb;
template <class Row, class Error>
class RowStore;

// How one store lays out its rows.
template <class Row>
struct RowSchema {
    // The database file inside the project's directory.
    std::string_view file_name;
    // Creates (or brings up to date) the `events` table and its indexes;
    // runs at every open.
    Result<void, sqlite::Error> (*create)(sqlite::Database& db);
    // The INSERT statement, prepared once per connection.
    const char* insert;
    // Binds one row to the prepared insert.
    Result<void, sqlite::Error> (*bind)(sqlite::Statement& insert, const Row& row);
};

// One command of a store's queue: the work runs on the store's thread and
// answers its caller through its own one-shot reply; dropping it unrun
// drops the reply (the caller sees ThreadGone).
template <class Row, class Error>
struct RowJob {
    virtual ~RowJob() = default;
    virtual void run(RowStore<Row, Error>& store) = 0;
};

template <class Row, class Error>
struct RowCommand {
    // Empty: ends the thread's loop.
    std::unique_ptr<RowJob<Row, Error>> job;
};

// A cheap, cloneable handle on a per-project row store: a bounded command
// queue (kQueueCapacity) into the store's thread and a broadcast
// (kBroadcastCapacity) on which the thread publishes every stored row, in
// insertion order and with its seq, for every project. Thread-safe.
//
// Lifetime: the thread ends when it receives a shutdown or when the last
// handle is released (the queue then closes); at its end it truncates the
// write-ahead log of every open database and closes it. Releasing the last
// handle waits for that end (a few milliseconds, or the command running at
// that moment).
//
// Each store derives its own handle, adding its queries through
// on_project; the members are defined in row_store.hpp and instantiated in
// the store's .cpp file.
//
// `Row` has a `seq` member; `Error` is a StoreError.
template <class Row, class Error>
class RowStoreHandle {
public:
    // Starts the thread, named `thread_name` (Linux thread names hold at
    // most 15 bytes), for databases `<base_dir>/<project id>/<file>`. Fails
    // with Error::Io when the operating system refuses the thread.
    static Result<RowStoreHandle, Error> spawn(std::string thread_name, std::filesystem::path base_dir,
                                               RowSchema<Row> schema, RetentionCaps caps);

    // A receiver of every row stored from now on, for every project.
    rt::BroadcastReceiver<Row> subscribe() const;

    // Each operation sends one command (waiting while the queue is full) and
    // waits for its reply; a closed queue or a reply dropped without an
    // answer is Error::ThreadGone.

    // Stores a batch in one transaction, keeps the caps, then publishes the
    // rows; seq values are assigned by the store.
    rt::Awaitable<Result<void, Error>> insert(Uuid project_id, std::vector<Row> rows) const;
    // Returns once the thread has closed and forgotten the project's
    // connection, so that its directory can be removed; the next command for
    // the project opens (and creates) the database again.
    rt::Awaitable<Result<void, Error>> reclaim(Uuid project_id) const;

    // Queues the shutdown (waiting for room) and waits until the thread has
    // ended. Every later operation answers ThreadGone.
    rt::Awaitable<void> shutdown() const;

protected:
    RowStoreHandle() = default;

    // Runs `f(ProjectDb&) -> Result<T, sqlite::Error>` on the store's thread
    // with the project's connection (opened first when needed; a failed open
    // is the answer).
    template <class T, class F>
    rt::Awaitable<Result<T, Error>> on_project(Uuid project_id, F f) const;

private:
    template <class T, class F>
    rt::Awaitable<Result<T, Error>> run(F f) const;

    // Declared first so that it is released last: the sender must be gone
    // (closing the queue) before the thread is waited for.
    std::shared_ptr<StoreThread> thread_;
    rt::Sender<RowCommand<Row, Error>> commands_;
    rt::BroadcastSender<Row> rows_;
};

// Runs `sql` (a DELETE on `events`) with its text parameters, then hands the
// freed pages back; the number of deleted rows.
Result<std::uint64_t, sqlite::Error> delete_rows(sqlite::Database& db, std::string_view sql,
                                                 const std::vector<std::string>& params);

} // namespace tolvex::sqlite_store
