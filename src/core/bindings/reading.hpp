#pragma once

// What the readers of each binding kind share: database errors as
// BindingsError, the row loop, the page clause, the count of a table, and
// the JSON form of a record written field by field. Included only by the
// bindings' own sources.

#include "core/bindings/local.hpp"
#include "core/base/json.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <thread>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvex::bindings::reading {

template <class T>
Result<T, BindingsError> from_sqlite(Result<T, sqlite::Error> result) {
    if (!result) {
        return Err(BindingsError::sqlite(result.error()));
    }
    return std::move(*result);
}

inline Result<void, BindingsError> from_sqlite(Result<void, sqlite::Error> result) {
    if (!result) {
        return Err(BindingsError::sqlite(result.error()));
    }
    return {};
}

// Calls `on_row(statement)` for each row. A failed step ends the rows: a
// listing shows what it could read while the dev server writes.
template <class OnRow>
void each_row(sqlite::Statement& statement, OnRow on_row) {
    for (;;) {
        auto row = statement.step();
        if (!row || !*row) {
            return;
        }
        on_row(statement);
    }
}

// SQLite's integers are signed: larger counts mean "all of them" and are
// clamped, so a written number never turns into a real and a bound one
// never wraps negative.
inline std::int64_t sql_count(std::uint64_t n) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(n, static_cast<std::uint64_t>(INT64_MAX)));
}

// " LIMIT {limit} OFFSET {offset}", written into a statement's text.
inline std::string page_clause(std::uint64_t offset, std::uint64_t limit) {
    return fmt::format(" LIMIT {} OFFSET {}", sql_count(limit), sql_count(offset));
}

// COUNT(*) of a statement's first column, never negative.
inline Result<std::uint64_t, BindingsError> count_of(sqlite::Database& db, const std::string& sql) {
    const auto count = TRY(from_sqlite(db.query_int(sql)));
    return static_cast<std::uint64_t>(std::max<std::int64_t>(count, 0));
}

// The same, 0 when the count cannot be made.
inline std::uint64_t count_or_zero(sqlite::Database& db, const std::string& sql) {
    auto count = db.query_int(sql);
    return count && *count > 0 ? static_cast<std::uint64_t>(*count) : 0;
}

// The keys of `table` (_mf_entries, _mf_objects) that begin with an
// optional prefix: their count, and a page of `columns` of those rows in
// key order.
Result<std::uint64_t, BindingsError> count_keys(sqlite::Database& db, std::string_view table,
                                                const std::optional<std::string>& prefix);
Result<sqlite::Statement, BindingsError> key_page(sqlite::Database& db, std::string_view table,
                                                  std::string_view columns, const std::optional<std::string>& prefix,
                                                  std::uint64_t offset, std::uint64_t limit);

// A listing of keys: the count of all matching keys, then, unless the
// limit is 0, `on_row` for each row of the page.
template <class OnRow>
Result<std::uint64_t, BindingsError> list_keys(sqlite::Database& db, std::string_view table, std::string_view columns,
                                               const std::optional<std::string>& prefix, std::uint64_t offset,
                                               std::uint64_t limit, OnRow on_row) {
    const auto total = TRY(count_keys(db, table, prefix));
    if (limit > 0) {
        auto statement = TRY(key_page(db, table, columns, prefix, offset, limit));
        each_row(statement, on_row);
    }
    return total;
}

// Metadata text parsed as JSON; null when absent or not JSON.
json::Value metadata_json(const std::optional<std::string>& text);
// A JSON document's member, null when missing or not an object.
json::Value member_or_null(const std::optional<json::Value>& document, const char* key);

Result<std::string, BindingsError> read_whole_file(const std::filesystem::path& path);
// The path's metadata can be read (any file type).
bool has_metadata(const std::filesystem::path& path);
// The instance files of a class or workflow directory (every *.sqlite but
// metadata.sqlite), in listing order; IoError when it cannot be listed.
Result<std::vector<std::filesystem::path>, BindingsError> instance_files_in(const std::filesystem::path& dir);

// `read(part)` over consecutive chunks of `files`: from 16 files on, up to
// eight chunks each on a thread of its own (each instance is its own file
// with its own connection), else all on the calling thread. The results
// come back in chunk order once every thread has finished.
template <class R, class Read>
std::vector<R> in_chunks(const std::vector<std::filesystem::path>& files, Read read) {
    const std::span<const std::filesystem::path> all(files);
    if (all.size() < 16) {
        return {read(all)};
    }
    const std::size_t chunk = (all.size() + 7) / 8;
    std::vector<R> parts((all.size() + chunk - 1) / chunk);
    {
        std::vector<std::jthread> workers;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const auto part = all.subspan(i * chunk, std::min(chunk, all.size() - i * chunk));
            workers.emplace_back([&parts, &read, i, part] { parts[i] = read(part); });
        }
    }
    return parts;
}

// The binding's store opened read-only (one read transaction for all that
// is read from it), found by `find`; NoLocalData naming the binding when it
// has none.
template <class Binding, class Find>
Result<sqlite::ReadSnapshot, BindingsError> open_store(const std::filesystem::path& project, const Binding& binding,
                                                   Find find) {
    auto root = TRY(StateRoot::of(project));
    auto path = find(root, binding);
    if (!path) {
        return Err(BindingsError::no_local_data(binding.binding));
    }
    return open_readonly(*path, binding.binding);
}

// The binding's database file, when the project and the file exist.
template <class Binding, class Find>
std::optional<std::filesystem::path> store_file(const std::filesystem::path& project, const Binding& binding,
                                                Find find) {
    auto root = StateRoot::of(project);
    if (!root) {
        return std::nullopt;
    }
    return find(*root, binding);
}

// A record as a JSON object, one key per field in the order given:
//   return fields_json<J>(field("name", r.name), field("size", r.size));
template <class V>
struct NamedField {
    std::string_view name;
    const V& value;
};
template <class V>
NamedField<V> field(std::string_view name, const V& value) {
    return {name, value};
}
template <json::JsonType J, class... V>
J fields_json(const NamedField<V>&... fields) {
    J out = J::object();
    ((out[std::string(fields.name)] = json::write<J>(fields.value)), ...);
    return out;
}

} // namespace tolvex::bindings::reading

// Explicit instances of a record's writers for both JSON types.
#define TOLVEX_BINDINGS_WRITERS(T)                                                                     \
    template json::Value to_json<json::Value>(const T&);                                               \
    template json::OrderedValue to_json<json::OrderedValue>(const T&);
