#include "core/console_history/store.hpp"

#include "core/base/json.hpp"
#include "core/logs/redact.hpp"
#include "core/sqlite/row_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace tolvex::console_history {

std::string ConsoleHistoryError::display() const {
    switch (kind_) {
    case Kind::Sqlite:
        return fmt::format("console history sqlite error: {}", source_->display());
    case Kind::Io:
        return fmt::format("console history I/O error: {}", source_->display());
    case Kind::ThreadGone:
        break;
    }
    return "console history thread is gone";
}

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
using Rows = sqlite_store::RowStore<ConsoleEvent, ConsoleHistoryError>;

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

class Store {
public:
    Store(std::filesystem::path base, sqlite_store::RetentionCaps caps, rt::BroadcastSender<ConsoleEvent> events)
        : rows_(std::move(base), kRowSchema, caps, std::move(events)) {}

    // Serves one command; false for Shutdown.
    bool serve(StoreCommand& command) {
        return std::visit([this](auto& c) { return serve_one(c); }, command.value);
    }

    void close_all() { rows_.close_all(); }

private:
    bool serve_one(StoreCommand::Shutdown&) { return false; }

    bool serve_one(StoreCommand::Reclaim& c) {
        rows_.reclaim(c.project_id);
        c.reply.send(std::monostate{});
        return true;
    }

    bool serve_one(StoreCommand::Insert& c) {
        c.reply.send(rows_.with_project(c.project_id, [&](ProjectDb& p) { return rows_.insert(p, c.events); }));
        return true;
    }

    bool serve_one(StoreCommand::Query& c) {
        c.reply.send(rows_.with_project(c.project_id, [&](ProjectDb& p) {
            return Rows::map_sqlite(query(p, c.project_id, c.query));
        }));
        return true;
    }

    bool serve_one(StoreCommand::Count& c) {
        c.reply.send(rows_.with_project(c.project_id, [&](ProjectDb& p) { return Rows::map_sqlite(count(p, c.query)); }));
        return true;
    }

    bool serve_one(StoreCommand::Clear& c) {
        c.reply.send(
            rows_.with_project(c.project_id, [&](ProjectDb& p) { return Rows::map_sqlite(clear(p, c.subject)); }));
        return true;
    }

    Result<std::vector<ConsoleEvent>, sqlite::Error> query(ProjectDb& p, const Uuid& project_id,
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

    Result<std::uint64_t, sqlite::Error> count(ProjectDb& p, const ConsoleQuery& q) {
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

    Result<std::uint64_t, sqlite::Error> clear(ProjectDb& p, const std::optional<std::string>& subject) {
        if (subject) {
            auto stmt = TRY(p.db.prepare("DELETE FROM events WHERE subject = ?1"));
            TRY(stmt.bind(1, std::string_view(*subject)));
            TRY(stmt.run());
        } else {
            TRY(p.db.exec("DELETE FROM events"));
        }
        const auto deleted = static_cast<std::uint64_t>(p.db.changes());
        TRY(p.db.exec("PRAGMA incremental_vacuum;"));
        return deleted;
    }

    Rows rows_;
};

rt::Awaitable<void> run_store(std::filesystem::path base, sqlite_store::RetentionCaps caps,
                              rt::Receiver<StoreCommand> commands, rt::BroadcastSender<ConsoleEvent> events) {
    Store store(std::move(base), caps, std::move(events));
    for (;;) {
        auto command = co_await commands.recv();
        if (!command || !store.serve(*command)) {
            break;
        }
    }
    // Refuse further commands at once; those still queued are dropped with
    // their replies (their callers see ThreadGone).
    commands.close();
    store.close_all();
}

} // namespace

Result<ConsoleHistoryHandle, ConsoleHistoryError> ConsoleHistoryHandle::spawn(std::filesystem::path base_dir,
                                                                              std::uint64_t event_cap,
                                                                              std::uint64_t byte_cap) {
    auto [commands_tx, commands_rx] = rt::channel<StoreCommand>(kStoreQueueCapacity);
    // The first receiver is dropped: only subscribers made later see events.
    auto [events_tx, first_rx] = rt::broadcast<ConsoleEvent>(kStoreBroadcastCapacity);
    { auto dropped = std::move(first_rx); }
    auto body = run_store(std::move(base_dir), sqlite_store::RetentionCaps{event_cap, byte_cap},
                          std::move(commands_rx), events_tx);
    auto thread = sqlite_store::StoreThread::start(kThreadName, std::move(body));
    if (!thread) {
        return Err(ConsoleHistoryError::io(std::move(thread).error()));
    }
    ConsoleHistoryHandle handle;
    handle.thread_ = std::move(*thread);
    handle.commands_ = std::move(commands_tx);
    handle.events_ = std::move(events_tx);
    return handle;
}

rt::BroadcastReceiver<ConsoleEvent> ConsoleHistoryHandle::subscribe() const {
    return events_.subscribe();
}

rt::Awaitable<Result<void, ConsoleHistoryError>> ConsoleHistoryHandle::insert(Uuid project_id,
                                                                              std::vector<ConsoleEvent> events) const {
    auto [reply_tx, reply_rx] = rt::oneshot<Result<void, ConsoleHistoryError>>();
    StoreCommand command{StoreCommand::Insert{project_id, std::move(events), std::move(reply_tx)}};
    return sqlite_store::request(commands_, std::move(command), std::move(reply_rx),
                                 ConsoleHistoryError::thread_gone());
}

rt::Awaitable<Result<std::vector<ConsoleEvent>, ConsoleHistoryError>> ConsoleHistoryHandle::query(
    Uuid project_id, ConsoleQuery query) const {
    auto [reply_tx, reply_rx] = rt::oneshot<Result<std::vector<ConsoleEvent>, ConsoleHistoryError>>();
    StoreCommand command{StoreCommand::Query{project_id, std::move(query), std::move(reply_tx)}};
    return sqlite_store::request(commands_, std::move(command), std::move(reply_rx),
                                 ConsoleHistoryError::thread_gone());
}

rt::Awaitable<Result<std::uint64_t, ConsoleHistoryError>> ConsoleHistoryHandle::count(
    Uuid project_id, const ConsoleQuery& query) const {
    auto [reply_tx, reply_rx] = rt::oneshot<Result<std::uint64_t, ConsoleHistoryError>>();
    StoreCommand command{StoreCommand::Count{project_id, query, std::move(reply_tx)}};
    return sqlite_store::request(commands_, std::move(command), std::move(reply_rx),
                                 ConsoleHistoryError::thread_gone());
}

rt::Awaitable<Result<std::uint64_t, ConsoleHistoryError>> ConsoleHistoryHandle::clear(
    Uuid project_id, std::optional<std::string> subject) const {
    auto [reply_tx, reply_rx] = rt::oneshot<Result<std::uint64_t, ConsoleHistoryError>>();
    StoreCommand command{StoreCommand::Clear{project_id, std::move(subject), std::move(reply_tx)}};
    return sqlite_store::request(commands_, std::move(command), std::move(reply_rx),
                                 ConsoleHistoryError::thread_gone());
}

rt::Awaitable<Result<void, ConsoleHistoryError>> ConsoleHistoryHandle::reclaim(Uuid project_id) const {
    auto [reply_tx, reply_rx] = rt::oneshot<std::monostate>();
    StoreCommand command{StoreCommand::Reclaim{project_id, std::move(reply_tx)}};
    return sqlite_store::request_ack(commands_, std::move(command), std::move(reply_rx),
                                     ConsoleHistoryError::thread_gone());
}

rt::Awaitable<void> ConsoleHistoryHandle::shutdown() const {
    return sqlite_store::shutdown(commands_, StoreCommand{StoreCommand::Shutdown{}}, thread_);
}

} // namespace tolvex::console_history
