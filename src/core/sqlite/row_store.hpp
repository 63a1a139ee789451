#pragma once

// The skeleton of a per-project row store (store.hpp), shared by the capture
// store and the console history and parameterised by the row type: the
// cache of one connection per project (opened on first use, in
// `<base>/<project id>/<file>`), the batch insert in one transaction (rolled
// back on failure), retention after every insert, and the broadcast of the
// stored rows with their seq. Each store keeps its own commands, queries and
// error type; this runs on the store's thread only.
//
// Included only by the stores' .cpp files: the template is instantiated
// there and nowhere else.

#include "core/base/error.hpp"
#include "core/base/result.hpp"
#include "core/base/uuid.hpp"
#include "core/runtime/broadcast.hpp"
#include "core/sqlite/sqlite.hpp"
#include "core/sqlite/store.hpp"

#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tolvex::sqlite_store {

// One project's connection and its prepared insert.
struct ProjectDb {
    sqlite::Database db;
    sqlite::Statement insert; // declared last: finalized before the connection closes
};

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
        auto stored = write_batch(p, rows);
        if (!stored) {
            if (!p.db.autocommit()) {
                (void)p.db.exec("ROLLBACK");
            }
            return Err(Error::sqlite(std::move(stored).error()));
        }
        auto kept = enforce_retention(p.db, caps_);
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

} // namespace tolvex::sqlite_store
