/*
 * Wraps SQLite handles in move-only owners and turns failed calls into Error values.
 * Database::open yields a connection and prepare compiles SQL on it into a Statement, which is
 * bound, stepped and read column by column until reset readies it for another round. A Statement
 * keeps the raw connection pointer, not the Database object, and uses it to fetch the message of a
 * failed call. ReadSnapshot adds a transaction to a Database and rolls it back before the handle
 * closes.
 */
#include "core/sqlite/sqlite.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

namespace tolvex::sqlite {

// SQLite owns the message text and a later call on db can replace it, so it is copied into the
// Error at once.
Error Error::from_db(sqlite3* db, int code) {
    const char* message = db != nullptr ? sqlite3_errmsg(db) : nullptr;
    return Error(code, message != nullptr ? message : sqlite3_errstr(code));
}

Error Error::from_code(int code) {
    return Error(code, sqlite3_errstr(code));
}

Error Error::misuse(std::string message) {
    return Error(SQLITE_MISUSE, std::move(message));
}

// ---------------------------------------------------------------------------
// Statement

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    // Without this test a self-move would finalize the statement and then store the dead pointer
    // again. Finalizing null does nothing, so an empty target needs no check.
    if (this != &other) {
        sqlite3_finalize(stmt_);
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

Result<void, Error> Statement::bind(int index, std::int64_t value) {
    const int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) {
        return Err(Error::from_db(db_, rc));
    }
    return {};
}

Result<void, Error> Statement::bind(int index, std::string_view value) {
    const int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                       SQLITE_UTF8);
    if (rc != SQLITE_OK) {
        return Err(Error::from_db(db_, rc));
    }
    return {};
}

Result<void, Error> Statement::bind_null(int index) {
    const int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) {
        return Err(Error::from_db(db_, rc));
    }
    return {};
}

Result<void, Error> Statement::bind(int index, const std::optional<std::string>& value) {
    if (value) {
        // An empty string is still bound as text, so it stays distinct from nullopt, which becomes
        // NULL.
        return bind(index, std::string_view(*value));
    }
    return bind_null(index);
}

Result<bool, Error> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    // SQLITE_ROW (100) and SQLITE_DONE (101) are non-zero yet mean success, so a test against
    // SQLITE_OK, as in bind, would turn every step into an error.
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    return Err(Error::from_db(db_, rc));
}

Result<void, Error> Statement::run() {
    for (;;) {
        auto more = step();
        if (!more) {
            return Err(std::move(more).error());
        }
        if (!*more) {
            return {};
        }
    }
}

void Statement::reset() {
    // The code returned here only repeats a failure that step() has already reported. Parameters
    // left unbound after the clearing read as NULL.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

// Columns count from 0, while bind counts from 1. The type is asked for before the value is read,
// because reading can convert the value and make its type unreliable.
ColumnType Statement::column_type(int index) const {
    switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Float;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
    }
}

namespace {
std::string_view type_name(ColumnType t) {
    switch (t) {
    case ColumnType::Integer: return "Integer";
    case ColumnType::Float: return "Real";
    case ColumnType::Text: return "Text";
    case ColumnType::Blob: return "Blob";
    case ColumnType::Null: break;
    }
    return "Null";
}
} // namespace

// Reading an integer from column 2, named seq, when it holds text gives "invalid column type Text
// at index 2, name seq (expected Integer)".
Error Statement::type_error(int index, std::string_view wanted) const {
    const char* name = sqlite3_column_name(stmt_, index);
    return Error::misuse(fmt::format("invalid column type {} at index {}, name {} (expected {})",
                                     type_name(column_type(index)), index,
                                     name != nullptr ? name : "?", wanted));
}

Result<std::int64_t, Error> Statement::column_int64(int index) const {
    if (column_type(index) != ColumnType::Integer) {
        return Err(type_error(index, "Integer"));
    }
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<std::string, Error> Statement::column_text(int index) const {
    if (column_type(index) != ColumnType::Text) {
        return Err(type_error(index, "Text"));
    }
    // The text is fetched before its size: the fetch may convert the value to UTF-8, and the size
    // then counts the converted bytes. The result is a copy because the pointer dies with the next
    // step, reset or finalize.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    const int size = sqlite3_column_bytes(stmt_, index);
    if (text == nullptr) {
        return std::string();
    }
    return std::string(text, static_cast<std::size_t>(size));
}

int Statement::column_count() const {
    return sqlite3_column_count(stmt_);
}

std::string Statement::column_name(int index) const {
    const char* name = sqlite3_column_name(stmt_, index);
    return name != nullptr ? std::string(name) : std::string();
}

std::string Statement::column_decltype(int index) const {
    const char* type = sqlite3_column_decltype(stmt_, index);
    return type != nullptr ? std::string(type) : std::string();
}

double Statement::column_double(int index) const {
    return sqlite3_column_double(stmt_, index);
}

std::string Statement::column_bytes(int index) const {
    const auto type = column_type(index);
    if (type != ColumnType::Text && type != ColumnType::Blob) {
        return {};
    }
    const auto* data = type == ColumnType::Blob ? static_cast<const char*>(sqlite3_column_blob(stmt_, index))
                                                : reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    const int size = sqlite3_column_bytes(stmt_, index);
    return data != nullptr ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

Result<std::optional<std::string>, Error> Statement::column_optional_text(int index) const {
    // NULL is caught first because column_text rejects it; another type, such as an integer, still
    // comes back as column_text's error.
    if (column_type(index) == ColumnType::Null) {
        return std::optional<std::string>();
    }
    auto text = column_text(index);
    if (!text) {
        return Err(std::move(text).error());
    }
    return std::optional<std::string>(std::move(*text));
}

// ---------------------------------------------------------------------------
// Database

int Database::default_flags() {
    return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
}

Result<Database, Error> Database::open(const std::filesystem::path& path, int flags) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // The message belongs to the handle, so the Error is made before the close. A failed open
        // can still hand back a handle, and closing null is harmless.
        Error error = Error::from_db(db, rc);
        sqlite3_close_v2(db);
        return Err(std::move(error));
    }
    // Full result codes in messages and errors, as the stores report them.
    sqlite3_extended_result_codes(db, 1);
    return Database(db);
}

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

Database::~Database() {
    close();
}

void Database::close() {
    if (db_ != nullptr) {
        // close_v2 defers the real close until the last statement is
        // finalized, so an owner that keeps statements elsewhere is safe.
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

Result<void, Error> Database::exec(const std::string& sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        // SQLite allocated message, so its text is copied into the Error before sqlite3_free
        // releases it. Statements of sql that ran before the failing one keep their effect unless
        // an enclosing transaction is rolled back.
        Error error(rc, message != nullptr ? message : sqlite3_errstr(rc));
        sqlite3_free(message);
        return Err(std::move(error));
    }
    return {};
}

Result<Statement, Error> Database::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return Err(Error::from_db(db_, rc));
    }
    // SQL made only of blanks or comments compiles with SQLITE_OK but yields no statement.
    if (stmt == nullptr) {
        return Err(Error::misuse("empty SQL statement"));
    }
    return Statement(db_, stmt);
}

Result<std::int64_t, Error> Database::query_int(const std::string& sql) {
    auto stmt = TRY(prepare(sql));
    const bool row = TRY(stmt.step());
    // An aggregate such as MAX over an empty table still returns a row, holding NULL; it passes
    // this test and fails in column_int64 instead.
    if (!row) {
        return Err(Error::misuse(fmt::format("no row returned by {}", sql)));
    }
    return stmt.column_int64(0);
}

std::int64_t Database::last_insert_rowid() const {
    return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_));
}

std::int64_t Database::changes() const {
    return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

std::int64_t Database::total_changes() const {
    return static_cast<std::int64_t>(sqlite3_total_changes64(db_));
}

std::int64_t Database::pages_written() const {
    int current = 0;
    int highest = 0;
    // The final 0 leaves the counter running, so the difference of two readings is the pages
    // written between them, which is how keep_within_caps uses it.
    if (sqlite3_db_status(db_, SQLITE_DBSTATUS_CACHE_WRITE, &current, &highest, 0) != SQLITE_OK) {
        return 0;
    }
    return current;
}

bool Database::autocommit() const {
    return sqlite3_get_autocommit(db_) != 0;
}

std::optional<std::string> Database::filename() const {
    const char* name = sqlite3_db_filename(db_, "main");
    if (name == nullptr || *name == '\0') {
        return std::nullopt;
    }
    return std::string(name);
}

Result<ReadSnapshot, Error> ReadSnapshot::begin(Database db) {
    TRY(db.exec("BEGIN DEFERRED"));
    return ReadSnapshot(std::move(db));
}

ReadSnapshot& ReadSnapshot::operator=(ReadSnapshot&& other) noexcept {
    if (this != &other) {
        // The ROLLBACK has to go out while the old handle is still open; the base assignment then
        // closes it.
        end();
        Database::operator=(std::move(other));
    }
    return *this;
}

ReadSnapshot::~ReadSnapshot() {
    end();
}

void ReadSnapshot::end() {
    // valid() comes first so that a moved-from object does not query a null handle. Asking SQLite,
    // rather than keeping a flag, also covers a transaction it has already rolled back by itself
    // after an error.
    if (valid() && !autocommit()) {
        (void)exec("ROLLBACK");
    }
}

} // namespace tolvex::sqlite
