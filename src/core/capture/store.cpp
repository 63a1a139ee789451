/*
 * Defines the events table of a project's database and turns events into rows and rows back into
 * events. Inserts run inside the generic row store, which gets the schema, the statement and the
 * binder through kRowSchema. Reads go through on_project, which hands a closure the project's open
 * database; build_query produces SQL text and parameters together, bind_all attaches them and
 * row_to_event decodes each result row. The column order is shared by position between kInsert and
 * bind_event, and between kSelectColumns and row_to_event, so each pair has to change together.
 */
#include "core/capture/store.hpp"

#include "core/base/json.hpp"
#include "core/sqlite/row_store.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

namespace tolvex::capture {

namespace {

constexpr const char* kThreadName = "tolvex-capture";

// Every statement is idempotent and runs at each open: there is no schema
// version to migrate.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS events (\n"
    "    seq       INTEGER PRIMARY KEY,\n"
    "    id        TEXT NOT NULL,\n"
    "    tab_id    TEXT,\n"
    "    origin    TEXT NOT NULL,\n"
    "    kind      TEXT NOT NULL,\n"
    "    timestamp TEXT NOT NULL,\n"
    "    payload   TEXT NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_events_origin ON events(origin);\n"
    "CREATE INDEX IF NOT EXISTS idx_events_kind   ON events(kind);\n"
    "CREATE INDEX IF NOT EXISTS idx_events_ts     ON events(timestamp);\n";

// seq is left out, so SQLite assigns it as the table's rowid. The project id is not stored either,
// since each project has its own database.
constexpr const char* kInsert =
    "INSERT INTO events (id, tab_id, origin, kind, timestamp, payload)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

// Ends before any WHERE so that build_query and select_event can append their own conditions.
constexpr const char* kSelectColumns =
    "SELECT seq, id, tab_id, origin, kind, timestamp, payload FROM events";

// For n = 3 this gives "?, ?, ?". Callers skip empty lists, so n is at least 1 there.
std::string in_placeholders(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += '?';
    }
    return out;
}

using sqlite_store::ProjectDb;

Result<void, sqlite::Error> create_schema(sqlite::Database& db) {
    return db.exec(kSchema);
}

// The indexes match ?1 to ?6 in kInsert. The payload goes in as serialized JSON, and the search
// filter of build_query matches against that text, so a term can hit keys and punctuation as well
// as values.
Result<void, sqlite::Error> bind_event(sqlite::Statement& insert, const BrowserNetworkEvent& e) {
    TRY(insert.bind(1, std::string_view(e.id.to_string())));
    TRY(insert.bind(2, e.tab_id));
    TRY(insert.bind(3, as_str(e.origin)));
    TRY(insert.bind(4, as_str(e.kind)));
    TRY(insert.bind(5, std::string_view(e.timestamp.to_rfc3339_numeric_offset())));
    TRY(insert.bind(6, std::string_view(json::to_compact(e.payload))));
    return {};
}

constexpr sqlite_store::RowSchema<BrowserNetworkEvent> kRowSchema{"events.db", create_schema, kInsert,
                                                                  bind_event};

// Decodes one row; only a column of the wrong type fails it, unreadable
// contents fall back (nil id, now, null payload).
Result<BrowserNetworkEvent, sqlite::Error> row_to_event(const sqlite::Statement& row, Uuid project_id) {
    BrowserNetworkEvent e;
    e.seq = TRY(row.column_int64(0));
    const auto id = TRY(row.column_text(1));
    e.tab_id = TRY(row.column_optional_text(2));
    const auto origin = TRY(row.column_text(3));
    const auto kind = TRY(row.column_text(4));
    const auto timestamp = TRY(row.column_text(5));
    const auto payload = TRY(row.column_text(6));
    // These fallbacks keep one unreadable row from failing the whole result of select_events.
    e.id = Uuid::parse(id).value_or(Uuid::nil());
    e.project_id = project_id;
    e.origin = origin_from_db_str(origin);
    e.kind = kind_from_db_str(kind);
    auto t = UtcTime::parse_rfc3339(timestamp);
    e.timestamp = t ? *t : UtcTime::now();
    auto p = json::parse(payload);
    e.payload = p ? std::move(*p) : json::Value(nullptr);
    return e;
}

// SQLite numbers bare "?" marks from 1, left to right, so the order of params alone decides which
// mark gets which value. With two origins and a tab id, the origins take 1 and 2, the tab id 3 and
// the limit 4.
Result<void, sqlite::Error> bind_all(sqlite::Statement& stmt, const BuiltQuery& q) {
    int index = 1;
    for (const auto& p : q.params) {
        if (const auto* text = std::get_if<std::string>(&p)) {
            TRY(stmt.bind(index, std::string_view(*text)));
        } else {
            TRY(stmt.bind(index, std::get<std::int64_t>(p)));
        }
        ++index;
    }
    return {};
}

// An error on any row drops the rows already read; no match gives an empty vector.
Result<std::vector<BrowserNetworkEvent>, sqlite::Error> select_events(ProjectDb& p, const Uuid& project_id,
                                                                      const EventQuery& q) {
    const auto built = build_query(q);
    auto stmt = TRY(p.db.prepare(built.sql));
    TRY(bind_all(stmt, built));
    std::vector<BrowserNetworkEvent> out;
    while (TRY(stmt.step())) {
        out.push_back(TRY(row_to_event(stmt, project_id)));
    }
    return out;
}

// An unknown id is a success holding an empty optional, which keeps it apart from a database
// error. The schema does not make id unique, so LIMIT 1 settles on one row.
Result<std::optional<BrowserNetworkEvent>, sqlite::Error> select_event(ProjectDb& p, const Uuid& project_id,
                                                                       const Uuid& event_id) {
    auto stmt = TRY(p.db.prepare(std::string(kSelectColumns) + " WHERE id = ?1 LIMIT 1"));
    TRY(stmt.bind(1, std::string_view(event_id.to_string())));
    if (!TRY(stmt.step())) {
        return std::optional<BrowserNetworkEvent>();
    }
    return std::optional<BrowserNetworkEvent>(TRY(row_to_event(stmt, project_id)));
}

} // namespace

// One pass over the input, so the backslashes added here are not escaped again: "50%_a" becomes
// "%50\%\_a%".
std::string like_pattern(std::string_view search) {
    std::string escaped;
    escaped.reserve(search.size() + 2);
    for (char c : search) {
        if (c == '\\' || c == '%' || c == '_') {
            escaped += '\\';
        }
        escaped += c;
    }
    return fmt::format("%{}%", escaped);
}

// Each filter appends its SQL and its parameters in the same step; that keeps marks and values
// aligned for bind_all. User text travels only as a parameter, never inside the SQL.
BuiltQuery build_query(const EventQuery& q) {
    BuiltQuery out;
    out.sql = kSelectColumns;
    // The always-true condition lets every filter below start with AND, whichever of them are
    // present.
    out.sql += " WHERE 1=1";
    // An empty list means no filter, like an absent one. Written out as "IN ()" it would match no
    // row at all.
    if (q.origins && !q.origins->empty()) {
        out.sql += fmt::format(" AND origin IN ({})", in_placeholders(q.origins->size()));
        for (auto o : *q.origins) {
            out.params.emplace_back(std::string(as_str(o)));
        }
    }
    if (q.kinds && !q.kinds->empty()) {
        out.sql += fmt::format(" AND kind IN ({})", in_placeholders(q.kinds->size()));
        for (auto k : *q.kinds) {
            out.params.emplace_back(std::string(as_str(k)));
        }
    }
    if (q.tab_id) {
        out.sql += " AND tab_id = ?";
        out.params.emplace_back(*q.tab_id);
    }
    if (q.search && !q.search->empty()) {
        out.sql += " AND payload LIKE ? ESCAPE '\\'";
        out.params.emplace_back(like_pattern(*q.search));
    }
    // Serves as a paging cursor: passing the smallest seq of one page gives the next older page,
    // and the strict comparison avoids repeating that row.
    if (q.before_seq) {
        out.sql += " AND seq < ?";
        out.params.emplace_back(*q.before_seq);
    }
    out.sql += " ORDER BY seq DESC LIMIT ?";
    // A limit of 0 becomes 1. The upper clamp matters because a larger value would turn negative
    // in the cast, and SQLite reads a negative LIMIT as no limit.
    const std::uint64_t limit = std::max<std::uint64_t>(q.limit, 1);
    out.params.emplace_back(static_cast<std::int64_t>(
        std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(INT64_MAX))));
    return out;
}

Result<EventStoreHandle, CaptureError> EventStoreHandle::spawn(std::filesystem::path base_dir,
                                                               std::uint64_t row_cap,
                                                               std::uint64_t byte_cap) {
    auto rows = TRY(RowStoreHandle::spawn(kThreadName, std::move(base_dir), kRowSchema,
                                          sqlite_store::RetentionCaps{row_cap, byte_cap}));
    return EventStoreHandle(std::move(rows));
}

rt::Awaitable<Result<std::vector<BrowserNetworkEvent>, CaptureError>> EventStoreHandle::query(
    Uuid project_id, EventQuery query) const {
    using Events = std::vector<BrowserNetworkEvent>;
    // The closure owns its copies of the id and the query, so it does not depend on this call's
    // parameters when it runs.
    return on_project<Events>(project_id, [project_id, query = std::move(query)](ProjectDb& p) {
        return select_events(p, project_id, query);
    });
}

rt::Awaitable<Result<std::optional<BrowserNetworkEvent>, CaptureError>> EventStoreHandle::get(
    Uuid project_id, Uuid event_id) const {
    return on_project<std::optional<BrowserNetworkEvent>>(
        project_id, [project_id, event_id](ProjectDb& p) { return select_event(p, project_id, event_id); });
}

// The seq restarts because the key is a plain INTEGER PRIMARY KEY without AUTOINCREMENT, so an
// empty table numbers from 1 again.
rt::Awaitable<Result<std::uint64_t, CaptureError>> EventStoreHandle::clear(Uuid project_id) const {
    return on_project<std::uint64_t>(
        project_id, [](ProjectDb& p) { return sqlite_store::delete_rows(p.db, "DELETE FROM events", {}); });
}

} // namespace tolvex::capture

namespace tolvex::sqlite_store {
// Pairs with the extern declaration in store.hpp: units that include the header link against this
// one instantiation.
template class RowStoreHandle<capture::BrowserNetworkEvent, capture::CaptureError>;
} // namespace tolvex::sqlite_store
