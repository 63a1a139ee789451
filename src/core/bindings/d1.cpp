// D1: the binding's local database is the user's own SQLite database.

#include "core/bindings/reading.hpp"

#include "core/wrangler/config.hpp"

namespace tolvex::bindings {

namespace fs = std::filesystem;
using namespace reading;

template <json::JsonType J>
J to_json(const D1TableInfo& r) {
    return fields_json<J>(field("name", r.name), field("sql", r.sql), field("row_count", r.row_count));
}

template <json::JsonType J>
J to_json(const D1ColumnInfo& r) {
    return fields_json<J>(field("name", r.name), field("data_type", r.data_type), field("not_null", r.not_null),
                          field("default_value", r.default_value), field("primary_key", r.primary_key));
}

template <json::JsonType J>
J to_json(const D1QueryColumn& r) {
    return fields_json<J>(field("name", r.name), field("data_type", r.data_type));
}

// Each row becomes an array of [name, value] pairs rather than an object, so column order survives
// and two columns of the same name both stay. A row with id 7 and name "x" is written as
// {"columns": [["id", 7], ["name", "x"]]}.
template <json::JsonType J>
J to_json(const D1Row& row) {
    J columns = J::array();
    for (const auto& [name, value] : row.columns) {
        columns.push_back(J::array({J(name), json::write<J>(value)}));
    }
    return fields_json<J>(field("columns", columns));
}

template <json::JsonType J>
J to_json(const D1QueryResult& r) {
    return fields_json<J>(field("columns", r.columns), field("rows", r.rows), field("total_count", r.total_count));
}

TOLVEX_BINDINGS_WRITERS(D1TableInfo)
TOLVEX_BINDINGS_WRITERS(D1ColumnInfo)
TOLVEX_BINDINGS_WRITERS(D1QueryColumn)
TOLVEX_BINDINGS_WRITERS(D1Row)
TOLVEX_BINDINGS_WRITERS(D1QueryResult)

bool is_hidden_d1_table(std::string_view name) {
    for (std::string_view prefix : {"_mf_", "_cf_", "sqlite_", "d1_"}) {
        // substr clamps its length, so a name shorter than the prefix compares unequal instead of
        // throwing. "d1_migrations" is hidden, while "d1" and "D1_x" are not, as the match is
        // case-sensitive.
        if (name.substr(0, prefix.size()) == prefix) {
            return true;
        }
    }
    return false;
}

namespace {

// The user's tables (name and statement) ordered by name.
Result<std::vector<D1TableInfo>, BindingsError> visible_tables(sqlite::Database& db) {
    auto statement =
        TRY(from_sqlite(db.prepare("SELECT name, sql FROM sqlite_master WHERE type='table' ORDER BY name")));
    std::vector<D1TableInfo> tables;
    each_row(statement, [&](const sqlite::Statement& s) {
        auto name = s.column_text(0);
        auto sql = s.column_text(1);
        // A row whose name or statement does not read as text is skipped, so one odd entry does
        // not fail the whole listing.
        if (name && sql && !is_hidden_d1_table(*name)) {
            // The row count of 0 is only a placeholder. d1_list_tables fills it in afterwards, and
            // d1_table_count needs just the number of tables.
            tables.push_back({std::move(*name), std::move(*sql), 0});
        }
    });
    return tables;
}

// Lets later statements assume the table exists. COUNT(*) > 0 yields exactly one row holding 0 or
// 1, so a single step is enough, and a view of that name is not accepted.
Result<void, BindingsError> require_table(sqlite::Database& db, std::string_view table) {
    auto statement =
        TRY(from_sqlite(db.prepare("SELECT COUNT(*) > 0 FROM sqlite_master WHERE type='table' AND name=?")));
    // SQLite numbers parameters from 1 but result columns from 0, hence 1 here and 0 in the column
    // read below. The bind has to come before the step.
    TRY(from_sqlite(statement.bind(1, table)));
    TRY(from_sqlite(statement.step()));
    if (TRY(from_sqlite(statement.column_int64(0))) == 0) {
        return Err(BindingsError::table_not_found(std::string(table)));
    }
    return {};
}

} // namespace

Result<std::vector<D1TableInfo>, BindingsError> LocalBindings::d1_list_tables(const fs::path& project,
                                                                              const wrangler::D1Binding& binding) {
    auto db = TRY(open_store(project, binding, find_d1_db));
    auto tables = TRY(visible_tables(db));
    for (auto& table : tables) {
        // Runs one counting query per visible table. The result is not passed through TRY, so a
        // count cannot end the listing early.
        table.row_count = count_or_zero(db, "SELECT COUNT(*) FROM " + quote_ident(table.name));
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
    each_row(statement, [&](const sqlite::Statement& s) {
        auto name = s.column_text(1);
        // This result has two levels: the outer one says whether the read worked, the inner one
        // whether the column has a default. A column without a default is therefore kept, and only
        // a failed read drops it.
        auto default_value = s.column_optional_text(4);
        if (!name || !default_value) {
            return;
        }
        // Field 5 of table_info is the column's position in the primary key, counted from 1, with
        // 0 for columns outside it. With PRIMARY KEY (a, b), a has 1 and b has 2, and both are
        // marked as key columns.
        columns.push_back({std::move(*name), s.column_text(2).value_or(""), s.column_int64(3).value_or(0) != 0,
                           std::move(*default_value), s.column_int64(5).value_or(0) > 0});
    });
    return columns;
}

Result<D1QueryResult, BindingsError> LocalBindings::d1_query_table(const fs::path& project,
                                                                   const wrangler::D1Binding& binding,
                                                                   std::string_view table, std::uint64_t offset,
                                                                   std::uint64_t limit) {
    auto db = TRY(open_store(project, binding, find_d1_db));
    TRY(require_table(db, table));
    D1QueryResult result;
    // Counted without the page clause, so the total covers the whole table and a caller can work
    // out how many pages there are.
    result.total_count = TRY(count_of(db, "SELECT COUNT(*) FROM " + quote_ident(table)));
    auto statement = TRY(from_sqlite(db.prepare("SELECT * FROM " + quote_ident(table) + page_clause(offset, limit))));
    const int count = statement.column_count();
    for (int i = 0; i < count; ++i) {
        result.columns.push_back({statement.column_name(i), statement.column_decltype(i)});
    }
    each_row(statement, [&](const sqlite::Statement& s) {
        D1Row values;
        for (int i = 0; i < count; ++i) {
            // The names come from result.columns, filled above from the same statement, so index i
            // means the same column in the header and in each row.
            values.columns.emplace_back(result.columns[static_cast<std::size_t>(i)].name, sqlite_to_json(s, i));
        }
        result.rows.push_back(std::move(values));
    });
    return result;
}

bool d1_data_exists(const fs::path& project, const wrangler::D1Binding& binding) {
    // Looks only for the file and does not open it, so true does not promise a readable database.
    return store_file(project, binding, find_d1_db).has_value();
}

std::optional<std::uint64_t> d1_table_count(const fs::path& project, const wrangler::D1Binding& binding) {
    // A failure to open or read gives no value, which keeps "unknown" apart from 0, the answer for
    // a database that holds only hidden tables.
    auto db = open_store(project, binding, find_d1_db);
    if (!db) {
        return std::nullopt;
    }
    auto tables = visible_tables(*db);
    if (!tables) {
        return std::nullopt;
    }
    return tables->size();
}

std::optional<std::uint64_t> d1_size_bytes(const fs::path& project, const wrangler::D1Binding& binding) {
    auto path = store_file(project, binding, find_d1_db);
    if (!path) {
        return std::nullopt;
    }
    // With an error_code, file_size reports failure here instead of throwing, for instance when
    // the file disappears after the lookup above.
    std::error_code ec;
    const auto size = fs::file_size(*path, ec);
    if (ec) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(size);
}

} // namespace tolvex::bindings
