/*
 * Reads the state that the Workers dev server keeps below a project's `.wrangler/state/v3`, and
 * creates and deletes secrets there. An operation resolves the state root, finds the SQLite file
 * behind a binding, opens it, and copies rows into plain records, which the to_json templates turn
 * into JSON. KV values, R2 objects and secrets lie outside the database in blob files named by a
 * row's blob id, so reading one takes a row lookup and then a file read. The LocalBindings
 * operations report failures as a BindingsError, while the presence checks and counters at the end
 * answer false or an empty optional. No connection is kept between calls, so two calls in a row
 * may see different data.
 */
#include "core/bindings/local.hpp"

#include "core/base/fd.hpp"
#include "core/base/time.hpp"
#include "core/base/utf8.hpp"
#include "core/base/text.hpp"
#include "core/base/uuid.hpp"
#include "core/units/selector.hpp"
#include "core/wrangler/config.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <span>
#include <thread>
#include <tuple>

#include <cmath>
#include <system_error>

namespace tolvex::bindings {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Errors

BindingsError BindingsError::project_dir_not_found(const fs::path& path) {
    return {Kind::ProjectDirNotFound, path.string()};
}
BindingsError BindingsError::no_local_data(std::string binding) {
    return {Kind::NoLocalData, std::move(binding)};
}
BindingsError BindingsError::sqlite(const sqlite::Error& error) {
    return {Kind::SqliteError, error.display()};
}
BindingsError BindingsError::io(const IoError& error) {
    return {Kind::IoError, error.display()};
}
BindingsError BindingsError::blob_not_found(const fs::path& path) {
    return {Kind::BlobNotFound, path.string()};
}
BindingsError BindingsError::table_not_found(std::string table) {
    return {Kind::TableNotFound, std::move(table)};
}

// The detail stored here is a complete sentence, unlike that of the other makers, which hold a
// bare path, name or message. display() therefore returns it without a prefix.
BindingsError BindingsError::defined_in_another_worker(std::string_view binding, std::string_view script_name) {
    return {Kind::DefinedInAnotherWorker,
            fmt::format("binding '{}' is defined in another Worker ('{}')", binding, script_name)};
}

// Builds the text from the kind and the stored detail. The switch has no default, so a compiler
// can point out a Kind that lacks a case; the return after it covers a value outside the enum.
std::string BindingsError::display() const {
    switch (kind_) {
    case Kind::ProjectDirNotFound:
        return "project directory not found: " + detail_;
    case Kind::NoLocalData:
        return fmt::format("no local data found for binding '{}' (has wrangler dev been run?)", detail_);
    case Kind::DefinedInAnotherWorker:
        return detail_;
    case Kind::SqliteError:
        return "SQLite error: " + detail_;
    case Kind::IoError:
        return "IO error: " + detail_;
    case Kind::BlobNotFound:
        return "blob not found: " + detail_;
    case Kind::TableNotFound:
        return "table not found: " + detail_;
    case Kind::JsonError:
        return "JSON error: " + detail_;
    }
    return detail_;
}

// ---------------------------------------------------------------------------
// Object ids

std::array<unsigned char, 16> hmac16(const std::array<unsigned char, 32>& key, std::string_view message) {
    // HMAC writes the whole digest, 32 bytes for SHA-256, so the buffer must hold more than the 16
    // bytes that are returned. EVP_MAX_MD_SIZE is room enough for any digest of the library.
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
         message.size(), mac, &length);
    // The first 16 of the 32 digest bytes are kept, so that two such results side by side make one
    // 32-byte object id.
    std::array<unsigned char, 16> out{};
    std::copy_n(mac, out.size(), out.begin());
    return out;
}

// Derives the id from which a database file takes its name. The key is the SHA-256 of
// `unique_key`; the first half is the shortened HMAC of `name`, and the second half is the
// shortened HMAC of the first. The 16 + 16 bytes give 64 lowercase hex digits. The result must
// match the dev server's file names digit for digit: after a change to any step, lookups would
// find no existing store.
std::string durable_object_id_hex(std::string_view unique_key, std::string_view name) {
    std::array<unsigned char, 32> key{};
    unsigned int length = 0;
    // `key` is exactly as long as a SHA-256 digest; a longer digest here would write past its end.
    EVP_Digest(unique_key.data(), unique_key.size(), key.data(), &length, EVP_sha256(), nullptr);
    const auto a = hmac16(key, name);
    // The input is the 16 raw bytes of `a`, not their hex text; hashing the text would give
    // another id.
    const auto b = hmac16(key, std::string_view(reinterpret_cast<const char*>(a.data()), a.size()));
    std::string hex;
    hex.reserve(64);
    for (const auto& half : {a, b}) {
        for (unsigned char byte : half) {
            hex += fmt::format("{:02x}", byte);
        }
    }
    return hex;
}

std::optional<fs::path> miniflare_object_sqlite(const fs::path& dir, std::string_view unique_key,
                                                std::string_view name) {
    // The file name can be computed, so the directory does not have to be listed. A missing
    // directory, a failed look at the file and anything that is not a regular file all count as
    // absent.
    auto path = dir / (durable_object_id_hex(unique_key, name) + ".sqlite");
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) {
        return path;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Shared parts

Result<StateRoot, BindingsError> StateRoot::of(const fs::path& project_dir) {
    std::error_code ec;
    if (!fs::is_directory(project_dir, ec)) {
        return Err(BindingsError::project_dir_not_found(project_dir));
    }
    // The test above covers the project directory alone. The state directories below it may be
    // missing, as in a project that was never run; the lookups then report that there is no data.
    return StateRoot(project_dir / ".wrangler" / "state" / "v3");
}

namespace {

// State is looked up under the preview id when the configuration has one, else under the database
// id. The result refers into `binding`, which must outlive it.
const std::string& d1_identity(const wrangler::D1Binding& binding) {
    return binding.preview_database_id ? *binding.preview_database_id : binding.database_id;
}
// The same preference for KV: with the id "a" and the preview id "b", both the database and the
// blob directory are looked up under "b". Both places must use this function, or values would be
// sought beside another namespace's index.
const std::string& kv_identity(const wrangler::KvBinding& binding) {
    return binding.preview_id ? *binding.preview_id : binding.id;
}
// The same preference for R2, where names rather than ids identify a bucket. It also decides the
// directory from which object data is read.
const std::string& r2_identity(const wrangler::R2Binding& binding) {
    return binding.preview_bucket_name ? *binding.preview_bucket_name : binding.bucket_name;
}

// Each of these names is used twice: as the directory that holds the database files, and as the
// unique key hashed into their names. A changed letter would therefore break the path and the
// hash.
constexpr std::string_view kD1Objects = "miniflare-D1DatabaseObject";
constexpr std::string_view kKvObjects = "miniflare-KVNamespaceObject";
constexpr std::string_view kR2Objects = "miniflare-R2BucketObject";

} // namespace

// Looks for `d1/<id>/db.sqlite` first and falls back to the hashed name. When both files exist the
// direct one wins, and every D1 operation follows that choice, since all of them find their file
// here.
std::optional<fs::path> find_d1_db(const StateRoot& root, const wrangler::D1Binding& binding) {
    const auto& id = d1_identity(binding);
    auto direct = root.path() / "d1" / id / "db.sqlite";
    std::error_code ec;
    if (fs::exists(direct, ec)) {
        return direct;
    }
    return miniflare_object_sqlite(root.path() / "d1" / kD1Objects, kD1Objects, id);
}

// The order is the reverse of D1's: the hashed object file wins, and the namespace's own directory
// is the fallback. There the file name is not known, so the first database listed is taken.
std::optional<fs::path> find_kv_db(const StateRoot& root, const wrangler::KvBinding& binding) {
    const auto& id = kv_identity(binding);
    if (auto object = miniflare_object_sqlite(root.path() / "kv" / kKvObjects, kKvObjects, id)) {
        return object;
    }
    return find_sqlite_in_dir(root.path() / "kv" / id);
}

// Works like the KV lookup, but the fallback directory lies one level deeper:
// `r2/<bucket>/miniflare-R2BucketObject`.
std::optional<fs::path> find_r2_db(const StateRoot& root, const wrangler::R2Binding& binding) {
    const auto& name = r2_identity(binding);
    if (auto object = miniflare_object_sqlite(root.path() / "r2" / kR2Objects, kR2Objects, name)) {
        return object;
    }
    return find_sqlite_in_dir(root.path() / "r2" / name / kR2Objects);
}

// Returns the first `.sqlite` file in the order in which the file system lists the directory, so
// the choice is only certain where there is one such file. `metadata.sqlite` is passed over, as it
// is in the instance listings. A directory that is missing or cannot be read gives none.
std::optional<fs::path> find_sqlite_in_dir(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        return std::nullopt;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            return std::nullopt;
        }
        const auto& path = it->path();
        if (path.extension() == ".sqlite" && path.filename() != "metadata.sqlite") {
            return path;
        }
    }
    return std::nullopt;
}

Result<sqlite::Database, BindingsError> open_readonly(const fs::path& path, std::string_view binding) {
    std::error_code ec;
    (void)fs::status(path, ec);
    // Testing first lets a store that was not written yet be reported as NoLocalData with the
    // binding's name; SQLite itself would only say that it cannot open the file.
    if (ec || !fs::exists(path, ec)) {
        return Err(BindingsError::no_local_data(std::string(binding)));
    }
    // There is no create flag, so a file that vanishes after the test fails to open and is not
    // made anew. NOMUTEX turns off SQLite's own locking of the connection: one connection must not
    // be used by two threads at once.
    auto db = sqlite::Database::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!db) {
        return Err(BindingsError::sqlite(db.error()));
    }
    // Another process, such as a running dev server, may hold a lock on the file. A statement then
    // keeps trying for up to 5 seconds before it fails as busy.
    if (const int rc = sqlite3_busy_timeout(db->raw(), 5000); rc != SQLITE_OK) {
        return Err(BindingsError::sqlite(sqlite::Error::from_db(db->raw(), rc)));
    }
    return std::move(*db);
}

// Opens for writing but still requires the file to exist. Making the file and its tables is left
// to the caller, as secrets_store_create does before it calls this.
Result<sqlite::Database, BindingsError> open_readwrite(const fs::path& path, std::string_view binding) {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        return Err(BindingsError::no_local_data(std::string(binding)));
    }
    auto db = sqlite::Database::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (!db) {
        return Err(BindingsError::sqlite(db.error()));
    }
    if (const int rc = sqlite3_busy_timeout(db->raw(), 5000); rc != SQLITE_OK) {
        return Err(BindingsError::sqlite(sqlite::Error::from_db(db->raw(), rc)));
    }
    return std::move(*db);
}

namespace {
constexpr std::string_view kSecretsObjects = "miniflare-secrets-store-KVNamespaceObject";
} // namespace

// Prefers the directory named after both the Worker and the class: for the Worker "shop" and the
// class "Counter" it tries `do/shop-Counter` and then `do/Counter`. An empty worker name skips the
// first step, which would otherwise look for `do/-Counter`. A directory that cannot be examined
// counts as missing.
std::optional<fs::path> find_do_dir(const fs::path& state_root, const wrangler::DurableObjectBinding& binding,
                                    std::string_view worker_name) {
    std::error_code ec;
    if (!worker_name.empty()) {
        auto named = state_root / "do" / fmt::format("{}-{}", worker_name, binding.class_name);
        (void)fs::status(named, ec);
        if (!ec && fs::exists(named, ec)) {
            return named;
        }
    }
    auto plain = state_root / "do" / binding.class_name;
    (void)fs::status(plain, ec);
    if (!ec && fs::exists(plain, ec)) {
        return plain;
    }
    return std::nullopt;
}

// As with the other stores, the object name is both the directory and the hash key; the store's id
// takes the place of the binding's identity.
std::optional<fs::path> find_secrets_store_db(const StateRoot& root, std::string_view store_id) {
    return miniflare_object_sqlite(root.path() / "secrets-store" / kSecretsObjects, kSecretsObjects, store_id);
}

// Blobs lie under the plain store id, while the database lies in the shared object directory under
// a hashed name. The path is only put together here: whether it exists is for the caller to find
// out.
fs::path secrets_store_blobs_dir(const StateRoot& root, std::string_view store_id) {
    return root.path() / "secrets-store" / std::string(store_id) / "blobs";
}

// Converts one column of the row the statement stands on, so step() must have yielded a row
// before. The type is that of the stored value and not the declared type of the column, since
// SQLite may hold different types in one column.
json::Value sqlite_to_json(const sqlite::Statement& statement, int column) {
    switch (statement.column_type(column)) {
    case sqlite::ColumnType::Null:
        return nullptr;
    case sqlite::ColumnType::Integer:
        return statement.column_int64(column).value();
    case sqlite::ColumnType::Float: {
        const double value = statement.column_double(column);
        // JSON has no way to write infinity, which a SQLite real can hold, so such a value is
        // shown as null.
        return std::isfinite(value) ? json::Value(value) : json::Value(nullptr);
    }
    case sqlite::ColumnType::Text:
        return statement.column_bytes(column);
    case sqlite::ColumnType::Blob: {
        auto bytes = statement.column_bytes(column);
        // A blob whose bytes form valid UTF-8 is shown as text. Any other is replaced by its size,
        // as in `[blob: 12 bytes]`, so the JSON does not let a reader get the bytes back.
        if (is_valid_utf8(bytes)) {
            return bytes;
        }
        return fmt::format("[blob: {} bytes]", bytes.size());
    }
    }
    return nullptr;
}

// Identifiers cannot be bound as statement parameters, so table names go into the SQL text through
// this function. An inner quote is doubled, which keeps it from ending the identifier: `a"b`
// becomes `"a""b"`.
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

// Escapes the LIKE wildcards and the escape character itself, then adds a wildcard at the end:
// `50%_x` becomes `50\%\_x%`. The statement must say ESCAPE '\', or the backslashes would be
// matched as ordinary characters. An empty prefix gives `%`, which matches everything.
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

// ---------------------------------------------------------------------------
// Records

template <json::JsonType J>
J to_json(const D1TableInfo& info) {
    J out = J::object();
    out["name"] = info.name;
    out["sql"] = info.sql;
    out["row_count"] = info.row_count;
    return out;
}

template <json::JsonType J>
J to_json(const D1ColumnInfo& info) {
    J out = J::object();
    out["name"] = info.name;
    out["data_type"] = info.data_type;
    out["not_null"] = info.not_null;
    // An absent value is written as null and not left out, so the member is there in each record.
    // The records below do the same with their optional fields.
    out["default_value"] = info.default_value ? J(*info.default_value) : J(nullptr);
    out["primary_key"] = info.primary_key;
    return out;
}

template <json::JsonType J>
J to_json(const D1QueryColumn& column) {
    J out = J::object();
    out["name"] = column.name;
    out["data_type"] = column.data_type;
    return out;
}

// A row is written as a list of [name, value] pairs, for example {"columns": [["id", 1], ["title",
// "x"]]}. A list keeps the order of the columns whichever JSON type is used.
template <json::JsonType J>
J to_json(const D1Row& row) {
    J columns = J::array();
    for (const auto& [name, value] : row.columns) {
        columns.push_back(J::array({J(name), json::write<J>(value)}));
    }
    J out = J::object();
    out["columns"] = std::move(columns);
    return out;
}

template <json::JsonType J>
J to_json(const D1QueryResult& result) {
    J out = J::object();
    out["columns"] = json::write<J>(result.columns);
    out["rows"] = json::write<J>(result.rows);
    out["total_count"] = result.total_count;
    return out;
}

template <json::JsonType J>
J to_json(const KvKeyInfo& info) {
    J out = J::object();
    out["key"] = info.key;
    out["expiration"] = info.expiration ? J(*info.expiration) : J(nullptr);
    out["metadata"] = json::write<J>(info.metadata);
    out["has_value"] = info.has_value;
    return out;
}

template <json::JsonType J>
J to_json(const KvListResult& result) {
    J out = J::object();
    out["keys"] = json::write<J>(result.keys);
    out["total_count"] = result.total_count;
    return out;
}

// The value becomes an array of byte numbers, because a stored value need not be valid text: "Hi"
// is written as [72, 105].
template <json::JsonType J>
J to_json(const KvEntry& entry) {
    J bytes = J::array();
    // Going through `unsigned char` keeps bytes above 127 positive: 0xE9 is written as 233 and not
    // as a negative number.
    for (unsigned char byte : entry.value) {
        bytes.push_back(static_cast<unsigned>(byte));
    }
    J out = J::object();
    out["key"] = entry.key;
    out["value"] = std::move(bytes);
    out["expiration"] = entry.expiration ? J(*entry.expiration) : J(nullptr);
    out["metadata"] = json::write<J>(entry.metadata);
    return out;
}

template <json::JsonType J>
J to_json(const R2ObjectInfo& info) {
    J out = J::object();
    out["key"] = info.key;
    out["size"] = info.size;
    out["etag"] = info.etag;
    out["uploaded"] = info.uploaded ? J(*info.uploaded) : J(nullptr);
    out["http_metadata"] = json::write<J>(info.http_metadata);
    out["custom_metadata"] = json::write<J>(info.custom_metadata);
    return out;
}

template <json::JsonType J>
J to_json(const R2ListResult& result) {
    J out = J::object();
    out["objects"] = json::write<J>(result.objects);
    out["total_count"] = result.total_count;
    return out;
}

// Holds the name and the id but not the secret's value, so a listing built from this record does
// not disclose it.
template <json::JsonType J>
J to_json(const SecretInfo& info) {
    J out = J::object();
    out["name"] = info.name;
    out["secret_id"] = info.secret_id;
    return out;
}

// The JSON of this record contains the secret in plain text, so take care where it is sent or
// logged.
template <json::JsonType J>
J to_json(const SecretEntry& entry) {
    J out = J::object();
    out["name"] = entry.name;
    out["secret_id"] = entry.secret_id;
    out["value"] = entry.value;
    return out;
}

template <json::JsonType J>
J to_json(const SecretsListResult& result) {
    J out = J::object();
    out["secrets"] = json::write<J>(result.secrets);
    out["total_count"] = result.total_count;
    return out;
}

// These names appear in the JSON, so renaming one changes what readers of the output must expect.
// A status without a case of its own comes out as "Created", with no warning from the compiler
// because of the default.
std::string_view variant_name(WorkflowInstanceStatus status) noexcept {
    switch (status) {
    case WorkflowInstanceStatus::Running: return "Running";
    case WorkflowInstanceStatus::Completed: return "Completed";
    default: return "Created";
    }
}
std::string_view variant_name(WorkflowStepType type) noexcept {
    return type == WorkflowStepType::Sleep ? "Sleep" : "Do";
}
// Works like the instance status above, with "Pending" as the name for whatever has no case.
std::string_view variant_name(WorkflowStepStatus status) noexcept {
    switch (status) {
    case WorkflowStepStatus::Running: return "Running";
    case WorkflowStepStatus::Completed: return "Completed";
    default: return "Pending";
    }
}

template <json::JsonType J>
J to_json(const WorkflowInstanceInfo& info) {
    J out = J::object();
    out["instance_id"] = info.instance_id;
    out["status"] = variant_name(info.status);
    out["step_count"] = info.step_count;
    out["created_at"] = info.created_at ? J(*info.created_at) : J(nullptr);
    out["params_summary"] = info.params_summary ? J(*info.params_summary) : J(nullptr);
    out["db_size_bytes"] = info.db_size_bytes;
    return out;
}

template <json::JsonType J>
J to_json(const WorkflowListResult& result) {
    J out = J::object();
    out["instances"] = json::write<J>(result.instances);
    out["total_count"] = result.total_count;
    return out;
}

template <json::JsonType J>
J to_json(const WorkflowStepInfo& step) {
    J out = J::object();
    out["step_name"] = step.step_name;
    out["step_type"] = variant_name(step.step_type);
    out["status"] = variant_name(step.status);
    out["config"] = json::write<J>(step.config);
    out["result"] = json::write<J>(step.result);
    out["started_at_ms"] = step.started_at_ms ? J(*step.started_at_ms) : J(nullptr);
    out["ended_at_ms"] = step.ended_at_ms ? J(*step.ended_at_ms) : J(nullptr);
    return out;
}

template <json::JsonType J>
J to_json(const WorkflowInstanceDetail& detail) {
    J out = J::object();
    out["instance_id"] = detail.instance_id;
    out["status"] = variant_name(detail.status);
    out["params"] = json::write<J>(detail.params);
    out["trigger"] = json::write<J>(detail.trigger);
    out["steps"] = json::write<J>(detail.steps);
    return out;
}

template <json::JsonType J>
J to_json(const DoInstance& instance) {
    J out = J::object();
    out["id"] = instance.id;
    // A path may contain any bytes, but JSON text must be UTF-8. Bytes that do not fit are
    // replaced, so for such a path the text may not open the file; code that needs the file should
    // use `db_path` itself.
    out["db_path"] = lossy_utf8(instance.db_path.string());
    out["size_bytes"] = instance.size_bytes;
    out["last_activity_at"] = instance.last_activity_at ? J(*instance.last_activity_at) : J(nullptr);
    out["name"] = instance.name ? J(*instance.name) : J(nullptr);
    out["alarm_at"] = instance.alarm_at ? J(*instance.alarm_at) : J(nullptr);
    return out;
}

template <json::JsonType J>
J to_json(const DoStorageEntry& entry) {
    J out = J::object();
    out["key"] = entry.key;
    out["value"] = json::write<J>(entry.value);
    return out;
}

template <json::JsonType J>
J to_json(const DoStorageListResult& result) {
    J out = J::object();
    out["entries"] = json::write<J>(result.entries);
    out["total_count"] = result.total_count;
    return out;
}

// The writers are templates defined in a source file, so other source files can only link to the
// versions instantiated here, one for the plain and one for the ordered JSON type. A record
// without its line compiles here but fails to link where it is written elsewhere.
#define TOLVEX_LOCAL_BINDINGS_WRITERS(T)                                                               \
    template json::Value to_json<json::Value>(const T&);                                               \
    template json::OrderedValue to_json<json::OrderedValue>(const T&);
TOLVEX_LOCAL_BINDINGS_WRITERS(D1TableInfo)
TOLVEX_LOCAL_BINDINGS_WRITERS(D1ColumnInfo)
TOLVEX_LOCAL_BINDINGS_WRITERS(D1QueryColumn)
TOLVEX_LOCAL_BINDINGS_WRITERS(D1Row)
TOLVEX_LOCAL_BINDINGS_WRITERS(D1QueryResult)
TOLVEX_LOCAL_BINDINGS_WRITERS(KvKeyInfo)
TOLVEX_LOCAL_BINDINGS_WRITERS(KvListResult)
TOLVEX_LOCAL_BINDINGS_WRITERS(KvEntry)
TOLVEX_LOCAL_BINDINGS_WRITERS(R2ObjectInfo)
TOLVEX_LOCAL_BINDINGS_WRITERS(R2ListResult)
TOLVEX_LOCAL_BINDINGS_WRITERS(WorkflowInstanceInfo)
TOLVEX_LOCAL_BINDINGS_WRITERS(WorkflowListResult)
TOLVEX_LOCAL_BINDINGS_WRITERS(WorkflowStepInfo)
TOLVEX_LOCAL_BINDINGS_WRITERS(WorkflowInstanceDetail)
TOLVEX_LOCAL_BINDINGS_WRITERS(DoInstance)
TOLVEX_LOCAL_BINDINGS_WRITERS(DoStorageEntry)
TOLVEX_LOCAL_BINDINGS_WRITERS(DoStorageListResult)
TOLVEX_LOCAL_BINDINGS_WRITERS(SecretInfo)
TOLVEX_LOCAL_BINDINGS_WRITERS(SecretEntry)
TOLVEX_LOCAL_BINDINGS_WRITERS(SecretsListResult)
#undef TOLVEX_LOCAL_BINDINGS_WRITERS

// ---------------------------------------------------------------------------
// Operations

bool is_hidden_d1_table(std::string_view name) {
    // The comparison is case-sensitive and by prefix: "d1_notes" is hidden, while "d1" is not,
    // because substr stops at the end of a short name. The table listing and the table count share
    // this test, so they leave out the same tables.
    for (std::string_view prefix : {"_mf_", "_cf_", "sqlite_", "d1_"}) {
        if (name.substr(0, prefix.size()) == prefix) {
            return true;
        }
    }
    return false;
}

namespace {

// Wraps a result so that TRY can pass its error on from a function that fails with a
// BindingsError. That is why database calls appear as TRY(from_sqlite(...)) throughout.
template <class T>
Result<T, BindingsError> from_sqlite(Result<T, sqlite::Error> result) {
    if (!result) {
        return Err(BindingsError::sqlite(result.error()));
    }
    return std::move(*result);
}

// The form for calls such as bind() that have no value to move out.
Result<void, BindingsError> from_sqlite(Result<void, sqlite::Error> result) {
    if (!result) {
        return Err(BindingsError::sqlite(result.error()));
    }
    return {};
}

// The binding's store opened read-only, found by `find`.
template <class Binding, class Find>
Result<sqlite::Database, BindingsError> open_store(const fs::path& project, const Binding& binding, Find find) {
    // A missing project directory and a store that was not written yet are different errors: the
    // first comes from StateRoot::of, the second from the test below. `find` is one of the
    // find_*_db functions, so the rules about preview ids and fallbacks stay there.
    auto root = TRY(StateRoot::of(project));
    auto path = find(root, binding);
    if (!path) {
        return Err(BindingsError::no_local_data(binding.binding));
    }
    return open_readonly(*path, binding.binding);
}

// Asked before a table name goes into a statement, so that an unknown table is reported as
// TableNotFound and not as a SQLite error. The name is compared exactly, including its case, and a
// view does not count as a table.
Result<void, BindingsError> require_table(sqlite::Database& db, std::string_view table) {
    auto statement = TRY(from_sqlite(db.prepare("SELECT COUNT(*) > 0 FROM sqlite_master WHERE type='table' AND name=?")));
    TRY(from_sqlite(statement.bind(1, table)));
    const bool row = TRY(from_sqlite(statement.step()));
    const bool exists = row && TRY(from_sqlite(statement.column_int64(0))) != 0;
    if (!exists) {
        return Err(BindingsError::table_not_found(std::string(table)));
    }
    return {};
}

// Metadata text parsed as JSON; null when absent or not JSON.
json::Value metadata_json(const std::optional<std::string>& text) {
    if (!text) {
        return nullptr;
    }
    auto parsed = json::parse(*text);
    return parsed ? std::move(*parsed) : json::Value(nullptr);
}

Result<std::string, BindingsError> read_whole_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // The error is taken from errno, so no other system call may come between the open and this
    // test.
    if (!fd) {
        return Err(BindingsError::io(IoError::last_os_error()));
    }
    auto bytes = read_all(fd.get());
    if (!bytes) {
        return Err(BindingsError::io(bytes.error()));
    }
    return std::move(*bytes);
}

// Symbolic links are followed. A failure to examine the path, such as a parent directory that may
// not be entered, counts as "not there" and is not reported.
bool has_metadata(const fs::path& path) {
    std::error_code ec;
    (void)fs::status(path, ec);
    return !ec && fs::exists(path, ec);
}

// COUNT(*) of `table` under an optional key prefix.
Result<std::uint64_t, BindingsError> count_keys(sqlite::Database& db, std::string_view table,
                                                const std::optional<std::string>& prefix) {
    // The table name goes into the text unquoted, so it must be a fixed name from the code, as it
    // is in the calls below, and not one that came from input.
    std::string sql = fmt::format("SELECT COUNT(*) FROM {}", table);
    if (prefix) {
        // The ESCAPE clause belongs to the pattern made by like_prefix_pattern; without it, a
        // prefix that contains `_` or `%` would not be matched as it was meant.
        sql += " WHERE key LIKE ?1 ESCAPE '\\'";
    }
    auto statement = TRY(from_sqlite(db.prepare(sql)));
    if (prefix) {
        TRY(from_sqlite(statement.bind(1, std::string_view(like_prefix_pattern(*prefix)))));
    }
    TRY(from_sqlite(statement.step()));
    const auto count = TRY(from_sqlite(statement.column_int64(0)));
    // The lower bound keeps a negative number from turning into a huge unsigned one.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(count, 0));
}

// Prepares and binds a page query without stepping it. The SQL must use ?1 for the key pattern, ?2
// for the limit and ?3 for the offset. The statement belongs to `db`, so the database must stay
// open while the caller reads rows.
Result<sqlite::Statement, BindingsError> page_statement(sqlite::Database& db, const std::string& sql,
                                                        const std::optional<std::string>& prefix,
                                                        std::uint64_t offset, std::uint64_t limit) {
    auto statement = TRY(from_sqlite(db.prepare(sql)));
    // Without a prefix the pattern is `%`, which matches every text key, so one SQL text serves
    // both cases.
    const std::string pattern = prefix ? like_prefix_pattern(*prefix) : std::string("%");
    TRY(from_sqlite(statement.bind(1, std::string_view(pattern))));
    // SQLite's integers are signed: a larger count means "all of them".
    const auto clamp = [](std::uint64_t n) {
        // A plain cast would turn UINT64_MAX into -1. SQLite takes a negative offset as 0, so a
        // page far past the end would come back as the first page.
        return static_cast<std::int64_t>(std::min<std::uint64_t>(n, INT64_MAX));
    };
    TRY(from_sqlite(statement.bind(2, clamp(limit))));
    TRY(from_sqlite(statement.bind(3, clamp(offset))));
    return statement;
}

} // namespace

// Works in two passes: the names and definitions first, then one COUNT query for each visible
// table. The second pass may have to go through whole tables, so its cost grows with the data;
// d1_table_count gives the number of tables without it.
Result<std::vector<D1TableInfo>, BindingsError> LocalBindings::d1_list_tables(const fs::path& project,
                                                                              const wrangler::D1Binding& binding) {
    auto db = TRY(open_store(project, binding, find_d1_db));
    auto statement = TRY(from_sqlite(db.prepare("SELECT name, sql FROM sqlite_master WHERE type='table' ORDER BY name")));
    std::vector<D1TableInfo> tables;
    for (;;) {
        auto row = statement.step();
        // A failed step ends the loop just as the end of the rows does, so the caller gets what
        // was read so far. The other row loops follow the same rule.
        if (!row || !*row) {
            break;
        }
        auto name = statement.column_text(0);
        auto sql = statement.column_text(1);
        if (!name || !sql || is_hidden_d1_table(*name)) {
            continue;
        }
        tables.push_back({std::move(*name), std::move(*sql), 0});
    }
    for (auto& table : tables) {
        auto count = db.query_int("SELECT COUNT(*) FROM " + quote_ident(table.name));
        // A table that cannot be counted is still listed, with a count of 0.
        table.row_count = count && *count > 0 ? static_cast<std::uint64_t>(*count) : 0;
    }
    return tables;
}

Result<std::vector<D1ColumnInfo>, BindingsError> LocalBindings::d1_table_schema(const fs::path& project,
                                                                                const wrangler::D1Binding& binding,
                                                                                std::string_view table) {
    auto db = TRY(open_store(project, binding, find_d1_db));
    TRY(require_table(db, table));
    auto statement = TRY(from_sqlite(db.prepare("PRAGMA table_info(" + quote_ident(table) + ")")));
    std::vector<D1ColumnInfo> columns;
    for (;;) {
        auto row = statement.step();
        if (!row || !*row) {
            break;
        }
        auto name = statement.column_text(1);
        auto default_value = statement.column_optional_text(4);
        // `default_value` is a result that holds an optional. This test drops a row whose default
        // could not be read; a column that has no default passes and keeps an empty optional.
        if (!name || !default_value) {
            continue;
        }
        D1ColumnInfo column;
        column.name = std::move(*name);
        column.data_type = statement.column_text(2).value_or("");
        column.not_null = statement.column_int64(3).value_or(0) != 0;
        column.default_value = std::move(*default_value);
        // SQLite gives the column's position in the primary key, counted from 1, and 0 for columns
        // outside it. With PRIMARY KEY (a, b) the value for b is 2, so the test must be "greater
        // than 0" and not "equal to 1".
        column.primary_key = statement.column_int64(5).value_or(0) > 0;
        columns.push_back(std::move(column));
    }
    return columns;
}

Result<D1QueryResult, BindingsError> LocalBindings::d1_query_table(const fs::path& project,
                                                                   const wrangler::D1Binding& binding,
                                                                   std::string_view table, std::uint64_t offset,
                                                                   std::uint64_t limit) {
    auto db = TRY(open_store(project, binding, find_d1_db));
    TRY(require_table(db, table));
    // The page is written into the statement, and SQLite's integers are
    // signed: a larger number would be read as a real and refused anyway.
    for (const auto& [clause, value] : {std::pair{"LIMIT", limit}, std::pair{"OFFSET", offset}}) {
        if (value > static_cast<std::uint64_t>(INT64_MAX)) {
            return Err(BindingsError::sqlite(
                sqlite::Error::misuse(fmt::format("{} {} is larger than {}", clause, value, INT64_MAX))));
        }
    }
    D1QueryResult result;
    // The total covers the whole table and not the page, so a caller can work out how many pages
    // there are. A limit of 0 still yields the total and the columns, with no rows.
    const auto total = TRY(from_sqlite(db.query_int("SELECT COUNT(*) FROM " + quote_ident(table))));
    result.total_count = static_cast<std::uint64_t>(std::max<std::int64_t>(total, 0));
    // The statement has no ORDER BY, so the rows come in the order in which SQLite scans the
    // table.
    auto statement = TRY(from_sqlite(
        db.prepare(fmt::format("SELECT * FROM {} LIMIT {} OFFSET {}", quote_ident(table), limit, offset))));
    // The columns are taken from the prepared statement and not from a row, so an empty table
    // reports them too.
    const int count = statement.column_count();
    for (int i = 0; i < count; ++i) {
        result.columns.push_back({statement.column_name(i), statement.column_decltype(i)});
    }
    for (;;) {
        auto row = statement.step();
        if (!row || !*row) {
            break;
        }
        D1Row values;
        for (int i = 0; i < count; ++i) {
            values.columns.emplace_back(result.columns[static_cast<std::size_t>(i)].name, sqlite_to_json(statement, i));
        }
        result.rows.push_back(std::move(values));
    }
    return result;
}

// Counts the keys under the prefix and then reads one page of them in key order. The values are
// not read; has_value only says whether a row's blob file is there.
Result<KvListResult, BindingsError> LocalBindings::kv_list_keys(const fs::path& project,
                                                                const wrangler::KvBinding& binding,
                                                                const std::optional<std::string>& prefix,
                                                                std::uint64_t offset, std::uint64_t limit) {
    auto db = TRY(open_store(project, binding, find_kv_db));
    KvListResult result;
    result.total_count = TRY(count_keys(db, "_mf_entries", prefix));
    // A limit of 0 asks for the count alone, and the page query is not run.
    if (limit == 0) {
        return result;
    }
    const auto blobs = TRY(StateRoot::of(project)).path() / "kv" / kv_identity(binding) / "blobs";
    auto statement = TRY(page_statement(db,
                                        "SELECT key, blob_id, expiration, metadata FROM _mf_entries WHERE key LIKE ?1 "
                                        "ESCAPE '\\' ORDER BY key LIMIT ?2 OFFSET ?3",
                                        prefix, offset, limit));
    for (;;) {
        auto row = statement.step();
        if (!row || !*row) {
            break;
        }
        auto key = statement.column_text(0);
        auto blob_id = statement.column_optional_text(1);
        auto metadata = statement.column_optional_text(3);
        const auto expiration_type = statement.column_type(2);
        // A row that cannot be read, or whose expiration is neither null nor an integer, is
        // skipped. It is still part of total_count, so a page may hold fewer keys than `limit`
        // although more follow.
        if (!key || !blob_id || !metadata ||
            (expiration_type != sqlite::ColumnType::Null && expiration_type != sqlite::ColumnType::Integer)) {
            continue;
        }
        KvKeyInfo info;
        info.key = std::move(*key);
        if (expiration_type == sqlite::ColumnType::Integer) {
            // The column's type was tested above, so value() is reached for integer columns alone.
            info.expiration = statement.column_int64(2).value();
        }
        info.metadata = metadata_json(*metadata);
        info.has_value = *blob_id && has_metadata(blobs / **blob_id);
        result.keys.push_back(std::move(info));
    }
    return result;
}

Result<KvEntry, BindingsError> LocalBindings::kv_get_entry(const fs::path& project, const wrangler::KvBinding& binding,
                                                           std::string_view key) {
    auto db = TRY(open_store(project, binding, find_kv_db));
    auto statement = TRY(from_sqlite(db.prepare("SELECT blob_id, expiration, metadata FROM _mf_entries WHERE key = ?")));
    TRY(from_sqlite(statement.bind(1, key)));
    const bool found = TRY(from_sqlite(statement.step()));
    if (!found) {
        // The error names the binding and the key, as in `CACHE:user-1`, while a missing store is
        // reported with the binding alone.
        return Err(BindingsError::no_local_data(fmt::format("{}:{}", binding.binding, key)));
    }
    const auto blob_id = TRY(from_sqlite(statement.column_optional_text(0)));
    const auto metadata = TRY(from_sqlite(statement.column_optional_text(2)));
    KvEntry entry;
    entry.key = std::string(key);
    // The expiration is passed on as stored and is not compared with the clock, so an entry that
    // is past it is still returned. An unreadable column fails the call here, since the caller
    // asked for this very key.
    if (statement.column_type(1) != sqlite::ColumnType::Null) {
        entry.expiration = TRY(from_sqlite(statement.column_int64(1)));
    }
    entry.metadata = metadata_json(metadata);
    if (blob_id) {
        const auto blob = TRY(StateRoot::of(project)).path() / "kv" / kv_identity(binding) / "blobs" / *blob_id;
        // A row without its blob file gives an entry with an empty value and no error, unlike an
        // R2 object, for which that is BlobNotFound.
        if (has_metadata(blob)) {
            entry.value = TRY(read_whole_file(blob));
        }
    }
    return entry;
}

// Follows the same steps as the KV listing: the total under the prefix, an early return for a
// limit of 0, then one page in key order. It works from the rows alone and does not test whether
// an object's blob file exists.
Result<R2ListResult, BindingsError> LocalBindings::r2_list_objects(const fs::path& project,
                                                                   const wrangler::R2Binding& binding,
                                                                   const std::optional<std::string>& prefix,
                                                                   std::uint64_t offset, std::uint64_t limit) {
    auto db = TRY(open_store(project, binding, find_r2_db));
    R2ListResult result;
    result.total_count = TRY(count_keys(db, "_mf_objects", prefix));
    if (limit == 0) {
        return result;
    }
    auto statement = TRY(page_statement(db,
                                        "SELECT key, blob_id, size, etag, uploaded, http_metadata, custom_metadata "
                                        "FROM _mf_objects WHERE key LIKE ?1 ESCAPE '\\' ORDER BY key LIMIT ?2 "
                                        "OFFSET ?3",
                                        prefix, offset, limit));
    for (;;) {
        auto row = statement.step();
        if (!row || !*row) {
            break;
        }
        auto key = statement.column_text(0);
        auto size = statement.column_int64(2);
        auto etag = statement.column_text(3);
        auto uploaded = statement.column_int64(4);
        auto http_metadata = statement.column_text(5);
        auto custom_metadata = statement.column_text(6);
        // A negative size is refused before the cast to an unsigned number, which would turn -1
        // into 18446744073709551615. Like any other unreadable row it is skipped but remains in
        // total_count.
        if (!key || !size || *size < 0 || !etag || !uploaded || !http_metadata || !custom_metadata) {
            continue;
        }
        R2ObjectInfo info;
        info.key = std::move(*key);
        info.size = static_cast<std::uint64_t>(*size);
        info.etag = std::move(*etag);
        // The column holds milliseconds since 1970. A number that UtcTime cannot represent leaves
        // `uploaded` empty and keeps the object in the list.
        if (auto at = UtcTime::from_unix_millis(*uploaded)) {
            info.uploaded = at->to_rfc3339_numeric_offset();
        }
        info.http_metadata = metadata_json(*http_metadata);
        info.custom_metadata = metadata_json(*custom_metadata);
        result.objects.push_back(std::move(info));
    }
    return result;
}

// Tells two kinds of absence apart: a key without a row is NoLocalData with the text
// `binding:key`, while a row whose file is missing is BlobNotFound with the file's path. The whole
// object is read into memory.
Result<std::string, BindingsError> LocalBindings::r2_get_object_data(const fs::path& project,
                                                                     const wrangler::R2Binding& binding,
                                                                     std::string_view key) {
    auto db = TRY(open_store(project, binding, find_r2_db));
    auto statement = TRY(from_sqlite(db.prepare("SELECT blob_id FROM _mf_objects WHERE key = ?")));
    TRY(from_sqlite(statement.bind(1, key)));
    const bool found = TRY(from_sqlite(statement.step()));
    if (!found) {
        return Err(BindingsError::no_local_data(fmt::format("{}:{}", binding.binding, key)));
    }
    const auto blob_id = TRY(from_sqlite(statement.column_text(0)));
    const auto blob = TRY(StateRoot::of(project)).path() / "r2" / r2_identity(binding) / "blobs" / blob_id;
    if (!has_metadata(blob)) {
        return Err(BindingsError::blob_not_found(blob));
    }
    return read_whole_file(blob);
}

namespace {

// The `uuid` string member of a metadata text that is a JSON object, or "".
std::string secret_id_of(const std::optional<std::string>& metadata) {
    if (!metadata) {
        return {};
    }
    auto parsed = json::parse(*metadata);
    if (!parsed || !parsed->is_object()) {
        return {};
    }
    const auto found = parsed->find("uuid");
    return found != parsed->end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string store_text(std::string_view store_id) {
    return fmt::format("secrets-store:{}", store_id);
}

// The text names the store and the secret and does not contain the value, so it can stand in an
// error message.
std::string entry_text(std::string_view store_id, std::string_view name) {
    return fmt::format("secrets-store:{}:{}", store_id, name);
}

// The store's database opened read-only or read-write.
Result<sqlite::Database, BindingsError> open_secrets_store(const fs::path& project, std::string_view store_id,
                                                           bool write) {
    // A store without a database is NoLocalData in both modes: asking for write access does not
    // create one. secrets_store_create is the operation that does.
    auto root = TRY(StateRoot::of(project));
    auto path = find_secrets_store_db(root, store_id);
    if (!path) {
        return Err(BindingsError::no_local_data(store_text(store_id)));
    }
    return write ? open_readwrite(*path, store_id) : open_readonly(*path, store_id);
}

// Makes missing parents as well. A directory that already exists is no error, so this can be
// called again for the same path.
Result<void, BindingsError> make_store_directories(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        return Err(BindingsError::io(IoError::from_errno(ec.value())));
    }
    return {};
}

// Writes a new file readable by its owner only: the bytes are a secret.
Result<void, BindingsError> write_private_file(const fs::path& path, std::string_view bytes) {
    // The mode 0600 takes effect when the open creates the file; a file that already exists would
    // keep the mode it has. The caller passes a name made from a new UUID, so the file is created
    // here.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) {
        return Err(BindingsError::io(IoError::last_os_error()));
    }
    if (auto written = write_all(fd.get(), bytes); !written) {
        return Err(BindingsError::io(written.error()));
    }
    // Some file systems report a failed write only at close. Checking it lets the caller stop
    // before it stores a row for a value that did not reach the file.
    if (auto closed = fd.close(); !closed) {
        return Err(BindingsError::io(closed.error()));
    }
    return {};
}

} // namespace

// Lists names and ids in name order without opening a blob, so no secret value is read. The total
// is that of the whole store, and a limit of 0 returns it alone.
Result<SecretsListResult, BindingsError> LocalBindings::secrets_store_list(const fs::path& project,
                                                                           std::string_view store_id,
                                                                           std::uint64_t offset, std::uint64_t limit) {
    auto db = TRY(open_secrets_store(project, store_id, false));
    SecretsListResult result;
    const auto total = TRY(from_sqlite(db.query_int("SELECT COUNT(*) FROM _mf_entries")));
    result.total_count = static_cast<std::uint64_t>(std::max<std::int64_t>(total, 0));
    if (limit == 0) {
        return result;
    }
    // The page numbers go into the SQL text, so they are first cut to the largest signed integer,
    // as in page_statement. Larger ones could not be read by SQLite as integers.
    auto statement = TRY(from_sqlite(
        db.prepare(fmt::format("SELECT key, metadata FROM _mf_entries ORDER BY key LIMIT {} OFFSET {}",
                               std::min<std::uint64_t>(limit, INT64_MAX), std::min<std::uint64_t>(offset, INT64_MAX)))));
    for (;;) {
        auto row = statement.step();
        if (!row || !*row) {
            break;
        }
        auto key = statement.column_text(0);
        auto metadata = statement.column_optional_text(1);
        if (!key || !metadata) {
            continue;
        }
        result.secrets.push_back({std::move(*key), secret_id_of(*metadata)});
    }
    return result;
}

Result<bool, BindingsError> LocalBindings::secrets_store_contains(const fs::path& project, std::string_view store_id,
                                                                  std::string_view name) {
    auto db = TRY(open_secrets_store(project, store_id, false));
    auto statement = TRY(from_sqlite(db.prepare("SELECT EXISTS(SELECT 1 FROM _mf_entries WHERE key = ?1)")));
    TRY(from_sqlite(statement.bind(1, name)));
    // EXISTS yields one row in either case, holding 0 or 1, so the answer is in the column and not
    // in whether step() found a row.
    TRY(from_sqlite(statement.step()));
    return TRY(from_sqlite(statement.column_int64(0))) != 0;
}

// Looks up the row, takes the id from its metadata and the value from its blob file. An unknown
// name is an error, while a row whose file is missing gives an entry with an empty value.
Result<SecretEntry, BindingsError> LocalBindings::secrets_store_get(const fs::path& project, std::string_view store_id,
                                                                    std::string_view name) {
    auto db = TRY(open_secrets_store(project, store_id, false));
    const auto blobs = secrets_store_blobs_dir(TRY(StateRoot::of(project)), store_id);
    auto statement = TRY(from_sqlite(db.prepare("SELECT blob_id, metadata FROM _mf_entries WHERE key = ?")));
    TRY(from_sqlite(statement.bind(1, name)));
    if (!TRY(from_sqlite(statement.step()))) {
        return Err(BindingsError::no_local_data(entry_text(store_id, name)));
    }
    const auto blob_id = TRY(from_sqlite(statement.column_optional_text(0)));
    const auto metadata = TRY(from_sqlite(statement.column_optional_text(1)));
    SecretEntry entry{std::string(name), secret_id_of(metadata), {}};
    if (blob_id && has_metadata(blobs / *blob_id)) {
        // The value ends up in JSON text, so bytes that are not valid UTF-8 are replaced; a binary
        // secret does not come back unchanged.
        entry.value = lossy_utf8(TRY(read_whole_file(blobs / *blob_id)));
    }
    return entry;
}

// Creates whatever is missing on the way: the directories, then the database with its table, then
// the blob file, and last the row. The blob is written before the row that names it, so a failure
// in between leaves no row that points to a missing file.
Result<SecretInfo, BindingsError> LocalBindings::secrets_store_create(const fs::path& project,
                                                                      std::string_view store_id,
                                                                      std::string_view name, std::string_view value) {
    const auto root = TRY(StateRoot::of(project));
    const auto objects = root.path() / "secrets-store" / kSecretsObjects;
    const auto blobs = secrets_store_blobs_dir(root, store_id);
    TRY(make_store_directories(objects));
    TRY(make_store_directories(blobs));
    auto path = find_secrets_store_db(root, store_id);
    if (!path) {
        // The name is computed exactly as in find_secrets_store_db; otherwise the next lookup
        // would not find the store that was just made.
        path = objects / (durable_object_id_hex(kSecretsObjects, store_id) + ".sqlite");
        auto created = TRY(from_sqlite(sqlite::Database::open(*path, sqlite::Database::default_flags())));
        sqlite3_busy_timeout(created.raw(), 5000);
        // IF NOT EXISTS matters because another process may have created the store after the
        // lookup above; the statements then change nothing.
        TRY(from_sqlite(created.exec("CREATE TABLE IF NOT EXISTS _mf_entries (\n"
                                     "key TEXT PRIMARY KEY,\n"
                                     "blob_id TEXT NOT NULL,\n"
                                     "expiration INTEGER,\n"
                                     "metadata TEXT\n"
                                     ");\n"
                                     "CREATE INDEX IF NOT EXISTS _mf_entries_expiration_idx ON _mf_entries(expiration);")));
    }
    // The store is opened again even when it was just made, so from here on there is one path for
    // new and existing stores, with the same timeout and the same errors.
    auto db = TRY(open_readwrite(*path, store_id));
    // The first id identifies the secret to callers and is kept in the metadata; the second names
    // the file. Both are new at each call, so writing to an existing name also gives it a new
    // secret id.
    const std::string secret_id = Uuid::new_v4().to_string();
    const std::string blob_id = Uuid::new_v4().to_string();
    // The result has the form {"uuid": "..."}, which is the member that secret_id_of looks for
    // when secrets are listed or read.
    auto metadata = json::Value::object();
    metadata["uuid"] = secret_id;
    TRY(make_store_directories(blobs));
    TRY(write_private_file(blobs / blob_id, value));
    // The name is the table's primary key. With a plain INSERT a second write under the same name
    // would fail; OR REPLACE puts the new row in its place.
    auto statement = TRY(from_sqlite(
        db.prepare("INSERT OR REPLACE INTO _mf_entries (key, blob_id, expiration, metadata) VALUES (?, ?, NULL, ?)")));
    TRY(from_sqlite(statement.bind(1, name)));
    TRY(from_sqlite(statement.bind(2, std::string_view(blob_id))));
    TRY(from_sqlite(statement.bind(3, std::string_view(json::to_compact(metadata)))));
    TRY(from_sqlite(statement.run()));
    return SecretInfo{std::string(name), secret_id};
}

// Deleting a name that is not in the store is an error, so a second delete of the same secret
// fails with NoLocalData.
Result<void, BindingsError> LocalBindings::secrets_store_delete(const fs::path& project, std::string_view store_id,
                                                                std::string_view name) {
    auto db = TRY(open_secrets_store(project, store_id, true));
    const auto blobs = secrets_store_blobs_dir(TRY(StateRoot::of(project)), store_id);
    auto lookup = TRY(from_sqlite(db.prepare("SELECT blob_id FROM _mf_entries WHERE key = ?")));
    TRY(from_sqlite(lookup.bind(1, name)));
    if (!TRY(from_sqlite(lookup.step()))) {
        return Err(BindingsError::no_local_data(entry_text(store_id, name)));
    }
    // The blob id has to be read before the row is deleted, because nothing else records which
    // file belongs to the secret.
    const auto blob_id = TRY(from_sqlite(lookup.column_optional_text(0)));
    auto removal = TRY(from_sqlite(db.prepare("DELETE FROM _mf_entries WHERE key = ?")));
    TRY(from_sqlite(removal.bind(1, name)));
    TRY(from_sqlite(removal.run()));
    if (blob_id) {
        std::error_code ec;
        fs::remove(blobs / *blob_id, ec);
    }
    return {};
}

namespace {

// Opened for a quick look: a dev server holding the file makes the reads
// give up after 50 ms rather than wait.
std::optional<sqlite::Database> open_glance(const fs::path& path) {
    auto db = sqlite::Database::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!db) {
        return std::nullopt;
    }
    sqlite3_busy_timeout(db->raw(), 50);
    return std::move(*db);
}

// Instance id -> alarm (ms) from the class's metadata.sqlite; empty on any failure.
std::map<std::string, std::int64_t> do_alarms_for_class(const fs::path& class_dir) {
    std::map<std::string, std::int64_t> alarms;
    std::error_code ec;
    if (!fs::exists(class_dir / "metadata.sqlite", ec)) {
        return alarms;
    }
    auto db = open_glance(class_dir / "metadata.sqlite");
    if (!db) {
        return alarms;
    }
    auto statement = db->prepare("SELECT actor_id, scheduled_time FROM _cf_ALARM");
    if (!statement) {
        return alarms;
    }
    for (;;) {
        auto row = statement->step();
        if (!row || !*row) {
            break;
        }
        auto id = statement->column_text(0);
        auto at = statement->column_int64(1);
        if (id && at) {
            // The stored time is in nanoseconds and is cut down to milliseconds:
            // 1,700,000,000,000,000,000 becomes 1,700,000,000,000.
            alarms[*id] = *at / 1'000'000;
        }
    }
    return alarms;
}

// Gives whole seconds, with a time before 1970 treated as unknown. modified_at keeps the fraction,
// for callers that compare times with each other.
std::optional<std::int64_t> modified_seconds(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

// Describes one instance from its file and cannot fail: whatever is unreadable stays empty, so an
// instance whose database is locked is still listed with its id and path. Each call opens a
// connection of its own with the short timeout of open_glance, which matters when a class has many
// instances.
DoInstance do_instance_at(const fs::path& path, const std::map<std::string, std::int64_t>& alarms) {
    DoInstance instance;
    instance.id = lossy_utf8(path.stem().string());
    instance.db_path = path;
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (!ec) {
        instance.size_bytes = size;
        instance.last_activity_at = modified_seconds(path);
    }
    std::optional<std::int64_t> own_alarm;
    if (auto db = open_glance(path)) {
        if (auto statement = db->prepare("SELECT value FROM _cf_METADATA WHERE key = 1")) {
            auto row = statement->step();
            // Other column types are ignored, so value() below is reached for an integer alone. As
            // with the class's alarms, nanoseconds are cut to milliseconds.
            if (row && *row && statement->column_type(0) == sqlite::ColumnType::Integer) {
                own_alarm = statement->column_int64(0).value() / 1'000'000;
            }
        }
        // A database without this table makes prepare() fail, and the instance simply stays
        // unnamed.
        if (auto statement = db->prepare("SELECT name FROM __miniflare_do_name WHERE id = 1")) {
            auto row = statement->step();
            if (row && *row) {
                auto name = statement->column_text(0);
                // A name made of blanks counts as no name. Any other is kept as stored, with its
                // outer blanks; do_list_instances trims it again for sorting.
                if (name && !trim(*name).empty()) {
                    instance.name = std::move(*name);
                }
            }
        }
    }
    // The alarm found in the instance's own database wins; the one from the class's
    // metadata.sqlite is used when the instance has none or could not be read.
    if (own_alarm) {
        instance.alarm_at = own_alarm;
    } else if (const auto found = alarms.find(instance.id); found != alarms.end()) {
        instance.alarm_at = found->second;
    }
    return instance;
}

// The instance files of a class or workflow directory (every *.sqlite but
// metadata.sqlite), in listing order; IoError when it cannot be listed.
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
    // After a failed increment the iterator equals the end iterator, so only `ec` tells an
    // incomplete listing from a finished one. The files gathered so far are then dropped.
    if (ec) {
        return Err(BindingsError::io(IoError::from_errno(ec.value())));
    }
    return files;
}

Result<fs::path, BindingsError> do_class_dir(const fs::path& project, const wrangler::DurableObjectBinding& binding,
                                             std::string_view worker_name) {
    // Tested before the disk is looked at, so a local directory that happens to bear the same
    // class name is not taken for the other Worker's state.
    if (binding.script_name) {
        return Err(BindingsError::defined_in_another_worker(binding.name, *binding.script_name));
    }
    auto root = TRY(StateRoot::of(project));
    auto dir = find_do_dir(root.path(), binding, worker_name);
    if (!dir) {
        return Err(BindingsError::no_local_data(binding.name));
    }
    return std::move(*dir);
}

} // namespace

// Reads the class's alarms once and then looks into each instance file. The result is sorted,
// because the order of a directory listing says nothing to a reader.
Result<std::vector<DoInstance>, BindingsError> LocalBindings::do_list_instances(
    const fs::path& project, const wrangler::DurableObjectBinding& binding, std::string_view worker_name) {
    const auto dir = TRY(do_class_dir(project, binding, worker_name));
    const auto files = TRY(instance_files_in(dir));
    const auto alarms = do_alarms_for_class(dir);
    struct Keyed {
        // Comparing the tuples gives the whole order: instances with a name first (false sorts
        // before true), then the name without regard to case, then the exact name, then the id. So
        // "beta", "Alpha" and an unnamed one come out as "Alpha", "beta" and the unnamed one.
        std::tuple<bool, std::string, std::string, std::string> key;
        DoInstance instance;
    };
    std::vector<Keyed> keyed;
    for (const auto& path : files) {
        auto instance = do_instance_at(path, alarms);
        const std::string trimmed = instance.name ? std::string(trim(*instance.name)) : std::string();
        // The key copies what it needs before `instance` is moved into the second member; a braced
        // list is evaluated from left to right, so this order must stay.
        keyed.push_back({{!instance.name.has_value(), units::unicode_lowercase(trimmed), trimmed, instance.id},
                         std::move(instance)});
    }
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
    std::vector<DoInstance> out;
    for (auto& k : keyed) {
        out.push_back(std::move(k.instance));
    }
    return out;
}

Result<DoStorageListResult, BindingsError> LocalBindings::do_list_storage(
    const fs::path& project, const wrangler::DurableObjectBinding& binding, std::string_view worker_name,
    std::string_view instance_id, std::uint64_t offset, std::uint64_t limit) {
    const auto dir = TRY(do_class_dir(project, binding, worker_name));
    auto db = TRY(open_readonly(dir / (std::string(instance_id) + ".sqlite"), binding.name));
    // The entries are in `_cf_KV` when the schema has such a table, and otherwise they are looked
    // for in `_mf_entries`. The name is one of these two literals, so it goes into the SQL
    // unquoted.
    std::string table = "_mf_entries";
    if (auto probe = db.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name='_cf_KV'")) {
        auto row = probe->step();
        if (row && *row) {
            table = "_cf_KV";
        }
    }
    DoStorageListResult result;
    auto total = db.query_int("SELECT COUNT(*) FROM " + table);
    // A count that fails is shown as 0. If the table itself is missing, the prepare below fails
    // and the caller gets that error, not an empty list.
    result.total_count = total && *total > 0 ? static_cast<std::uint64_t>(*total) : 0;
    auto statement = TRY(from_sqlite(db.prepare(fmt::format("SELECT key, value FROM {} ORDER BY key LIMIT {} OFFSET {}",
                                                            table, std::min<std::uint64_t>(limit, INT64_MAX),
                                                            std::min<std::uint64_t>(offset, INT64_MAX)))));
    for (;;) {
        auto row = statement.step();
        if (!row || !*row) {
            break;
        }
        auto key = statement.column_text(0);
        if (!key) {
            continue;
        }
        // Values pass through sqlite_to_json, so one that is stored as bytes and is not valid
        // UTF-8 appears as its size alone.
        result.entries.push_back({std::move(*key), sqlite_to_json(statement, 1)});
    }
    return result;
}

// Rewrites the text as RFC 3339 and lets UtcTime do the checking: `1970-01-01 00:00:01.5` becomes
// `1970-01-01T00:00:01.5Z`, which is 1500. Text of any other shape, the empty string included,
// gives none.
std::optional<std::int64_t> parse_states_timestamp_ms(std::string_view text) {
    // "YYYY-MM-DD HH:MM:SS" with an optional ".fraction", read as UTC.
    if (text.size() < 19 || text[10] != ' ') {
        return std::nullopt;
    }
    std::string iso(text);
    iso[10] = 'T';
    // After the seconds only a fraction may follow. A text that already ends in a zone is refused
    // here, because the "Z" added below would give it a second one.
    if (iso.size() > 19 && iso[19] != '.') {
        return std::nullopt;
    }
    auto at = UtcTime::parse_rfc3339(iso + "Z");
    if (!at) {
        return std::nullopt;
    }
    return at->unix_millis();
}

namespace {

// The directory is named after the workflow's `name`, while errors speak of its `binding`; the two
// can differ.
fs::path workflow_dir(const StateRoot& root, const wrangler::WorkflowBinding& binding) {
    return root.path() / "workflows" / ("miniflare-workflows-" + binding.name);
}

// Derives the status from which of the events 0, 1 and 2 were recorded. Event 2 means completed
// and outweighs event 1, which means running; with neither, or with no rows at all, the instance
// is Created. So the events 0, 1 and 2 together give Completed.
Result<WorkflowInstanceStatus, BindingsError> workflow_status(sqlite::Database& db) {
    auto statement = TRY(from_sqlite(db.prepare("SELECT DISTINCT event FROM states WHERE event IN (?1, ?2, ?3)")));
    for (int i = 0; i < 3; ++i) {
        // Parameters are numbered from 1 and the event codes start at 0, hence the shift by one.
        TRY(from_sqlite(statement.bind(i + 1, std::int64_t{i})));
    }
    bool running = false;
    bool completed = false;
    for (;;) {
        auto row = statement.step();
        if (!row || !*row) {
            break;
        }
        if (auto event = statement.column_int64(0)) {
            running = running || *event == 1;
            completed = completed || *event == 2;
        }
    }
    return completed ? WorkflowInstanceStatus::Completed
                     : running ? WorkflowInstanceStatus::Running : WorkflowInstanceStatus::Created;
}

// The metadata of the instance's first event-0 row, parsed; none on any failure.
std::optional<json::Value> start_metadata(sqlite::Database& db) {
    auto statement = db.prepare("SELECT metadata FROM states WHERE event = ?1 LIMIT 1");
    if (!statement || !statement->bind(1, std::int64_t{0})) {
        return std::nullopt;
    }
    auto row = statement->step();
    if (!row || !*row) {
        return std::nullopt;
    }
    auto text = statement->column_text(0);
    if (!text) {
        return std::nullopt;
    }
    auto parsed = json::parse(*text);
    if (!parsed) {
        return std::nullopt;
    }
    return std::move(*parsed);
}

json::Value member_or_null(const std::optional<json::Value>& document, const char* key) {
    // A document that is absent, one that is not an object and one without the member all give
    // null, so callers need not tell these cases apart.
    if (!document || !document->is_object() || !document->contains(key)) {
        return nullptr;
    }
    return (*document)[key];
}

} // namespace

// Opens every instance file, in listing order and without paging. A database that cannot be
// opened, or whose status cannot be queried, fails the whole list; a missing step count, creation
// time or parameter text only leaves its field at 0 or empty.
Result<WorkflowListResult, BindingsError> LocalBindings::workflow_list_instances(
    const fs::path& project, const wrangler::WorkflowBinding& binding) {
    const auto dir = workflow_dir(TRY(StateRoot::of(project)), binding);
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
        return Err(BindingsError::no_local_data(binding.binding));
    }
    WorkflowListResult result;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const auto path = it->path();
        if (path.extension() != ".sqlite" || path.filename() == "metadata.sqlite") {
            continue;
        }
        WorkflowInstanceInfo info;
        const auto stem = path.stem().string();
        // The id goes into JSON, which needs valid UTF-8. A file name that is not gets an empty
        // id, and the instance stays in the list.
        info.instance_id = is_valid_utf8(stem) ? stem : std::string();
        // A separate error code is needed: a failed size query written to `ec` would end the
        // directory loop as if the listing had failed.
        std::error_code size_ec;
        const auto size = fs::file_size(path, size_ec);
        info.db_size_bytes = size_ec ? 0 : size;
        auto db = TRY(open_readonly(path, binding.binding));
        info.status = TRY(workflow_status(db));
        // The events of one step share a group key, so the number of different keys is the number
        // of steps. Rows without a key belong to the instance itself and are left out.
        auto steps = db.query_int("SELECT COUNT(DISTINCT groupKey) FROM states WHERE groupKey IS NOT NULL");
        info.step_count = steps && *steps > 0 ? static_cast<std::uint64_t>(*steps) : 0;
        if (auto created = db.prepare("SELECT created_on FROM priority_queue ORDER BY id LIMIT 1")) {
            auto row = created->step();
            if (row && *row) {
                if (auto text = created->column_text(0)) {
                    info.created_at = std::move(*text);
                }
            }
        }
        const auto metadata = start_metadata(db);
        if (metadata && metadata->is_object() && metadata->contains("params")) {
            std::string text = json::to_compact((*metadata)["params"]);
            if (text.size() > 100) {
                std::size_t cut = 100;
                // Moves the cut back while it would fall on a continuation byte (10xxxxxx), so
                // that no character is split. If a three-byte character starts at byte 98, the cut
                // goes from 100 to 98 and the character is dropped whole. Texts of up to 100 bytes
                // are kept as they are.
                while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
                    --cut;
                }
                text = text.substr(0, cut) + "...";
            }
            info.params_summary = std::move(text);
        }
        result.instances.push_back(std::move(info));
    }
    if (ec) {
        return Err(BindingsError::io(IoError::from_errno(ec.value())));
    }
    // There is no paging here, so the total is the length of the list.
    result.total_count = result.instances.size();
    return result;
}

// Rebuilds the steps from the recorded events: rows are gathered by group key in the order of
// their ids, and each group is then read as one step by asking for the first event with a given
// code. The status comes from workflow_status, and the parameters and trigger from the metadata of
// an event 0.
Result<WorkflowInstanceDetail, BindingsError> LocalBindings::workflow_instance_detail(
    const fs::path& project, const wrangler::WorkflowBinding& binding, std::string_view instance_id) {
    const auto path = workflow_dir(TRY(StateRoot::of(project)), binding) / (std::string(instance_id) + ".sqlite");
    auto db = TRY(open_readonly(path, fmt::format("{}:{}", binding.binding, instance_id)));
    WorkflowInstanceDetail detail;
    detail.instance_id = std::string(instance_id);
    detail.status = TRY(workflow_status(db));
    const auto metadata = start_metadata(db);
    detail.params = member_or_null(metadata, "params");
    detail.trigger = member_or_null(metadata, "trigger");

    struct Event {
        std::int64_t code;
        std::string metadata;
        std::string timestamp;
    };
    // Groups are kept in a vector and not in a map, so the steps come out in the order in which
    // their first events were recorded. `target` is taken from that first row; later rows of the
    // group do not change it.
    struct Group {
        std::string key;
        std::string target;
        std::vector<Event> events;
    };
    std::vector<Group> groups;
    auto statement = TRY(from_sqlite(db.prepare(
        "SELECT groupKey, target, metadata, event, timestamp FROM states WHERE groupKey IS NOT NULL ORDER BY id")));
    for (;;) {
        auto row = statement.step();
        if (!row || !*row) {
            break;
        }
        auto key = statement.column_text(0);
        auto target = statement.column_text(1);
        auto event_metadata = statement.column_text(2);
        auto code = statement.column_int64(3);
        if (!key || !target || !event_metadata || !code) {
            continue;
        }
        // The timestamp is not among the fields a row must have. An unreadable one becomes an
        // empty text, which later parses to no time, while the event still counts towards the
        // step's status.
        auto timestamp = statement.column_text(4).value_or("");
        auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.key == *key; });
        if (group == groups.end()) {
            groups.push_back({*key, *target, {}});
            // push_back may have moved the elements, which makes the old iterator invalid, so it
            // is set again.
            group = groups.end() - 1;
        }
        group->events.push_back({*code, std::move(*event_metadata), std::move(timestamp)});
    }
    for (const auto& group : groups) {
        // Returns the earliest recorded event of the group whose code is in the list, or null. The
        // pointer refers into `group.events`, which is no longer changed at this point; the two
        // helpers below accept a null event.
        const auto first = [&](std::initializer_list<std::int64_t> codes) -> const Event* {
            for (const auto& event : group.events) {
                if (std::find(codes.begin(), codes.end(), event.code) != codes.end()) {
                    return &event;
                }
            }
            return nullptr;
        };
        const auto member = [](const Event* event, const char* key) -> json::Value {
            if (event == nullptr) {
                return nullptr;
            }
            auto parsed = json::parse(event->metadata);
            return parsed ? member_or_null(std::optional<json::Value>(std::move(*parsed)), key) : json::Value(nullptr);
        };
        const auto time_of = [](const Event* event) -> std::optional<std::int64_t> {
            return event != nullptr ? parse_states_timestamp_ms(event->timestamp) : std::nullopt;
        };
        WorkflowStepInfo step;
        // The text after the last dash of a target is not part of the step's name: "send-mail-1"
        // gives "send-mail". A target without a dash is the name as it stands.
        const auto dash = group.target.rfind('-');
        step.step_name = dash == std::string::npos ? group.target : group.target.substr(0, dash);
        // An event 8 or 9 makes the step a sleep. Every other group is a Do step, even if none of
        // its codes is known here.
        const bool sleep = first({8, 9}) != nullptr;
        step.step_type = sleep ? WorkflowStepType::Sleep : WorkflowStepType::Do;
        if (sleep) {
            step.status = first({9}) != nullptr ? WorkflowStepStatus::Completed : WorkflowStepStatus::Running;
            step.started_at_ms = time_of(first({8}));
            step.ended_at_ms = time_of(first({9}));
        } else {
            // Event 6 decides for Completed even when 10 or 11 was recorded as well, so it has to
            // be tested first. A group with none of the three is Pending.
            step.status = first({6}) != nullptr      ? WorkflowStepStatus::Completed
                          : first({10, 11}) != nullptr ? WorkflowStepStatus::Running
                                                       : WorkflowStepStatus::Pending;
            // Event 11 is enough to call a step running but gives no start time; that comes from
            // the first event 10. A step can therefore be Running with `started_at_ms` empty.
            step.started_at_ms = time_of(first({10}));
            step.ended_at_ms = time_of(first({6}));
        }
        // Applies to both step types: a group without an event 5 or 6, or with metadata that does
        // not parse, gets null for the member.
        step.config = member(first({5}), "config");
        step.result = member(first({6}), "result");
        detail.steps.push_back(std::move(step));
    }
    return detail;
}

// ---------------------------------------------------------------------------
// Presence and counters: never an error, a failure reads as "no data" or as
// an unknown count.

namespace {

// The binding's database file, when the project and the file exist.
template <class Binding, class Find>
std::optional<fs::path> store_file(const fs::path& project, const Binding& binding, Find find) {
    // The quiet counterpart of open_store: it finds the file without opening it, and it drops the
    // reason when there is none.
    auto root = StateRoot::of(project);
    if (!root) {
        return std::nullopt;
    }
    return find(*root, binding);
}

std::optional<std::chrono::system_clock::time_point> modified_at(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    // Adds the nanosecond part, so that two files changed within the same second can still be told
    // apart, as far as the clock's own resolution allows.
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The instance files of the binding's class directory; none when there is
// no directory or it cannot be listed.
std::optional<std::vector<fs::path>> do_instance_files(const StateRoot& root,
                                                       const wrangler::DurableObjectBinding& binding,
                                                       std::string_view worker_name) {
    auto dir = find_do_dir(root.path(), binding, worker_name);
    if (!dir) {
        return std::nullopt;
    }
    auto files = instance_files_in(*dir);
    if (!files) {
        return std::nullopt;
    }
    return std::move(*files);
}

std::optional<std::vector<fs::path>> workflow_instance_files(const fs::path& project,
                                                             const wrangler::WorkflowBinding& binding) {
    auto root = StateRoot::of(project);
    if (!root) {
        return std::nullopt;
    }
    // The directory of a workflow that was never run cannot be listed, which gives none. An
    // existing directory without instances gives an empty list, so callers can tell "unknown" from
    // 0.
    auto files = instance_files_in(workflow_dir(*root, binding));
    if (!files) {
        return std::nullopt;
    }
    return std::move(*files);
}

// Whether the statement "an event `code` was recorded" holds; none when it
// cannot be asked.
std::optional<bool> has_workflow_event(sqlite::Database& db, std::int64_t code) {
    // EXISTS yields a row with 0 or 1 whenever the query works, so a missing row below means that
    // the question could not be answered, not that the answer is no.
    auto statement = db.prepare("SELECT EXISTS(SELECT 1 FROM states WHERE event = ?1)");
    if (!statement || !statement->bind(1, code)) {
        return std::nullopt;
    }
    auto row = statement->step();
    if (!row || !*row) {
        return std::nullopt;
    }
    auto answer = statement->column_int64(0);
    if (!answer) {
        return std::nullopt;
    }
    return *answer != 0;
}

} // namespace

// Goes by the file alone: a database without any tables of its own still counts as data.
bool d1_data_exists(const fs::path& project, const wrangler::D1Binding& binding) {
    return store_file(project, binding, find_d1_db).has_value();
}

// Leaves out the same tables as d1_list_tables but counts no rows, so it stays cheap for large
// tables. A read that fails midway gives the number counted so far, while a database that cannot
// be opened gives none.
std::optional<std::uint64_t> d1_table_count(const fs::path& project, const wrangler::D1Binding& binding) {
    auto db = open_store(project, binding, find_d1_db);
    if (!db) {
        return std::nullopt;
    }
    auto statement = db->prepare("SELECT name FROM sqlite_master WHERE type='table'");
    if (!statement) {
        return std::nullopt;
    }
    std::uint64_t count = 0;
    for (;;) {
        auto row = statement->step();
        if (!row || !*row) {
            break;
        }
        auto name = statement->column_text(0);
        if (name && !is_hidden_d1_table(*name)) {
            ++count;
        }
    }
    return count;
}

// This is the size of the main database file. Writes that still lie in a write-ahead log beside it
// are not included.
std::optional<std::uint64_t> d1_size_bytes(const fs::path& project, const wrangler::D1Binding& binding) {
    auto path = store_file(project, binding, find_d1_db);
    if (!path) {
        return std::nullopt;
    }
    std::error_code ec;
    const auto size = fs::file_size(*path, ec);
    if (ec) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(size);
}

bool kv_data_exists(const fs::path& project, const wrangler::KvBinding& binding) {
    return store_file(project, binding, find_kv_db).has_value();
}

bool r2_data_exists(const fs::path& project, const wrangler::R2Binding& binding) {
    return store_file(project, binding, find_r2_db).has_value();
}

std::optional<R2Summary> r2_summary(const fs::path& project, const wrangler::R2Binding& binding) {
    auto db = open_store(project, binding, find_r2_db);
    if (!db) {
        return std::nullopt;
    }
    // SUM over no rows is null, which COALESCE turns into 0. An empty bucket is therefore reported
    // as 0 objects and 0 bytes, and none is left for a store that could not be read.
    auto statement = db->prepare("SELECT COUNT(*), COALESCE(SUM(size), 0) FROM _mf_objects");
    if (!statement) {
        return std::nullopt;
    }
    auto row = statement->step();
    if (!row || !*row) {
        return std::nullopt;
    }
    auto count = statement->column_int64(0);
    auto size = statement->column_int64(1);
    if (!count || !size || *count < 0 || *size < 0) {
        return std::nullopt;
    }
    return R2Summary{static_cast<std::uint64_t>(*count), static_cast<std::uint64_t>(*size)};
}

bool do_data_exists(const fs::path& project, const wrangler::DurableObjectBinding& binding,
                    std::string_view worker_name) {
    // As in do_class_dir, a class defined in another Worker has no data here, whatever directories
    // exist.
    if (binding.script_name) {
        return false;
    }
    auto root = StateRoot::of(project);
    return root && find_do_dir(root->path(), binding, worker_name).has_value();
}

std::optional<std::uint64_t> do_count_instances(const StateRoot& root, const wrangler::DurableObjectBinding& binding,
                                                std::string_view worker_name) {
    auto files = do_instance_files(root, binding, worker_name);
    if (!files) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(files->size());
}

// Takes an instance as active when its database file was modified within the last 60 seconds. No
// database is opened, so this goes by writes to the file and not by requests to the object.
std::optional<std::uint64_t> do_count_active(const StateRoot& root, const wrangler::DurableObjectBinding& binding,
                                             std::string_view worker_name) {
    auto files = do_instance_files(root, binding, worker_name);
    if (!files) {
        return std::nullopt;
    }
    using Clock = std::chrono::system_clock;
    const auto now = Clock::now();
    const auto window = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(60));
    // Keeps the subtraction from going below the epoch when the system clock is set to within a
    // minute of it.
    const auto cutoff = now.time_since_epoch() >= window ? now - window : Clock::time_point();
    std::uint64_t active = 0;
    for (const auto& path : *files) {
        const auto at = modified_at(path);
        // There is no upper bound, so a file whose time lies ahead of the clock counts as active
        // too. A file that has vanished since the listing has no time and is not counted.
        if (at && *at >= cutoff) {
            ++active;
        }
    }
    return active;
}

// Compares the times with their fractions and cuts to whole seconds at the end. None stands for a
// class without a directory, for one without readable instance files, and for a newest time before
// 1970.
std::optional<std::int64_t> do_last_activity_epoch(const StateRoot& root,
                                                   const wrangler::DurableObjectBinding& binding,
                                                   std::string_view worker_name) {
    auto files = do_instance_files(root, binding, worker_name);
    if (!files) {
        return std::nullopt;
    }
    std::optional<std::chrono::system_clock::time_point> newest;
    for (const auto& path : *files) {
        const auto at = modified_at(path);
        if (at && (!newest || *at > *newest)) {
            newest = at;
        }
    }
    if (!newest || newest->time_since_epoch().count() < 0) {
        return std::nullopt;
    }
    return std::chrono::duration_cast<std::chrono::seconds>(newest->time_since_epoch()).count();
}

bool workflow_data_exists(const fs::path& project, const wrangler::WorkflowBinding& binding) {
    auto root = StateRoot::of(project);
    if (!root) {
        return false;
    }
    std::error_code ec;
    const auto status = fs::status(workflow_dir(*root, binding), ec);
    // The directory alone is enough: it may hold no instances, in which case workflow_count_total
    // gives 0.
    return !ec && fs::exists(status);
}

std::optional<std::uint64_t> workflow_count_total(const fs::path& project, const wrangler::WorkflowBinding& binding) {
    auto files = workflow_instance_files(project, binding);
    if (!files) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(files->size());
}

// Must agree with workflow_status: event 2 rules the instance out even if event 1 was recorded. A
// database that cannot be opened counts as not running; the empty binding name serves because the
// error is dropped.
bool instance_is_running(const fs::path& path) {
    auto db = open_readonly(path, "");
    if (!db) {
        return false;
    }
    // A question that could not be answered is none, which differs from true, so the check goes on
    // to event 1 and does not stop here.
    if (has_workflow_event(*db, 2) == std::optional<bool>(true)) {
        return false;
    }
    return has_workflow_event(*db, 1) == std::optional<bool>(true);
}

std::optional<std::uint64_t> workflow_count_running(const fs::path& project,
                                                    const wrangler::WorkflowBinding& binding) {
    auto files = workflow_instance_files(project, binding);
    if (!files) {
        return std::nullopt;
    }
    const auto count_in = [](std::span<const fs::path> paths) {
        return static_cast<std::uint64_t>(std::count_if(paths.begin(), paths.end(), instance_is_running));
    };
    const std::span<const fs::path> all(*files);
    // With few files the calling thread does the work alone; from 16 files on it is divided.
    if (all.size() < 16) {
        return count_in(all);
    }
    // Each instance is its own file: up to eight threads, each with its
    // own connections, test consecutive chunks.
    const std::size_t chunk = (all.size() + 7) / 8;
    // Both divisions round up. With 16 files the chunk is 2 and there are 8 parts; with 17 it is
    // 3, which makes 6 parts, the last of them holding 2 files.
    std::vector<std::uint64_t> partial((all.size() + chunk - 1) / chunk, 0);
    {
        // The vector lives in a block of its own because a jthread joins when it is destroyed: at
        // the closing brace all threads have finished, and only then may `partial` be read.
        std::vector<std::jthread> workers;
        for (std::size_t i = 0; i < partial.size(); ++i) {
            const auto part = all.subspan(i * chunk, std::min(chunk, all.size() - i * chunk));
            // No lock is needed: each thread writes its own element, and `partial` has its full
            // size before the first thread starts. `i` and `part` must be captured by value, since
            // they change or end with each turn of the loop.
            workers.emplace_back([&partial, i, part, &count_in] { partial[i] = count_in(part); });
        }
    }
    std::uint64_t running = 0;
    for (const auto n : partial) {
        running += n;
    }
    return running;
}

} // namespace tolvex::bindings
