/*
 * Finds the SQLite files that hold a project's local binding data, opens them and turns their rows
 * into JSON. A caller gets a StateRoot from the project directory, passes it with a binding to a
 * finder, opens the path found for reading or writing, and runs the count and page queries on the
 * connection. Finders answer with no path where there is no data, and opening such a path gives
 * NoLocalData, so a project that has never run is an ordinary case.
 */
#include "core/bindings/reading.hpp"

#include "core/base/fd.hpp"
#include "core/base/utf8.hpp"
#include "core/wrangler/config.hpp"

#include <sqlite3.h>

#include <fcntl.h>

#include <cmath>
#include <system_error>

namespace tolvex::bindings {

namespace fs = std::filesystem;

// Tests the project directory only. The state directory below it may be absent; the finders then
// find nothing.
Result<StateRoot, BindingsError> StateRoot::of(const fs::path& project_dir) {
    std::error_code ec;
    if (!fs::is_directory(project_dir, ec)) {
        return Err(BindingsError::project_dir_not_found(project_dir));
    }
    return StateRoot(project_dir / ".wrangler" / "state" / "v3");
}

// True for a name that stays one entry of its parent directory: db1 and .env pass, a/b and .. do
// not. An empty name would give the parent itself, and a NUL would cut the path short in system
// calls.
bool is_safe_component(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// A preview id that is present wins, even an empty one, which find_d1_db then refuses. With
// preview p1 and database d7 the identity is p1.
const std::string& d1_identity(const wrangler::D1Binding& binding) {
    return binding.preview_database_id ? *binding.preview_database_id : binding.database_id;
}
const std::string& kv_identity(const wrangler::KvBinding& binding) {
    return binding.preview_id ? *binding.preview_id : binding.id;
}
const std::string& r2_identity(const wrangler::R2Binding& binding) {
    return binding.preview_bucket_name ? *binding.preview_bucket_name : binding.bucket_name;
}

namespace {
// Each text is both a directory name and an argument of the object file lookup, so it must match
// what is on disk.
constexpr std::string_view kD1Objects = "miniflare-D1DatabaseObject";
constexpr std::string_view kKvObjects = "miniflare-KVNamespaceObject";
constexpr std::string_view kR2Objects = "miniflare-R2BucketObject";
} // namespace

// A store identity that is not one plain name (it comes from a
// configuration anyone may have committed) finds no file, so no path ever
// leaves the state directory.
std::optional<fs::path> find_d1_db(const StateRoot& root, const wrangler::D1Binding& binding) {
    const auto& id = d1_identity(binding);
    if (!is_safe_component(id)) {
        return std::nullopt;
    }
    // For D1 the plain file d1/<id>/db.sqlite wins over the object file; KV and R2 below try the
    // object file first.
    auto direct = root.path() / "d1" / id / "db.sqlite";
    if (reading::has_metadata(direct)) {
        return direct;
    }
    return miniflare_object_sqlite(root.path() / "d1" / kD1Objects, kD1Objects, id);
}

std::optional<fs::path> find_kv_db(const StateRoot& root, const wrangler::KvBinding& binding) {
    const auto& id = kv_identity(binding);
    if (!is_safe_component(id)) {
        return std::nullopt;
    }
    if (auto object = miniflare_object_sqlite(root.path() / "kv" / kKvObjects, kKvObjects, id)) {
        return object;
    }
    // Falls back to a directory named after the id, where the file's own name is not known and the
    // first fitting one is taken.
    return find_sqlite_in_dir(root.path() / "kv" / id);
}

std::optional<fs::path> find_r2_db(const StateRoot& root, const wrangler::R2Binding& binding) {
    const auto& name = r2_identity(binding);
    if (!is_safe_component(name)) {
        return std::nullopt;
    }
    if (auto object = miniflare_object_sqlite(root.path() / "r2" / kR2Objects, kR2Objects, name)) {
        return object;
    }
    // The R2 fallback lies one level deeper than that of KV: r2/<name>, then the object directory.
    return find_sqlite_in_dir(root.path() / "r2" / name / kR2Objects);
}

// Takes the first match in directory order, which is unspecified. A missing directory sets ec and
// gives none. x.sqlite fits; x.sqlite-wal does not, since its extension is .sqlite-wal.
std::optional<fs::path> find_sqlite_in_dir(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const auto& path = it->path();
        if (path.extension() == ".sqlite" && path.filename() != "metadata.sqlite") {
            return path;
        }
    }
    return std::nullopt;
}

namespace {

// The path is tested first so that a missing file is NoLocalData naming the binding, not an SQLite
// error. Neither caller passes the create flag, so opening makes no file. With NOMUTEX SQLite does
// not lock the connection itself: two threads must not use it at the same time.
Result<sqlite::Database, BindingsError> open_existing(const fs::path& path, std::string_view binding, int mode) {
    if (!reading::has_metadata(path)) {
        return Err(BindingsError::no_local_data(std::string(binding)));
    }
    auto db = TRY(reading::from_sqlite(sqlite::Database::open(path, mode | SQLITE_OPEN_NOMUTEX)));
    // The dev server may hold a lock on the file for a moment.
    if (const int rc = sqlite3_busy_timeout(db.raw(), 5000); rc != SQLITE_OK) {
        return Err(BindingsError::sqlite(sqlite::Error::from_db(db.raw(), rc)));
    }
    return db;
}

} // namespace

// The connection moves into the snapshot, so queries made through the result share that one
// snapshot.
Result<sqlite::ReadSnapshot, BindingsError> open_readonly(const fs::path& path, std::string_view binding) {
    auto db = TRY(open_existing(path, binding, SQLITE_OPEN_READONLY));
    return reading::from_sqlite(sqlite::ReadSnapshot::begin(std::move(db)));
}

Result<sqlite::Database, BindingsError> open_readwrite(const fs::path& path, std::string_view binding) {
    return open_existing(path, binding, SQLITE_OPEN_READWRITE);
}

json::Value sqlite_to_json(const sqlite::Statement& statement, int column) {
    switch (statement.column_type(column)) {
    case sqlite::ColumnType::Null:
        return nullptr;
    case sqlite::ColumnType::Integer:
        return statement.column_int64(column).value();
    case sqlite::ColumnType::Float: {
        const double value = statement.column_double(column);
        // JSON has no infinity or NaN, so such a value becomes null.
        return std::isfinite(value) ? json::Value(value) : json::Value(nullptr);
    }
    case sqlite::ColumnType::Text:
        return statement.column_bytes(column);
    case sqlite::ColumnType::Blob: {
        auto bytes = statement.column_bytes(column);
        // A blob that is valid UTF-8 is shown as text. The two bytes FF FE are not, and give
        // [blob: 2 bytes].
        if (is_valid_utf8(bytes)) {
            return bytes;
        }
        return fmt::format("[blob: {} bytes]", bytes.size());
    }
    }
    return nullptr;
}

// An identifier cannot be bound as a parameter, so it is quoted into the SQL text with each inner
// quote doubled: a"b becomes "a""b".
std::string quote_ident(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    return out + "\"";
}

// Escapes the LIKE wildcards and the escape character itself: a_5% becomes a\_5\%%, where the last
// % matches the rest of the key. The query must say ESCAPE '\'. An empty prefix gives %, which
// matches any text.
std::string like_prefix_pattern(std::string_view prefix) {
    std::string out;
    for (char c : prefix) {
        if (c == '%' || c == '_' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "%";
}

namespace reading {

// The table goes into the SQL text as it is, so it must be a ready identifier; the prefix is
// bound.
Result<std::uint64_t, BindingsError> count_keys(sqlite::Database& db, std::string_view table,
                                                const std::optional<std::string>& prefix) {
    if (!prefix) {
        return count_of(db, fmt::format("SELECT COUNT(*) FROM {}", table));
    }
    auto statement =
        TRY(from_sqlite(db.prepare(fmt::format("SELECT COUNT(*) FROM {} WHERE key LIKE ?1 ESCAPE '\\'", table))));
    TRY(from_sqlite(statement.bind(1, std::string_view(like_prefix_pattern(*prefix)))));
    TRY(from_sqlite(statement.step()));
    const auto count = TRY(from_sqlite(statement.column_int64(0)));
    // Clamped before the cast, as a negative number would wrap to a huge unsigned one.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(count, 0));
}

// Returns the statement bound but not stepped: the caller's first step() gives the first row.
// Offset 20 with limit 10 gives the 21st to 30th matching keys in key order.
Result<sqlite::Statement, BindingsError> key_page(sqlite::Database& db, std::string_view table,
                                                  std::string_view columns, const std::optional<std::string>& prefix,
                                                  std::uint64_t offset, std::uint64_t limit) {
    auto statement = TRY(from_sqlite(db.prepare(fmt::format(
        "SELECT {} FROM {} WHERE key LIKE ?1 ESCAPE '\\' ORDER BY key LIMIT ?2 OFFSET ?3", columns, table))));
    const std::string pattern = prefix ? like_prefix_pattern(*prefix) : std::string("%");
    TRY(from_sqlite(statement.bind(1, std::string_view(pattern))));
    TRY(from_sqlite(statement.bind(2, sql_count(limit))));
    TRY(from_sqlite(statement.bind(3, sql_count(offset))));
    return statement;
}

// NULL, malformed text and a JSON null all come out as null; a caller cannot tell them apart.
json::Value metadata_json(const std::optional<std::string>& text) {
    if (!text) {
        return nullptr;
    }
    auto parsed = json::parse(*text);
    return parsed ? std::move(*parsed) : json::Value(nullptr);
}

// The index is reached only for an object that has the key. A member that is itself null looks
// like a missing one.
json::Value member_or_null(const std::optional<json::Value>& document, const char* key) {
    if (!document || !document->is_object() || !document->contains(key)) {
        return nullptr;
    }
    return (*document)[key];
}

Result<std::string, BindingsError> read_whole_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return Err(BindingsError::io(IoError::last_os_error()));
    }
    auto bytes = read_all(fd.get());
    if (!bytes) {
        return Err(BindingsError::io(bytes.error()));
    }
    return std::move(*bytes);
}

// Follows symbolic links, so a dangling one counts as absent; a directory counts as present. A
// path whose status cannot be read counts as absent.
bool has_metadata(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    return !ec && fs::exists(status);
}

// Picks files by the rule of find_sqlite_in_dir but returns all of them, in directory order, and
// reports errors.
Result<std::vector<fs::path>, BindingsError> instance_files_in(const fs::path& dir) {
    std::vector<fs::path> files;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const auto& path = it->path();
        if (path.extension() == ".sqlite" && path.filename() != "metadata.sqlite") {
            files.push_back(path);
        }
    }
    // Set when the directory could not be opened or a step failed midway; the files found so far
    // are then dropped. An empty directory is no error and gives an empty list.
    if (ec) {
        return Err(BindingsError::io(IoError::from_errno(ec.value())));
    }
    return files;
}

} // namespace reading

} // namespace tolvex::bindings
