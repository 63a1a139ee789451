#pragma once

// A thin RAII layer over libsqlite3: a connection, a prepared statement and
// the error value of a failed call. Nothing here is shared between threads:
// a Database and its statements belong to the thread that opened it (the
// stores open their connections without SQLite's own mutex).
//
// Column readers check the stored type the way the stores need it: text
// columns must hold TEXT, integer columns INTEGER; a NULL or another type is
// an error naming the column, never a silent conversion.

#include "core/base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace tolvex::sqlite {

// A failed SQLite call: its result code and the connection's message
// ("no such table: events", "database is locked", ...).
class Error {
public:
    Error(int code, std::string message) : code_(code), message_(std::move(message)) {}

    // The connection's current message for result code `code`.
    static Error from_db(sqlite3* db, int code);
    // The generic text of a result code (for calls without a connection).
    static Error from_code(int code);
    // A failure found by this layer (a column of the wrong type, ...).
    static Error misuse(std::string message);

    int code() const { return code_; }
    std::string display() const { return message_; }

    friend bool operator==(const Error&, const Error&) = default;

private:
    int code_;
    std::string message_;
};

// The stored type of a column value.
enum class ColumnType { Integer, Float, Text, Blob, Null };

class Statement {
public:
    Statement() = default;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1. Text is copied by SQLite.
    Result<void, Error> bind(int index, std::int64_t value);
    Result<void, Error> bind(int index, std::string_view value);
    Result<void, Error> bind_null(int index);
    Result<void, Error> bind(int index, const std::optional<std::string>& value);

    // One step: true when a row is available, false when the statement is
    // done.
    Result<bool, Error> step();
    // Steps to the end, ignoring any rows.
    Result<void, Error> run();

    // Makes the statement ready to run again and drops its parameters.
    void reset();

    ColumnType column_type(int index) const;
    // INTEGER only.
    Result<std::int64_t, Error> column_int64(int index) const;
    // TEXT only.
    Result<std::string, Error> column_text(int index) const;
    // NULL or TEXT.
    Result<std::optional<std::string>, Error> column_optional_text(int index) const;

    // Columns of the result, their names and declared types ("" for an
    // expression or a column declared without a type).
    int column_count() const;
    std::string column_name(int index) const;
    std::string column_decltype(int index) const;
    // The value as SQLite converts it, whatever its stored type.
    double column_double(int index) const;
    // The bytes of a TEXT or BLOB value ("" for any other type).
    std::string column_bytes(int index) const;

    bool valid() const { return stmt_ != nullptr; }

    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

private:
    Error type_error(int index, std::string_view wanted) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

class Database {
public:
    // SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
    // SQLITE_OPEN_NOMUTEX: create when missing, one thread only.
    static int default_flags();

    // Opens `path` with `flags`. A failed open releases the half-made handle.
    static Result<Database, Error> open(const std::filesystem::path& path, int flags);

    Database() = default;
    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    // Closes the connection (statements still open are finalized with it).
    ~Database();

    // Runs every statement of `sql` to completion.
    Result<void, Error> exec(const std::string& sql);
    Result<Statement, Error> prepare(std::string_view sql);
    // The first column of the first row of `sql`, which must be an integer.
    Result<std::int64_t, Error> query_int(const std::string& sql);

    std::int64_t last_insert_rowid() const;
    // Rows changed by the last INSERT, UPDATE or DELETE.
    std::int64_t changes() const;
    // Rows changed by every INSERT, UPDATE and DELETE since the open.
    std::int64_t total_changes() const;
    // Pages this connection has written out of its cache (to the database
    // or its write-ahead log) since the open.
    std::int64_t pages_written() const;
    // Whether no transaction is open.
    bool autocommit() const;
    // The file of the "main" database as SQLite reports it; nullopt for an
    // in-memory or temporary database.
    std::optional<std::string> filename() const;

    bool valid() const { return db_ != nullptr; }
    sqlite3* raw() const { return db_; }

    // Closes now (a no-op for a closed or moved-from connection).
    void close();

private:
    explicit Database(sqlite3* db) : db_(db) {}

    sqlite3* db_ = nullptr;
};

// A connection that holds one read transaction from `begin` until it
// closes: every statement run on it reads the state of the database its
// first read found,
// whatever other connections commit meanwhile, so a count and the page of
// rows it counts always agree. The transaction is deferred and only reads:
// it takes no write lock, and in WAL mode a writer never waits for it. It
// ends (ROLLBACK, which for a transaction that wrote nothing is the same as
// COMMIT) before the connection closes, on every way out of its owner.
class ReadSnapshot : public Database {
public:
    // `db` with its read transaction begun.
    static Result<ReadSnapshot, Error> begin(Database db);

    ReadSnapshot(ReadSnapshot&& other) noexcept = default;
    ReadSnapshot& operator=(ReadSnapshot&& other) noexcept;
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;
    ~ReadSnapshot();

private:
    explicit ReadSnapshot(Database db) : Database(std::move(db)) {}

    // Ends the transaction when one is open.
    void end();
};

} // namespace tolvex::sqlite
