#include "core/console_history/store.hpp"

#include "core/base/json.hpp"
#include "core/logs/redact.hpp"
#include "core/sqlite/row_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace tolvex::console_history {

void redact_payload(json::Value& value) {
    if (value.is_string()) {
        auto& text = value.get_ref<json::Value::string_t&>();
        auto redacted = logs::redact_secrets(text);
        if (!redacted.is_borrowed()) {
            text = std::move(redacted).into_owned();
        }
    } else if (value.is_array() || value.is_object()) {
        for (auto& child : value) {
            redact_payload(child);
        }
    }
}

Filters push_filters(const ConsoleQuery& query) {
    std::vector<std::string> conditions;
    Filters out;
    if (query.kinds && !query.kinds->empty()) {
        std::string marks;
        for (std::size_t i = 0; i < query.kinds->size(); ++i) {
            marks += i == 0 ? "?" : ",?";
        }
        conditions.push_back(fmt::format("kind IN ({})", marks));
        for (auto k : *query.kinds) {
            out.params.emplace_back(as_str(k));
        }
    }
    if (query.subject) {
        conditions.emplace_back("subject = ?");
        out.params.push_back(*query.subject);
    }
    if (query.outcome) {
        conditions.emplace_back("outcome = ?");
        out.params.emplace_back(as_str(*query.outcome));
    }
    for (std::size_t i = 0; i < conditions.size(); ++i) {
        out.clause += i == 0 ? " WHERE " : " AND ";
        out.clause += conditions[i];
    }
    return out;
}

namespace {

constexpr const char* kThreadName = "tolvex-console";
constexpr std::uint64_t kDefaultLimit = 200;
constexpr std::uint64_t kMaxLimit = 1000;

constexpr const char* kTable =
    "CREATE TABLE IF NOT EXISTS events (\n"
    "    seq       INTEGER PRIMARY KEY,\n"
    "    id        TEXT NOT NULL,\n"
    "    kind      TEXT NOT NULL,\n"
    "    outcome   TEXT NOT NULL DEFAULT 'ok',\n"
    "    subject   TEXT NOT NULL,\n"
    "    timestamp TEXT NOT NULL,\n"
    "    payload   TEXT NOT NULL\n"
    ");";

constexpr const char* kIndexes =
    "CREATE INDEX IF NOT EXISTS idx_console_kind    ON events(kind);\n"
    "CREATE INDEX IF NOT EXISTS idx_console_subject ON events(subject);\n"
    "CREATE INDEX IF NOT EXISTS idx_console_outcome ON events(outcome);\n";

constexpr const char* kInsert =
    "INSERT INTO events (id, kind, outcome, subject, timestamp, payload)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

using sqlite_store::ProjectDb;

// Databases written before events had an outcome lack the column; it is
// added with the default, so their rows read back as "ok".
Result<void, sqlite::Error> repair_columns(sqlite::Database& db) {
    auto info = TRY(db.prepare("PRAGMA table_info(events)"));
    bool has_outcome = false;
    while (TRY(info.step())) {
        auto name = info.column_text(1);
        if (name && *name == "outcome") {
            has_outcome = true;
        }
    }
    if (!has_outcome) {
        TRY(db.exec(fmt::format("ALTER TABLE events ADD COLUMN {} {};", "outcome", "TEXT NOT NULL DEFAULT 'ok'")));
    }
    return {};
}

Result<void, sqlite::Error> create_schema(sqlite::Database& db) {
    TRY(db.exec(kTable));
    TRY(repair_columns(db));
    return db.exec(kIndexes);
}

Result<void, sqlite::Error> bind_event(sqlite::Statement& insert, const ConsoleEvent& e) {
    TRY(insert.bind(1, std::string_view(e.id.to_string())));
    TRY(insert.bind(2, as_str(e.kind)));
    TRY(insert.bind(3, as_str(e.outcome)));
    TRY(insert.bind(4, std::string_view(e.subject)));
    TRY(insert.bind(5, std::string_view(e.timestamp.to_rfc3339_numeric_offset())));
    TRY(insert.bind(6, std::string_view(json::to_compact(e.payload))));
    return {};
}

constexpr sqlite_store::RowSchema<ConsoleEvent> kRowSchema{"console.db", create_schema, kInsert, bind_event};

// One row, or none when seq, kind, outcome or subject cannot be read; the
// other columns fall back (nil id, now, null payload).
std::optional<ConsoleEvent> row_to_event(const sqlite::Statement& row, const Uuid& project_id) {
    auto seq = row.column_int64(0);
    auto kind = row.column_text(2);
    auto outcome = row.column_text(3);
    auto subject = row.column_text(4);
    if (!seq || !kind || !outcome || !subject) {
        return std::nullopt;
    }
    ConsoleEvent e;
    e.seq = *seq;
    e.project_id = project_id;
    e.kind = kind_from_db_str(*kind);
    e.outcome = outcome_from_db_str(*outcome);
    e.subject = std::move(*subject);
    auto id = row.column_text(1);
    e.id = id ? Uuid::parse(*id).value_or(Uuid::nil()) : Uuid::nil();
    auto timestamp = row.column_text(5);
    std::optional<UtcTime> t;
    if (timestamp) {
        if (auto parsed = UtcTime::parse_rfc3339(*timestamp)) {
            t = *parsed;
        }
    }
    e.timestamp = t ? *t : UtcTime::now();
    auto payload = row.column_text(6);
    if (payload) {
        if (auto parsed = json::parse(*payload)) {
            e.payload = std::move(*parsed);
        }
    }
    return e;
}

Result<std::vector<ConsoleEvent>, sqlite::Error> select_events(ProjectDb& p, const Uuid& project_id,
                                                               const ConsoleQuery& q) {
    const auto filters = push_filters(q);
    auto stmt = TRY(p.db.prepare(
        fmt::format("SELECT seq, id, kind, outcome, subject, timestamp, payload FROM events{} "
                    "ORDER BY seq DESC LIMIT ? OFFSET ?",
                    filters.clause)));
    int index = 1;
    for (const auto& param : filters.params) {
        TRY(stmt.bind(index++, std::string_view(param)));
    }
    const std::uint64_t limit = q.limit == 0 ? kDefaultLimit : std::min(q.limit, kMaxLimit);
    TRY(stmt.bind(index++, static_cast<std::int64_t>(limit)));
    TRY(stmt.bind(index++, static_cast<std::int64_t>(
                               std::min<std::uint64_t>(q.offset, static_cast<std::uint64_t>(INT64_MAX)))));
    std::vector<ConsoleEvent> out;
    while (TRY(stmt.step())) {
        if (auto e = row_to_event(stmt, project_id)) {
            out.push_back(std::move(*e));
        }
    }
    return out;
}

Result<std::uint64_t, sqlite::Error> count_events(ProjectDb& p, const ConsoleQuery& q) {
    const auto filters = push_filters(q);
    auto stmt = TRY(p.db.prepare(fmt::format("SELECT COUNT(*) FROM events{}", filters.clause)));
    int index = 1;
    for (const auto& param : filters.params) {
        TRY(stmt.bind(index++, std::string_view(param)));
    }
    if (!TRY(stmt.step())) {
        return std::uint64_t{0};
    }
    const auto n = TRY(stmt.column_int64(0));
    return static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0));
}

} // namespace

Result<ConsoleHistoryHandle, ConsoleHistoryError> ConsoleHistoryHandle::spawn(std::filesystem::path base_dir,
                                                                              std::uint64_t event_cap,
                                                                              std::uint64_t byte_cap) {
    auto rows = TRY(RowStoreHandle::spawn(kThreadName, std::move(base_dir), kRowSchema,
                                          sqlite_store::RetentionCaps{event_cap, byte_cap}));
    return ConsoleHistoryHandle(std::move(rows));
}

rt::Awaitable<Result<std::vector<ConsoleEvent>, ConsoleHistoryError>> ConsoleHistoryHandle::query(
    Uuid project_id, ConsoleQuery query) const {
    return on_project<std::vector<ConsoleEvent>>(project_id, [project_id, query = std::move(query)](ProjectDb& p) {
        return select_events(p, project_id, query);
    });
}

rt::Awaitable<Result<std::uint64_t, ConsoleHistoryError>> ConsoleHistoryHandle::count(
    Uuid project_id, const ConsoleQuery& query) const {
    return on_project<std::uint64_t>(project_id, [query](ProjectDb& p) { return count_events(p, query); });
}

rt::Awaitable<Result<std::uint64_t, ConsoleHistoryError>> ConsoleHistoryHandle::clear(
    Uuid project_id, std::optional<std::string> subject) const {
    return on_project<std::uint64_t>(project_id, [subject = std::move(subject)](ProjectDb& p) {
        if (subject) {
            return sqlite_store::delete_rows(p.db, "DELETE FROM events WHERE subject = ?1", {*subject});
        }
        return sqlite_store::delete_rows(p.db, "DELETE FROM events", {});
    });
}

} // namespace tolvex::console_history

namespace tolvex::sqlite_store {
template class RowStoreHandle<console_history::ConsoleEvent, console_history::ConsoleHistoryError>;
} // namespace tolvex::sqlite_store
