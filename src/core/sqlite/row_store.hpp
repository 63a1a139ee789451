#pragma once

// The skeleton of a per-project row store (store.hpp), shared by the capture
// store and the console history and parameterised by the row type: the
// cache of one connection per project (opened on first use, in
// `<base>/<project id>/<file>`), the batch insert in one transaction (rolled
// back on failure), retention after every insert (keep_within_caps: exact
// for the row cap, the byte cap measured as writes add up), the broadcast of the
// stored rows with their seq, the thread's command loop and the members of
// RowStoreHandle. Each store keeps its own queries and row decoding; the
// RowStore runs on the store's thread only.
//
// Included only by the stores' .cpp files: the templates are instantiated
// there and nowhere else.

#include "core/base/error.hpp"
#include "core/base/result.hpp"
#include "core/base/uuid.hpp"
#include "core/runtime/broadcast.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/sqlite/sqlite.hpp"
#include "core/sqlite/store.hpp"

#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tolvex::sqlite_store {

// One project's connection and its prepared insert.
struct ProjectDb {
    sqlite::Database db;
    RetentionState retention;
    sqlite::Statement insert; // declared last: finalized before the connection closes
};

// `Row` has a `seq` member; `Error` has the factories `sqlite(sqlite::Error)`
// and `io(IoError)`.
template <class Row, class Error>
class RowStore {
public:
    RowStore(std::filesystem::path base, RowSchema<Row> schema, RetentionCaps caps,
             rt::BroadcastSender<Row> rows)
        : base_(std::move(base)), schema_(schema), caps_(caps), rows_(std::move(rows)) {}

    template <class T>
    static Result<T, Error> map_sqlite(Result<T, sqlite::Error> r) {
        if (!r) {
            return Err(Error::sqlite(std::move(r).error()));
        }
        return Result<T, Error>(std::move(*r));
    }

    // Runs `f` on the project's connection, opening it first when needed; a
    // failed open is the answer and nothing is cached.
    template <class F>
    auto with_project(const Uuid& project_id, F&& f) -> decltype(f(std::declval<ProjectDb&>())) {
        auto it = dbs_.find(project_id);
        if (it == dbs_.end()) {
            auto opened = open_project(project_id);
            if (!opened) {
                return Err(std::move(opened).error());
            }
            it = dbs_.emplace(project_id, std::move(*opened)).first;
        }
        return f(*it->second);
    }

    // Stores the batch in one transaction, keeps the caps, then announces
    // the stored rows (with their seq) in order. A failed batch is rolled
    // back and nothing is announced; a failed retention pass leaves the
    // rows committed but unannounced.
    Result<void, Error> insert(ProjectDb& p, const std::vector<Row>& rows) {
        const std::int64_t changes_before = p.db.total_changes();
        auto stored = write_batch(p, rows);
        if (!stored) {
            if (!p.db.autocommit()) {
                (void)p.db.exec("ROLLBACK");
            }
            return Err(Error::sqlite(std::move(stored).error()));
        }
        auto kept = keep_within_caps(p.db, caps_, p.retention, changes_before);
        if (!kept) {
            return Err(Error::sqlite(std::move(kept).error()));
        }
        for (auto& row : *stored) {
            rows_.send(std::move(row));
        }
        return {};
    }

    // Closes and forgets the project's connection.
    void reclaim(const Uuid& project_id) { dbs_.erase(project_id); }

    // Truncates the write-ahead log of every open database and closes it.
    void close_all() {
        for (auto& [id, p] : dbs_) {
            p->insert = sqlite::Statement();
            checkpoint_and_close(p->db);
        }
        dbs_.clear();
    }

private:
    Result<std::unique_ptr<ProjectDb>, Error> open_project(const Uuid& project_id) {
        const auto dir = base_ / project_id.to_string();
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) {
            return Err(Error::io(IoError::from_errno(ec.value())));
        }
        auto opened = [&]() -> Result<std::unique_ptr<ProjectDb>, sqlite::Error> {
            auto p = std::make_unique<ProjectDb>();
            p->db = TRY(open_store_database(dir / schema_.file_name));
            TRY(schema_.create(p->db));
            p->insert = TRY(p->db.prepare(schema_.insert));
            return p;
        }();
        return map_sqlite(std::move(opened));
    }

    Result<std::vector<Row>, sqlite::Error> write_batch(ProjectDb& p, const std::vector<Row>& rows) {
        TRY(p.db.exec("BEGIN DEFERRED"));
        std::vector<Row> stored;
        stored.reserve(rows.size());
        for (const auto& row : rows) {
            p.insert.reset();
            TRY(schema_.bind(p.insert, row));
            TRY(p.insert.run());
            Row copy = row;
            copy.seq = p.db.last_insert_rowid();
            stored.push_back(std::move(copy));
        }
        p.insert.reset();
        TRY(p.db.exec("COMMIT"));
        return stored;
    }

    std::filesystem::path base_;
    RowSchema<Row> schema_;
    RetentionCaps caps_;
    rt::BroadcastSender<Row> rows_;
    std::unordered_map<Uuid, std::unique_ptr<ProjectDb>> dbs_;
};

// ---------------------------------------------------------------------------
// The store's thread and its handle

template <class Row, class Error, class T, class F>
class Job final : public RowJob<Row, Error> {
public:
    Job(F f, rt::OneshotSender<Result<T, Error>> reply) : f_(std::move(f)), reply_(std::move(reply)) {}

    void run(RowStore<Row, Error>& store) override { reply_.send(f_(store)); }

private:
    F f_;
    rt::OneshotSender<Result<T, Error>> reply_;
};

// Serves the queue until a shutdown command or until every sender is gone.
template <class Row, class Error>
rt::Awaitable<void> serve_rows(std::filesystem::path base, RowSchema<Row> schema, RetentionCaps caps,
                               rt::Receiver<RowCommand<Row, Error>> commands, rt::BroadcastSender<Row> rows) {
    RowStore<Row, Error> store(std::move(base), schema, caps, std::move(rows));
    for (;;) {
        auto command = co_await commands.recv();
        if (!command || !command->job) {
            break;
        }
        command->job->run(store);
    }
    // Refuse further commands at once; those still queued are dropped with
    // their replies (their callers see ThreadGone).
    commands.close();
    store.close_all();
}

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

// Queues `shutdown` (waiting for room; a closed queue is fine) and waits for
// the thread to end.
template <class Command>
rt::Awaitable<void> shutdown_thread(rt::Sender<Command> commands, Command shutdown,
                                    std::shared_ptr<StoreThread> thread) {
    (void)co_await commands.send(std::move(shutdown));
    co_await thread->finished();
}

template <class Row, class Error>
Result<RowStoreHandle<Row, Error>, Error> RowStoreHandle<Row, Error>::spawn(std::string thread_name,
                                                                            std::filesystem::path base_dir,
                                                                            RowSchema<Row> schema,
                                                                            RetentionCaps caps) {
    auto [commands_tx, commands_rx] = rt::channel<RowCommand<Row, Error>>(kQueueCapacity);
    // The first receiver is dropped: only subscribers made later see rows.
    auto [rows_tx, first_rx] = rt::broadcast<Row>(kBroadcastCapacity);
    { auto dropped = std::move(first_rx); }
    auto body = serve_rows<Row, Error>(std::move(base_dir), schema, caps, std::move(commands_rx), rows_tx);
    auto thread = StoreThread::start(std::move(thread_name), std::move(body));
    if (!thread) {
        return Err(Error::io(std::move(thread).error()));
    }
    RowStoreHandle handle;
    handle.thread_ = std::move(*thread);
    handle.commands_ = std::move(commands_tx);
    handle.rows_ = std::move(rows_tx);
    return handle;
}

template <class Row, class Error>
rt::BroadcastReceiver<Row> RowStoreHandle<Row, Error>::subscribe() const {
    return rows_.subscribe();
}

template <class Row, class Error>
template <class T, class F>
rt::Awaitable<Result<T, Error>> RowStoreHandle<Row, Error>::run(F f) const {
    auto [reply_tx, reply_rx] = rt::oneshot<Result<T, Error>>();
    RowCommand<Row, Error> command{std::make_unique<Job<Row, Error, T, F>>(std::move(f), std::move(reply_tx))};
    return request(commands_, std::move(command), std::move(reply_rx), Error::thread_gone());
}

template <class Row, class Error>
template <class T, class F>
rt::Awaitable<Result<T, Error>> RowStoreHandle<Row, Error>::on_project(Uuid project_id, F f) const {
    return run<T>([project_id, f = std::move(f)](RowStore<Row, Error>& store) mutable {
        return store.with_project(project_id, [&](ProjectDb& p) { return RowStore<Row, Error>::map_sqlite(f(p)); });
    });
}

template <class Row, class Error>
rt::Awaitable<Result<void, Error>> RowStoreHandle<Row, Error>::insert(Uuid project_id, std::vector<Row> rows) const {
    return run<void>([project_id, rows = std::move(rows)](RowStore<Row, Error>& store) {
        return store.with_project(project_id, [&](ProjectDb& p) { return store.insert(p, rows); });
    });
}

template <class Row, class Error>
rt::Awaitable<Result<void, Error>> RowStoreHandle<Row, Error>::reclaim(Uuid project_id) const {
    return run<void>([project_id](RowStore<Row, Error>& store) {
        store.reclaim(project_id);
        return Result<void, Error>{};
    });
}

template <class Row, class Error>
rt::Awaitable<void> RowStoreHandle<Row, Error>::shutdown() const {
    return shutdown_thread(commands_, RowCommand<Row, Error>{}, thread_);
}

} // namespace tolvex::sqlite_store
