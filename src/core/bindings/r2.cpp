// R2: the bucket's index is a SQLite file of the dev server (`_mf_objects`);
// each body is a blob file named by its row's blob id.

#include "core/bindings/reading.hpp"

#include "core/base/time.hpp"
#include "core/wrangler/config.hpp"

namespace tolvex::bindings {

namespace fs = std::filesystem;
using namespace reading;

template <json::JsonType J>
J to_json(const R2ObjectInfo& r) {
    return fields_json<J>(field("key", r.key), field("size", r.size), field("etag", r.etag),
                          field("uploaded", r.uploaded), field("http_metadata", r.http_metadata),
                          field("custom_metadata", r.custom_metadata));
}

template <json::JsonType J>
J to_json(const R2ListResult& r) {
    return fields_json<J>(field("objects", r.objects), field("total_count", r.total_count));
}

TOLVEX_BINDINGS_WRITERS(R2ObjectInfo)
TOLVEX_BINDINGS_WRITERS(R2ListResult)

Result<R2ListResult, BindingsError> LocalBindings::r2_list_objects(const fs::path& project,
                                                                   const wrangler::R2Binding& binding,
                                                                   const std::optional<std::string>& prefix,
                                                                   std::uint64_t offset, std::uint64_t limit) {
    auto db = TRY(open_store(project, binding, find_r2_db));
    R2ListResult result;
    const auto on_row = [&](const sqlite::Statement& s) {
        auto key = s.column_text(0);
        auto size = s.column_int64(2);
        auto etag = s.column_text(3);
        auto uploaded = s.column_int64(4);
        auto http_metadata = s.column_text(5);
        auto custom_metadata = s.column_text(6);
        if (!key || !size || *size < 0 || !etag || !uploaded || !http_metadata || !custom_metadata) {
            return;
        }
        R2ObjectInfo info;
        info.key = std::move(*key);
        info.size = static_cast<std::uint64_t>(*size);
        info.etag = std::move(*etag);
        if (auto at = UtcTime::from_unix_millis(*uploaded)) {
            info.uploaded = at->to_rfc3339_numeric_offset();
        }
        info.http_metadata = metadata_json(*http_metadata);
        info.custom_metadata = metadata_json(*custom_metadata);
        result.objects.push_back(std::move(info));
    };
    result.total_count = TRY(list_keys(db, "_mf_objects",
                                       "key, blob_id, size, etag, uploaded, http_metadata, custom_metadata", prefix,
                                       offset, limit, on_row));
    return result;
}

Result<std::string, BindingsError> LocalBindings::r2_get_object_data(const fs::path& project,
                                                                     const wrangler::R2Binding& binding,
                                                                     std::string_view key) {
    auto db = TRY(open_store(project, binding, find_r2_db));
    auto statement = TRY(from_sqlite(db.prepare("SELECT blob_id FROM _mf_objects WHERE key = ?")));
    TRY(from_sqlite(statement.bind(1, key)));
    if (!TRY(from_sqlite(statement.step()))) {
        return Err(BindingsError::no_local_data(fmt::format("{}:{}", binding.binding, key)));
    }
    const auto blob_id = TRY(from_sqlite(statement.column_text(0)));
    // A blob id that is not one plain name (the state may come from anyone)
    // is named as it is and no file is touched.
    if (!is_safe_component(blob_id)) {
        return Err(BindingsError::blob_not_found(blob_id));
    }
    const auto blob = TRY(StateRoot::of(project)).path() / "r2" / r2_identity(binding) / "blobs" / blob_id;
    if (!has_metadata(blob)) {
        return Err(BindingsError::blob_not_found(blob));
    }
    return read_whole_file(blob);
}

bool r2_data_exists(const fs::path& project, const wrangler::R2Binding& binding) {
    return store_file(project, binding, find_r2_db).has_value();
}

std::optional<R2Summary> r2_summary(const fs::path& project, const wrangler::R2Binding& binding) {
    auto db = open_store(project, binding, find_r2_db);
    if (!db) {
        return std::nullopt;
    }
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

} // namespace tolvex::bindings
