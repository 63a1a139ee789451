#pragma once

// The local contents of a Worker's bindings, as the Workers dev server keeps
// them inside the project directory under .wrangler/state/v3: one SQLite file
// per emulated store, and directories of blob files holding stored values.
//
//   d1/<database id>/db.sqlite, or d1/miniflare-D1DatabaseObject/<object id>.sqlite
//   kv/miniflare-KVNamespaceObject/<object id>.sqlite (else the first
//       SQLite file in kv/<namespace id>), values in kv/<namespace id>/blobs/
//   r2/miniflare-R2BucketObject/<object id>.sqlite (else the first SQLite
//       file in r2/<bucket>/miniflare-R2BucketObject), bodies in r2/<bucket>/blobs/
//
// A store's identity is the one local development uses: the preview id or
// name when the binding sets one. The object id of a name is the Durable
// Object id the dev server derives from its object namespace's unique key
// (the directory's name) and the name.
//
// Every operation opens the one file it needs read-only (a 5 s busy timeout
// while the dev server holds a lock), reads, and closes it before it
// returns; nothing is kept, created or changed. Synchronous: callers on the
// asynchronous runtime run them on a blocking worker. (Holds JSON values by
// value: include it only where the records are used.)

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/sqlite/sqlite.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::wrangler {
struct D1Binding;
struct KvBinding;
struct R2Binding;
struct DurableObjectBinding;
struct WorkflowBinding;
} // namespace tolvex::wrangler
// Workflows: one file per instance in workflows/miniflare-workflows-<name>/,
// its `states` table holding one row per recorded event.
// Durable Objects: one file per object instance in do/<worker>-<class>/ (or
// do/<class>/), named by the instance id; metadata.sqlite beside them holds
// the class's alarms.
// Secrets Store (one store per store id):
//   secrets-store/miniflare-secrets-store-KVNamespaceObject/<object id>.sqlite,
//   values in secrets-store/<store id>/blobs/

namespace tolvex::bindings {

class BindingsError {
public:
    enum class Kind {
        ProjectDirNotFound,
        NoLocalData,
        DefinedInAnotherWorker,
        SqliteError,
        IoError,
        BlobNotFound,
        TableNotFound,
        JsonError,
    };

    static BindingsError project_dir_not_found(const std::filesystem::path& path);
    // `binding` is the binding's name, or "{binding}:{key}" for an absent key.
    static BindingsError no_local_data(std::string binding);
    static BindingsError sqlite(const sqlite::Error& error);
    static BindingsError io(const IoError& error);
    static BindingsError blob_not_found(const std::filesystem::path& path);
    static BindingsError table_not_found(std::string table);
    static BindingsError defined_in_another_worker(std::string_view binding, std::string_view script_name);

    Kind kind() const { return kind_; }
    // "project directory not found: {}", "no local data found for binding
    // '{}' (has wrangler dev been run?)", "SQLite error: {}", "IO error: {}",
    // "blob not found: {}", "table not found: {}".
    std::string display() const;
    // The database or I/O error a SqliteError or IoError wraps (printed as
    // its "Caused by" line); none for the other kinds.
    const AnyError* cause() const { return cause_ ? &*cause_ : nullptr; }

    // Equal kinds and texts; the causes are not compared.
    friend bool operator==(const BindingsError& a, const BindingsError& b) {
        return a.kind_ == b.kind_ && a.detail_ == b.detail_;
    }

private:
    BindingsError(Kind kind, std::string detail, std::optional<AnyError> cause = std::nullopt)
        : kind_(kind), detail_(std::move(detail)), cause_(std::move(cause)) {}
    Kind kind_;
    std::string detail_;
    std::optional<AnyError> cause_;
};

// ---------------------------------------------------------------------------
// Object ids

// The first 16 bytes of HMAC-SHA-256 of `message` under the 32-byte `key`.
std::array<unsigned char, 16> hmac16(const std::array<unsigned char, 32>& key, std::string_view message);
// k = SHA-256(unique key); a = hmac16(k, name); b = hmac16(k, a); the 64
// lower-case hexadecimal digits of a followed by b.
std::string durable_object_id_hex(std::string_view unique_key, std::string_view name);
// <dir>/<object id>.sqlite when that is a regular file.
std::optional<std::filesystem::path> miniflare_object_sqlite(const std::filesystem::path& dir,
                                                             std::string_view unique_key, std::string_view name);

// ---------------------------------------------------------------------------
// Shared parts

// <project>/.wrangler/state/v3. The project directory must exist and be a
// directory; the state directory itself may be missing.
class StateRoot {
public:
    static Result<StateRoot, BindingsError> of(const std::filesystem::path& project_dir);
    const std::filesystem::path& path() const { return path_; }

private:
    explicit StateRoot(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// One plain file name: not empty, not "." or "..", no "/" and no NUL. Every
// text that becomes one name in a path (store ids, blob ids, instance ids,
// class, Worker and workflow names) must be one: the state and the
// configuration come from a project anyone may have committed.
bool is_safe_component(std::string_view name);

// The store identity local development uses: the preview id or name when
// the binding sets one.
const std::string& d1_identity(const wrangler::D1Binding& binding);
const std::string& kv_identity(const wrangler::KvBinding& binding);
const std::string& r2_identity(const wrangler::R2Binding& binding);

std::optional<std::filesystem::path> find_d1_db(const StateRoot& root, const wrangler::D1Binding& binding);
std::optional<std::filesystem::path> find_kv_db(const StateRoot& root, const wrangler::KvBinding& binding);
std::optional<std::filesystem::path> find_r2_db(const StateRoot& root, const wrangler::R2Binding& binding);
// The first *.sqlite entry other than metadata.sqlite, in listing order.
std::optional<std::filesystem::path> find_sqlite_in_dir(const std::filesystem::path& dir);

// Opens an existing file read-only (NoLocalData naming `binding` when the
// path does not exist; nothing is created), holding one read transaction
// until it closes: the dev server writes the file while it is read, and
// the statements of one reading must all see the same state of it.
Result<sqlite::ReadSnapshot, BindingsError> open_readonly(const std::filesystem::path& path, std::string_view binding);
// The same, read-write (still never creating the file).
Result<sqlite::Database, BindingsError> open_readwrite(const std::filesystem::path& path, std::string_view binding);

// do/<worker>-<class> when the Worker name is set and that exists, else
// do/<class> when that exists.
std::optional<std::filesystem::path> find_do_dir(const std::filesystem::path& state_root,
                                                 const wrangler::DurableObjectBinding& binding,
                                                 std::string_view worker_name);

// workflows/miniflare-workflows-<name>.
std::filesystem::path workflow_dir(const StateRoot& root, const wrangler::WorkflowBinding& binding);

std::optional<std::filesystem::path> find_secrets_store_db(const StateRoot& root, std::string_view store_id);
std::filesystem::path secrets_store_blobs_dir(const StateRoot& root, std::string_view store_id);

// A stored value as JSON: NULL null, INTEGER an integer, REAL a number (null
// when not finite), TEXT a string, BLOB a string of its bytes when they are
// UTF-8, else "[blob: {} bytes]".
json::Value sqlite_to_json(const sqlite::Statement& statement, int column);
// The name in double quotes, each double quote doubled.
std::string quote_ident(std::string_view name);
// `%`, `_` and `\` escaped with `\`, then a final `%` (for LIKE ... ESCAPE '\').
std::string like_prefix_pattern(std::string_view prefix);

// ---------------------------------------------------------------------------
// Records

struct D1TableInfo {
    std::string name;
    std::string sql;
    std::uint64_t row_count = 0;
    friend bool operator==(const D1TableInfo&, const D1TableInfo&) = default;
};

struct D1ColumnInfo {
    std::string name;
    std::string data_type;
    bool not_null = false;
    // The default's SQL text, as written in the declaration.
    std::optional<std::string> default_value;
    bool primary_key = false;
    friend bool operator==(const D1ColumnInfo&, const D1ColumnInfo&) = default;
};

struct D1QueryColumn {
    std::string name;
    std::string data_type;
    friend bool operator==(const D1QueryColumn&, const D1QueryColumn&) = default;
};

// One value per result column, in column order (written as
// {"columns": [[name, value], ...]}).
struct D1Row {
    std::vector<std::pair<std::string, json::Value>> columns;
};

struct D1QueryResult {
    std::vector<D1QueryColumn> columns;
    std::vector<D1Row> rows;
    // Rows of the whole table.
    std::uint64_t total_count = 0;
};

struct KvKeyInfo {
    std::string key;
    std::optional<std::int64_t> expiration;
    // The stored metadata parsed as JSON; null when absent or not JSON.
    json::Value metadata;
    // The entry's blob file exists.
    bool has_value = false;
};

struct KvListResult {
    std::vector<KvKeyInfo> keys;
    // Every key matching the prefix, not only this page.
    std::uint64_t total_count = 0;
};

struct KvEntry {
    std::string key;
    // The value's bytes (written as an array of integers 0..255).
    std::string value;
    std::optional<std::int64_t> expiration;
    json::Value metadata;
};

struct R2ObjectInfo {
    std::string key;
    std::uint64_t size = 0;
    std::string etag;
    // RFC 3339 with the offset as +00:00; none outside the calendar range.
    std::optional<std::string> uploaded;
    json::Value http_metadata;
    json::Value custom_metadata;
};

struct R2ListResult {
    std::vector<R2ObjectInfo> objects;
    std::uint64_t total_count = 0;
};

struct SecretInfo {
    std::string name;
    // The `uuid` member of the entry's metadata, or "".
    std::string secret_id;
    friend bool operator==(const SecretInfo&, const SecretInfo&) = default;
};

struct SecretEntry {
    std::string name;
    std::string secret_id;
    // The value file's bytes, invalid UTF-8 replaced.
    std::string value;
    friend bool operator==(const SecretEntry&, const SecretEntry&) = default;
};

struct SecretsListResult {
    std::vector<SecretInfo> secrets;
    // Entries in the whole store.
    std::uint64_t total_count = 0;
};

struct DoInstance {
    // The instance file's stem.
    std::string id;
    std::filesystem::path db_path;
    std::uint64_t size_bytes = 0;
    // The file's modification time, whole seconds since the epoch.
    std::optional<std::int64_t> last_activity_at;
    // The object's recorded name, as stored (never blank).
    std::optional<std::string> name;
    // The pending alarm, milliseconds since the epoch.
    std::optional<std::int64_t> alarm_at;
};

struct DoStorageEntry {
    std::string key;
    json::Value value;
};

struct DoStorageListResult {
    std::vector<DoStorageEntry> entries;
    std::uint64_t total_count = 0;
};

enum class WorkflowInstanceStatus { Created, Running, Completed };
enum class WorkflowStepType { Do, Sleep };
enum class WorkflowStepStatus { Pending, Running, Completed };
std::string_view variant_name(WorkflowInstanceStatus status) noexcept;
std::string_view variant_name(WorkflowStepType type) noexcept;
std::string_view variant_name(WorkflowStepStatus status) noexcept;

struct WorkflowInstanceInfo {
    std::string instance_id;
    WorkflowInstanceStatus status = WorkflowInstanceStatus::Created;
    std::uint64_t step_count = 0;
    std::optional<std::string> created_at;
    // The params as compact JSON, cut after 100 bytes (at a character
    // boundary) with "..." added.
    std::optional<std::string> params_summary;
    std::uint64_t db_size_bytes = 0;
};

struct WorkflowListResult {
    std::vector<WorkflowInstanceInfo> instances;
    std::uint64_t total_count = 0;
};

struct WorkflowStepInfo {
    std::string step_name;
    WorkflowStepType step_type = WorkflowStepType::Do;
    WorkflowStepStatus status = WorkflowStepStatus::Pending;
    json::Value config;
    json::Value result;
    std::optional<std::int64_t> started_at_ms;
    std::optional<std::int64_t> ended_at_ms;
};

struct WorkflowInstanceDetail {
    std::string instance_id;
    WorkflowInstanceStatus status = WorkflowInstanceStatus::Created;
    json::Value params;
    json::Value trigger;
    std::vector<WorkflowStepInfo> steps;
};

// "%Y-%m-%d %H:%M:%S[.f]" as UTC, in milliseconds; none for other texts.
std::optional<std::int64_t> parse_states_timestamp_ms(std::string_view text);

template <json::JsonType J>
J to_json(const WorkflowInstanceInfo& info);
template <json::JsonType J>
J to_json(const WorkflowListResult& result);
template <json::JsonType J>
J to_json(const WorkflowStepInfo& step);
template <json::JsonType J>
J to_json(const WorkflowInstanceDetail& detail);
template <json::JsonType J>
J to_json(const DoInstance& instance);
template <json::JsonType J>
J to_json(const DoStorageEntry& entry);
template <json::JsonType J>
J to_json(const DoStorageListResult& result);
template <json::JsonType J>
J to_json(const SecretInfo& info);
template <json::JsonType J>
J to_json(const SecretEntry& entry);
template <json::JsonType J>
J to_json(const SecretsListResult& result);
template <json::JsonType J>
J to_json(const D1TableInfo& info);
template <json::JsonType J>
J to_json(const D1ColumnInfo& info);
template <json::JsonType J>
J to_json(const D1QueryColumn& column);
template <json::JsonType J>
J to_json(const D1Row& row);
template <json::JsonType J>
J to_json(const D1QueryResult& result);
template <json::JsonType J>
J to_json(const KvKeyInfo& info);
template <json::JsonType J>
J to_json(const KvListResult& result);
template <json::JsonType J>
J to_json(const KvEntry& entry);
template <json::JsonType J>
J to_json(const R2ObjectInfo& info);
template <json::JsonType J>
J to_json(const R2ListResult& result);

// ---------------------------------------------------------------------------
// Operations

// A table whose name begins with _mf_, _cf_, sqlite_ or d1_ (exact bytes).
bool is_hidden_d1_table(std::string_view name);

// Presence and counters for the binding summary. None of them fails: a
// missing project, state directory or file, or any database error, reads
// as false or as no count. Each opens and closes what it reads.

// The binding's database file is found (the preview database when set).
bool d1_data_exists(const std::filesystem::path& project, const wrangler::D1Binding& binding);
// Tables that d1_list_tables would show.
std::optional<std::uint64_t> d1_table_count(const std::filesystem::path& project, const wrangler::D1Binding& binding);
// The database file's length (journal files beside it are not counted).
std::optional<std::uint64_t> d1_size_bytes(const std::filesystem::path& project, const wrangler::D1Binding& binding);
bool kv_data_exists(const std::filesystem::path& project, const wrangler::KvBinding& binding);
bool r2_data_exists(const std::filesystem::path& project, const wrangler::R2Binding& binding);

struct R2Summary {
    std::uint64_t object_count = 0;
    std::uint64_t size_bytes = 0;
    friend bool operator==(const R2Summary&, const R2Summary&) = default;
};
// The bucket's object count and total size, read together.
std::optional<R2Summary> r2_summary(const std::filesystem::path& project, const wrangler::R2Binding& binding);

// False for a class defined in another Worker (`script_name`); otherwise
// whether the class directory exists.
bool do_data_exists(const std::filesystem::path& project, const wrangler::DurableObjectBinding& binding,
                    std::string_view worker_name);
// Over the instance files of the class directory; none when there is no
// directory or it cannot be listed.
std::optional<std::uint64_t> do_count_instances(const StateRoot& root, const wrangler::DurableObjectBinding& binding,
                                                std::string_view worker_name);
// Instance files modified within the last 60 seconds.
std::optional<std::uint64_t> do_count_active(const StateRoot& root, const wrangler::DurableObjectBinding& binding,
                                             std::string_view worker_name);
// The newest modification time, whole seconds since the epoch; none when no
// time can be read or it lies before the epoch.
std::optional<std::int64_t> do_last_activity_epoch(const StateRoot& root,
                                                   const wrangler::DurableObjectBinding& binding,
                                                   std::string_view worker_name);

bool workflow_data_exists(const std::filesystem::path& project, const wrangler::WorkflowBinding& binding);
std::optional<std::uint64_t> workflow_count_total(const std::filesystem::path& project,
                                                  const wrangler::WorkflowBinding& binding);
// Instances that started and have not completed. From 16 instance files on,
// up to eight threads test consecutive chunks, each with its own connections.
std::optional<std::uint64_t> workflow_count_running(const std::filesystem::path& project,
                                                    const wrangler::WorkflowBinding& binding);
// The instance recorded a start (event 1) and no completion (event 2);
// false when the file cannot be opened or asked.
bool instance_is_running(const std::filesystem::path& path);

class LocalBindings {
public:
    // Visible tables ordered by name, each with its row count (0 when the
    // count fails).
    static Result<std::vector<D1TableInfo>, BindingsError> d1_list_tables(const std::filesystem::path& project,
                                                                         const wrangler::D1Binding& binding);
    static Result<std::vector<D1ColumnInfo>, BindingsError> d1_table_schema(const std::filesystem::path& project,
                                                                           const wrangler::D1Binding& binding,
                                                                           std::string_view table);
    // One page of the table's rows in scan order, with the count of all.
    static Result<D1QueryResult, BindingsError> d1_query_table(const std::filesystem::path& project,
                                                               const wrangler::D1Binding& binding,
                                                               std::string_view table, std::uint64_t offset,
                                                               std::uint64_t limit);

    // Keys in key order under an optional prefix (ASCII case-insensitive,
    // `%` and `_` literal).
    static Result<KvListResult, BindingsError> kv_list_keys(const std::filesystem::path& project,
                                                            const wrangler::KvBinding& binding,
                                                            const std::optional<std::string>& prefix,
                                                            std::uint64_t offset, std::uint64_t limit);
    // An absent key is NoLocalData naming "{binding}:{key}"; a missing blob
    // file is an empty value.
    static Result<KvEntry, BindingsError> kv_get_entry(const std::filesystem::path& project,
                                                       const wrangler::KvBinding& binding, std::string_view key);

    static Result<R2ListResult, BindingsError> r2_list_objects(const std::filesystem::path& project,
                                                               const wrangler::R2Binding& binding,
                                                               const std::optional<std::string>& prefix,
                                                               std::uint64_t offset, std::uint64_t limit);
    // An absent key is NoLocalData naming "{binding}:{key}"; a missing blob
    // file is BlobNotFound.
    static Result<std::string, BindingsError> r2_get_object_data(const std::filesystem::path& project,
                                                                 const wrangler::R2Binding& binding,
                                                                 std::string_view key);

    // Every instance of the binding's class, named ones first (by name
    // without case, then as written), then by id. A class defined in
    // another Worker is DefinedInAnotherWorker.
    static Result<std::vector<DoInstance>, BindingsError> do_list_instances(
        const std::filesystem::path& project, const wrangler::DurableObjectBinding& binding,
        std::string_view worker_name);
    // One page of an instance's storage in key order; a missing instance
    // file is NoLocalData naming the binding.
    static Result<DoStorageListResult, BindingsError> do_list_storage(const std::filesystem::path& project,
                                                                      const wrangler::DurableObjectBinding& binding,
                                                                      std::string_view worker_name,
                                                                      std::string_view instance_id,
                                                                      std::uint64_t offset, std::uint64_t limit);

    // Every instance in directory order.
    static Result<WorkflowListResult, BindingsError> workflow_list_instances(const std::filesystem::path& project,
                                                                            const wrangler::WorkflowBinding& binding);
    // One instance with its steps; a missing file is NoLocalData naming
    // "{binding}:{instance id}".
    static Result<WorkflowInstanceDetail, BindingsError> workflow_instance_detail(
        const std::filesystem::path& project, const wrangler::WorkflowBinding& binding, std::string_view instance_id);

    // Secrets in key order. A store without a database is NoLocalData
    // naming "secrets-store:{store id}"; an absent name is NoLocalData
    // naming "secrets-store:{store id}:{name}".
    static Result<SecretsListResult, BindingsError> secrets_store_list(const std::filesystem::path& project,
                                                                       std::string_view store_id,
                                                                       std::uint64_t offset, std::uint64_t limit);
    static Result<bool, BindingsError> secrets_store_contains(const std::filesystem::path& project,
                                                              std::string_view store_id, std::string_view name);
    static Result<SecretEntry, BindingsError> secrets_store_get(const std::filesystem::path& project,
                                                                std::string_view store_id, std::string_view name);
    // Creates the store when it has no database yet; replaces an entry of
    // the same name (with a new secret id and value file). The value file
    // is readable by its owner only.
    static Result<SecretInfo, BindingsError> secrets_store_create(const std::filesystem::path& project,
                                                                  std::string_view store_id, std::string_view name,
                                                                  std::string_view value);
    static Result<void, BindingsError> secrets_store_delete(const std::filesystem::path& project,
                                                            std::string_view store_id, std::string_view name);
};

} // namespace tolvex::bindings
