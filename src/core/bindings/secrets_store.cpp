// Secrets Store: one KV-shaped SQLite file per store id (`_mf_entries`),
// values in blob files. The only binding state this system writes.

#include "core/bindings/reading.hpp"

#include "core/base/fd.hpp"
#include "core/base/utf8.hpp"
#include "core/base/uuid.hpp"

#include <sqlite3.h>

#include <fcntl.h>

namespace tolvex::bindings {

namespace fs = std::filesystem;
using namespace reading;

template <json::JsonType J>
J to_json(const SecretInfo& r) {
    return fields_json<J>(field("name", r.name), field("secret_id", r.secret_id));
}

// Of the three writers here only this one puts out a secret's value; a list carries names and ids.
template <json::JsonType J>
J to_json(const SecretEntry& r) {
    return fields_json<J>(field("name", r.name), field("secret_id", r.secret_id), field("value", r.value));
}

template <json::JsonType J>
J to_json(const SecretsListResult& r) {
    return fields_json<J>(field("secrets", r.secrets), field("total_count", r.total_count));
}

TOLVEX_BINDINGS_WRITERS(SecretInfo)
TOLVEX_BINDINGS_WRITERS(SecretEntry)
TOLVEX_BINDINGS_WRITERS(SecretsListResult)

namespace {

// Serves twice: as the directory that holds the database files and as an input of the id their
// file names are derived from. With another text, stores already on disk would not be found.
constexpr std::string_view kSecretsObjects = "miniflare-secrets-store-KVNamespaceObject";

// The `uuid` string member of a metadata text that is a JSON object, or "".
std::string secret_id_of(const std::optional<std::string>& metadata) {
    // metadata_json gives null for absent or malformed text, so the is_object test covers both.
    // {"uuid":"a1"} gives a1; {"uuid":7} and [1] give an empty string.
    const auto parsed = metadata_json(metadata);
    if (!parsed.is_object()) {
        return {};
    }
    const auto found = parsed.find("uuid");
    return found != parsed.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string store_text(std::string_view store_id) {
    return fmt::format("secrets-store:{}", store_id);
}

// Store s1 and secret API_KEY give secrets-store:s1:API_KEY, the text an error shows; it holds the
// secret's name, not its value.
std::string entry_text(std::string_view store_id, std::string_view name) {
    return fmt::format("secrets-store:{}:{}", store_id, name);
}

// The store's database file; NoLocalData naming the store when it has none.
Result<fs::path, BindingsError> secrets_store_db(const fs::path& project, std::string_view store_id) {
    // A project directory that does not exist fails here with its own error; the lookup below ends
    // in NoLocalData both for an unsafe store id and for a store without a file.
    auto root = TRY(StateRoot::of(project));
    auto path = find_secrets_store_db(root, store_id);
    if (!path) {
        return Err(BindingsError::no_local_data(store_text(store_id)));
    }
    return std::move(*path);
}

// The row of secret `name`, stepped onto; NoLocalData naming the secret
// when the store has none of that name.
Result<sqlite::Statement, BindingsError> secret_row(sqlite::Database& db, std::string_view columns,
                                                    std::string_view store_id, std::string_view name) {
    auto statement = TRY(from_sqlite(db.prepare(fmt::format("SELECT {} FROM _mf_entries WHERE key = ?", columns))));
    TRY(from_sqlite(statement.bind(1, name)));
    if (!TRY(from_sqlite(statement.step()))) {
        return Err(BindingsError::no_local_data(entry_text(store_id, name)));
    }
    return statement;
}

// The value file of a row's blob id; none for an id that is not one plain
// name, so neither a read nor a removal leaves the store's directory.
std::optional<fs::path> secret_blob(const fs::path& project, std::string_view store_id,
                                    const std::optional<std::string>& blob_id) {
    if (!blob_id || !is_safe_component(*blob_id)) {
        return std::nullopt;
    }
    auto root = StateRoot::of(project);
    if (!root) {
        return std::nullopt;
    }
    return secrets_store_blobs_dir(*root, store_id) / *blob_id;
}

// Directories that exist already are no error, so create can call this for a store old or new.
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
    // The mode counts when open() makes the file; create passes a fresh UUID as the file name, so
    // that is the case there.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) {
        return Err(BindingsError::io(IoError::last_os_error()));
    }
    if (auto written = write_all(fd.get(), bytes); !written) {
        return Err(BindingsError::io(written.error()));
    }
    // close() can report a write error that write() did not, so its result decides too; a
    // destructor could not return it.
    if (auto closed = fd.close(); !closed) {
        return Err(BindingsError::io(closed.error()));
    }
    return {};
}

} // namespace

// Tests the store id for list, contains, get and delete alike: to them an unsafe id looks like a
// store that does not exist.
std::optional<fs::path> find_secrets_store_db(const StateRoot& root, std::string_view store_id) {
    if (!is_safe_component(store_id)) {
        return std::nullopt;
    }
    return miniflare_object_sqlite(root.path() / "secrets-store" / kSecretsObjects, kSecretsObjects, store_id);
}

// Joins the id untested. Store s1 gives secrets-store/s1/blobs under the state root.
fs::path secrets_store_blobs_dir(const StateRoot& root, std::string_view store_id) {
    return root.path() / "secrets-store" / std::string(store_id) / "blobs";
}

Result<SecretsListResult, BindingsError> LocalBindings::secrets_store_list(const fs::path& project,
                                                                           std::string_view store_id,
                                                                           std::uint64_t offset, std::uint64_t limit) {
    const auto path = TRY(secrets_store_db(project, store_id));
    auto db = TRY(open_readonly(path, store_id));
    SecretsListResult result;
    // Counts the whole table whatever the page, through the same snapshot as the rows below. Limit
    // 0 asks for this count alone.
    result.total_count = TRY(count_of(db, "SELECT COUNT(*) FROM _mf_entries"));
    if (limit == 0) {
        return result;
    }
    auto statement =
        TRY(from_sqlite(db.prepare("SELECT key, metadata FROM _mf_entries ORDER BY key" + page_clause(offset, limit))));
    each_row(statement, [&](const sqlite::Statement& s) {
        auto key = s.column_text(0);
        auto metadata = s.column_optional_text(1);
        // For metadata this tests whether the column could be read, not whether it is NULL: a row
        // with NULL metadata is listed with an empty secret_id.
        if (key && metadata) {
            result.secrets.push_back({std::move(*key), secret_id_of(*metadata)});
        }
    });
    return result;
}

// A store without a database file is NoLocalData, not false; false means that the store exists and
// lacks the name.
Result<bool, BindingsError> LocalBindings::secrets_store_contains(const fs::path& project, std::string_view store_id,
                                                                  std::string_view name) {
    const auto path = TRY(secrets_store_db(project, store_id));
    auto db = TRY(open_readonly(path, store_id));
    auto statement = TRY(from_sqlite(db.prepare("SELECT EXISTS(SELECT 1 FROM _mf_entries WHERE key = ?1)")));
    TRY(from_sqlite(statement.bind(1, name)));
    // EXISTS gives exactly one row, holding 0 or 1, so step() is tested for errors only and column
    // 0 can be read straight after.
    TRY(from_sqlite(statement.step()));
    return TRY(from_sqlite(statement.column_int64(0))) != 0;
}

Result<SecretEntry, BindingsError> LocalBindings::secrets_store_get(const fs::path& project, std::string_view store_id,
                                                                    std::string_view name) {
    const auto path = TRY(secrets_store_db(project, store_id));
    auto db = TRY(open_readonly(path, store_id));
    auto statement = TRY(secret_row(db, "blob_id, metadata", store_id, name));
    const auto blob_id = TRY(from_sqlite(statement.column_optional_text(0)));
    const auto metadata = TRY(from_sqlite(statement.column_optional_text(1)));
    SecretEntry entry{std::string(name), secret_id_of(metadata), {}};
    // An unsafe blob id or a value file that is gone leaves the value empty and the call succeeds;
    // a file that exists but cannot be read is an error.
    if (const auto blob = secret_blob(project, store_id, blob_id); blob && has_metadata(*blob)) {
        entry.value = lossy_utf8(TRY(read_whole_file(*blob)));
    }
    return entry;
}

Result<SecretInfo, BindingsError> LocalBindings::secrets_store_create(const fs::path& project,
                                                                      std::string_view store_id,
                                                                      std::string_view name, std::string_view value) {
    // The project directory must exist, but a missing store is made here, where the other calls
    // report it.
    const auto root = TRY(StateRoot::of(project));
    // The store id names a directory that is made here: it must stay one.
    if (!is_safe_component(store_id)) {
        return Err(BindingsError::io(IoError::invalid_input(fmt::format("unsafe path component: {}", store_id))));
    }
    const auto objects = root.path() / "secrets-store" / kSecretsObjects;
    const auto blobs = secrets_store_blobs_dir(root, store_id);
    // Both directories come first: SQLite does not make the parent directory of a database file,
    // nor does open() that of a value file.
    TRY(make_store_directories(objects));
    TRY(make_store_directories(blobs));
    auto path = find_secrets_store_db(root, store_id);
    if (!path) {
        path = objects / (durable_object_id_hex(kSecretsObjects, store_id) + ".sqlite");
        // This connection lasts for the block only. It leaves a file with the table in it, which
        // open_readwrite below needs, as that refuses a path with no file.
        auto created = TRY(from_sqlite(sqlite::Database::open(*path, sqlite::Database::default_flags())));
        // Creating the table needs a write lock: wait up to 5000 ms for another connection to
        // release it instead of failing at once.
        sqlite3_busy_timeout(created.raw(), 5000);
        TRY(from_sqlite(created.exec("CREATE TABLE IF NOT EXISTS _mf_entries (\n"
                                     "key TEXT PRIMARY KEY,\n"
                                     "blob_id TEXT NOT NULL,\n"
                                     "expiration INTEGER,\n"
                                     "metadata TEXT\n"
                                     ");\n"
                                     "CREATE INDEX IF NOT EXISTS _mf_entries_expiration_idx ON _mf_entries(expiration);")));
    }
    auto db = TRY(open_readwrite(*path, store_id));
    // Callers see secret_id, which is kept in the metadata; blob_id names the value file. Both are
    // new on each call, so creating an existing name again changes its secret_id.
    const std::string secret_id = Uuid::new_v4().to_string();
    const std::string blob_id = Uuid::new_v4().to_string();
    auto metadata = json::Value::object();
    metadata["uuid"] = secret_id;
    // The value is written before the row that points to it: if this fails, the table is untouched
    // and no row names a missing or partial file.
    TRY(write_private_file(blobs / blob_id, value));
    auto statement = TRY(from_sqlite(
        db.prepare("INSERT OR REPLACE INTO _mf_entries (key, blob_id, expiration, metadata) VALUES (?, ?, NULL, ?)")));
    TRY(from_sqlite(statement.bind(1, name)));
    TRY(from_sqlite(statement.bind(2, std::string_view(blob_id))));
    TRY(from_sqlite(statement.bind(3, std::string_view(json::to_compact(metadata)))));
    TRY(from_sqlite(statement.run()));
    return SecretInfo{std::string(name), secret_id};
}

Result<void, BindingsError> LocalBindings::secrets_store_delete(const fs::path& project, std::string_view store_id,
                                                                std::string_view name) {
    const auto path = TRY(secrets_store_db(project, store_id));
    auto db = TRY(open_readwrite(path, store_id));
    // The blob id is known from the row alone, so it is read before the row goes. A name the store
    // lacks ends here with NoLocalData.
    auto lookup = TRY(secret_row(db, "blob_id", store_id, name));
    const auto blob_id = TRY(from_sqlite(lookup.column_optional_text(0)));
    auto removal = TRY(from_sqlite(db.prepare("DELETE FROM _mf_entries WHERE key = ?")));
    TRY(from_sqlite(removal.bind(1, name)));
    TRY(from_sqlite(removal.run()));
    // Comes after the row is gone, so a failed DELETE leaves the secret readable. The error code
    // is not looked at: a value file already missing does not fail the call.
    if (const auto blob = secret_blob(project, store_id, blob_id)) {
        std::error_code ec;
        fs::remove(*blob, ec);
    }
    return {};
}

} // namespace tolvex::bindings
