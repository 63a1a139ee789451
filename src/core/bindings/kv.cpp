// KV: the namespace's index is a SQLite file of the dev server
// (`_mf_entries`); each value is a blob file named by its row's blob id.

#include "core/bindings/reading.hpp"

#include "core/wrangler/config.hpp"

namespace tolvex::bindings {

namespace fs = std::filesystem;
using namespace reading;

template <json::JsonType J>
J to_json(const KvKeyInfo& r) {
    return fields_json<J>(field("key", r.key), field("expiration", r.expiration), field("metadata", r.metadata),
                          field("has_value", r.has_value));
}

template <json::JsonType J>
J to_json(const KvListResult& r) {
    return fields_json<J>(field("keys", r.keys), field("total_count", r.total_count));
}

template <json::JsonType J>
J to_json(const KvEntry& r) {
    // A stored value may be any bytes, which a JSON string cannot hold, so it is written as an
    // array of numbers: the value "Hi" becomes [72, 105].
    std::vector<unsigned> bytes(r.value.begin(), r.value.end());
    for (auto& byte : bytes) {
        // Where `char` is signed, a byte above 127 is negative and widens to a huge number: 0xE9
        // turns into 0xFFFFFFE9. The mask brings it back to 233.
        byte &= 0xffU;
    }
    return fields_json<J>(field("key", r.key), field("value", bytes), field("expiration", r.expiration),
                          field("metadata", r.metadata));
}

TOLVEX_BINDINGS_WRITERS(KvKeyInfo)
TOLVEX_BINDINGS_WRITERS(KvListResult)
TOLVEX_BINDINGS_WRITERS(KvEntry)

namespace {

// The value file of a blob id; none for an id that is not one plain name
// (rows come from state anyone may have committed).
std::optional<fs::path> kv_blob(const StateRoot& root, const wrangler::KvBinding& binding,
                                const std::optional<std::string>& blob_id) {
    // This test has to come before the join below, where the id becomes a component of a path.
    if (!blob_id || !is_safe_component(*blob_id)) {
        return std::nullopt;
    }
    auto path = root.path() / "kv" / kv_identity(binding) / "blobs" / *blob_id;
    return has_metadata(path) ? std::optional(path) : std::nullopt;
}

} // namespace

Result<KvListResult, BindingsError> LocalBindings::kv_list_keys(const fs::path& project,
                                                                const wrangler::KvBinding& binding,
                                                                const std::optional<std::string>& prefix,
                                                                std::uint64_t offset, std::uint64_t limit) {
    auto db = TRY(open_store(project, binding, find_kv_db));
    const auto root = TRY(StateRoot::of(project));
    KvListResult result;
    // The column numbers follow the list "key, blob_id, expiration, metadata" handed to list_keys
    // below, so the two must be changed together. `result` and `root` are captured by reference
    // and outlive the call.
    const auto on_row = [&](const sqlite::Statement& s) {
        auto key = s.column_text(0);
        auto blob_id = s.column_optional_text(1);
        auto metadata = s.column_optional_text(3);
        const auto expiration_type = s.column_type(2);
        // A row with an unreadable text, or with an expiration that is neither null nor an
        // integer, is left out of the page without failing the listing.
        if (!key || !blob_id || !metadata ||
            (expiration_type != sqlite::ColumnType::Null && expiration_type != sqlite::ColumnType::Integer)) {
            return;
        }
        KvKeyInfo info;
        info.key = std::move(*key);
        if (expiration_type == sqlite::ColumnType::Integer) {
            info.expiration = s.column_int64(2).value();
        }
        info.metadata = metadata_json(*metadata);
        // The listing tests for the value's file and does not read it.
        info.has_value = kv_blob(root, binding, *blob_id).has_value();
        result.keys.push_back(std::move(info));
    };
    result.total_count = TRY(list_keys(db, "_mf_entries", "key, blob_id, expiration, metadata", prefix, offset, limit,
                                       on_row));
    return result;
}

Result<KvEntry, BindingsError> LocalBindings::kv_get_entry(const fs::path& project, const wrangler::KvBinding& binding,
                                                           std::string_view key) {
    auto db = TRY(open_store(project, binding, find_kv_db));
    auto statement =
        TRY(from_sqlite(db.prepare("SELECT blob_id, expiration, metadata FROM _mf_entries WHERE key = ?")));
    TRY(from_sqlite(statement.bind(1, key)));
    if (!TRY(from_sqlite(statement.step()))) {
        // The error names the key too, as in `CACHE:user-1`, which tells a missing key from a
        // missing store.
        return Err(BindingsError::no_local_data(fmt::format("{}:{}", binding.binding, key)));
    }
    const auto blob_id = TRY(from_sqlite(statement.column_optional_text(0)));
    const auto metadata = TRY(from_sqlite(statement.column_optional_text(2)));
    KvEntry entry;
    entry.key = std::string(key);
    // The expiration is reported and not applied: it is not compared with the current time. Here
    // an unreadable column is an error, while the listing skips such a row.
    if (statement.column_type(1) != sqlite::ColumnType::Null) {
        entry.expiration = TRY(from_sqlite(statement.column_int64(1)));
    }
    entry.metadata = metadata_json(metadata);
    // An entry whose blob id is absent or refused, or whose file is missing, is returned with an
    // empty value and is no error.
    if (const auto blob = kv_blob(TRY(StateRoot::of(project)), binding, blob_id)) {
        entry.value = TRY(read_whole_file(*blob));
    }
    return entry;
}

bool kv_data_exists(const fs::path& project, const wrangler::KvBinding& binding) {
    return store_file(project, binding, find_kv_db).has_value();
}

} // namespace tolvex::bindings
