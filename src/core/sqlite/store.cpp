#include "core/sqlite/store.hpp"

#include "core/base/utf8.hpp"

#include <boost/asio/io_context.hpp>

#include <pthread.h>

#include <algorithm>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

namespace tolvex::sqlite_store {

namespace {

constexpr int kMaxByteCapPasses = 1000;
constexpr int kFullAutoVacuum = 2; // PRAGMA auto_vacuum: 0 none, 1 full, 2 incremental
constexpr std::size_t kMaxThreadName = 15;

std::int64_t clamp_to_i64(std::uint64_t n) {
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(n, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
}

std::uint64_t file_length(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<std::uint64_t>(size);
}

} // namespace

Result<sqlite::Database, sqlite::Error> open_store_database(const std::filesystem::path& file) {
    auto db = TRY(sqlite::Database::open(file, sqlite::Database::default_flags()));
    // First of all: switching to WAL and VACUUM need the file to themselves,
    // and without the timeout a reader that has the file open at that moment
    // fails the whole open at once.
    TRY(db.exec("PRAGMA busy_timeout = 5000;"));
    TRY(db.exec("PRAGMA auto_vacuum = INCREMENTAL;"));
    TRY(db.exec("PRAGMA journal_mode = WAL;"));
    TRY(db.exec("PRAGMA synchronous = NORMAL;"));
    // A database created before auto-vacuum was chosen first keeps mode 0
    // until it is rebuilt; VACUUM applies the pending setting (also in WAL
    // mode). This happens once: afterwards the mode reads 2.
    const auto mode = TRY(db.query_int("PRAGMA auto_vacuum;"));
    if (mode != kFullAutoVacuum) {
        TRY(db.exec("VACUUM;"));
    }
    return db;
}

namespace {

struct Usage {
    std::uint64_t pages = 0; // live pages times the page size
    std::uint64_t wal = 0;   // length of the write-ahead log file
    std::uint64_t total() const { return pages + wal; }
};

Result<Usage, sqlite::Error> measure(sqlite::Database& db) {
    const auto pages = TRY(db.query_int("PRAGMA page_count;"));
    const auto free_pages = TRY(db.query_int("PRAGMA freelist_count;"));
    const auto page_size = TRY(db.query_int("PRAGMA page_size;"));
    Usage usage;
    if (pages > 0 && page_size > 0) {
        const auto live = static_cast<std::uint64_t>(std::max<std::int64_t>(pages - free_pages, 0));
        usage.pages = live * static_cast<std::uint64_t>(page_size);
    }
    if (auto name = db.filename(); name && is_valid_utf8(*name)) {
        usage.wal = file_length(*name + "-wal");
    }
    return usage;
}

} // namespace

Result<std::uint64_t, sqlite::Error> used_bytes(sqlite::Database& db) {
    const auto usage = TRY(measure(db));
    return usage.total();
}

namespace {

// Deletes the `count` oldest rows; the number deleted.
Result<std::uint64_t, sqlite::Error> delete_oldest(sqlite::Database& db, std::uint64_t count) {
    auto stmt = TRY(db.prepare("DELETE FROM events WHERE seq IN (SELECT seq FROM events ORDER BY seq ASC LIMIT ?1)"));
    TRY(stmt.bind(1, clamp_to_i64(count)));
    TRY(stmt.run());
    return static_cast<std::uint64_t>(std::max<std::int64_t>(db.changes(), 0));
}

} // namespace

Result<void, sqlite::Error> keep_within_caps(sqlite::Database& db, const RetentionCaps& caps, RetentionState& state,
                                             std::int64_t changes_before) {
    // Whatever fails below leaves the count to be taken again.
    std::optional<std::uint64_t> rows = std::exchange(state.rows, std::nullopt);
    if (rows && changes_before == state.changes_mark) {
        *rows += static_cast<std::uint64_t>(std::max<std::int64_t>(db.total_changes() - changes_before, 0));
    } else {
        rows = static_cast<std::uint64_t>(std::max<std::int64_t>(TRY(db.query_int("SELECT COUNT(*) FROM events;")), 0));
    }
    if (caps.rows > 0 && *rows > caps.rows) {
        const std::uint64_t deleted = TRY(delete_oldest(db, *rows - caps.rows));
        *rows -= std::min(deleted, *rows);
        state.vacuum_due = state.vacuum_due || deleted > 0;
    }

    const std::int64_t pages = db.pages_written();
    if (state.page_size == 0) {
        state.page_size = static_cast<std::uint64_t>(std::max<std::int64_t>(TRY(db.query_int("PRAGMA page_size;")), 1));
    }
    const std::uint64_t written =
        state.pages_at_size_check
            ? static_cast<std::uint64_t>(std::max<std::int64_t>(pages - *state.pages_at_size_check, 0)) * state.page_size
            : 0;
    if (!state.pages_at_size_check || written >= caps.bytes / kSizeCheckShare) {
        // While over the byte cap (at most kMaxByteCapPasses times), delete
        // the oldest max(caps.rows / 10, 1) rows and truncate the log.
        const std::uint64_t batch = std::max<std::uint64_t>(caps.rows / 10, 1);
        bool log_folded = false;
        for (int pass = 0; pass < kMaxByteCapPasses; ++pass) {
            const auto usage = TRY(measure(db));
            if (usage.total() <= caps.bytes) {
                break;
            }
            // The log repeats pages the database already counts; fold it in
            // once before judging that rows must go, so that a fresh batch
            // sitting in the log does not cost the store its rows.
            if (!log_folded && usage.wal > 0) {
                log_folded = true;
                TRY(db.exec("PRAGMA wal_checkpoint(TRUNCATE);"));
                continue;
            }
            const std::uint64_t deleted = TRY(delete_oldest(db, batch));
            if (deleted == 0) {
                break;
            }
            *rows -= std::min(deleted, *rows);
            state.vacuum_due = true;
            TRY(db.exec("PRAGMA wal_checkpoint(TRUNCATE);"));
        }
        if (state.vacuum_due) {
            // sqlite3_exec steps the vacuum to its end: a single step would
            // free only one page.
            TRY(db.exec("PRAGMA incremental_vacuum; PRAGMA wal_checkpoint(TRUNCATE);"));
            state.vacuum_due = false;
        }
        state.pages_at_size_check = db.pages_written();
    }
    state.rows = rows;
    state.changes_mark = db.total_changes();
    return {};
}

Result<std::uint64_t, sqlite::Error> delete_rows(sqlite::Database& db, std::string_view sql,
                                                 const std::vector<std::string>& params) {
    auto stmt = TRY(db.prepare(sql));
    int index = 1;
    for (const auto& param : params) {
        TRY(stmt.bind(index++, std::string_view(param)));
    }
    TRY(stmt.run());
    const auto deleted = static_cast<std::uint64_t>(db.changes());
    TRY(db.exec("PRAGMA incremental_vacuum;"));
    return deleted;
}

void checkpoint_and_close(sqlite::Database& db) {
    if (!db.valid()) {
        return;
    }
    (void)db.exec("PRAGMA wal_checkpoint(TRUNCATE);");
    db.close();
}

// ---------------------------------------------------------------------------
// StoreThread

Result<std::shared_ptr<StoreThread>, IoError> StoreThread::start(std::string name,
                                                                 rt::Awaitable<void> body) {
    if (name.size() > kMaxThreadName) {
        name.resize(kMaxThreadName);
    }
    auto [done_tx, done_rx] = rt::watch(false);
    auto self = std::make_shared<StoreThread>();
    self->finished_ = std::move(done_rx);
    try {
        self->thread_ = std::thread(
            [name = std::move(name), body = std::move(body), done = std::move(done_tx)]() mutable {
                pthread_setname_np(pthread_self(), name.c_str());
                {
                    boost::asio::io_context io(1);
                    // The JoinHandle is dropped: the loop is the thread's only
                    // task and a throw in it is reported by the runtime.
                    (void)rt::spawn(io.get_executor(), std::move(body));
                    io.run();
                }
                done.send(true);
            });
    } catch (const std::system_error& e) {
        return Err(IoError::from_errno(e.code().value()));
    }
    return self;
}

StoreThread::~StoreThread() {
    if (!thread_.joinable()) {
        return;
    }
    if (thread_.get_id() == std::this_thread::get_id()) {
        // Released by the store's own thread: it cannot wait for itself.
        thread_.detach();
        return;
    }
    thread_.join();
}

rt::Awaitable<void> StoreThread::finished() const {
    auto rx = finished_;
    for (;;) {
        if (rx.borrow()) {
            co_return;
        }
        auto changed = co_await rx.changed();
        if (!changed) {
            co_return; // the thread is gone
        }
    }
}

bool StoreThread::is_finished() const {
    return finished_.borrow();
}

} // namespace tolvex::sqlite_store
