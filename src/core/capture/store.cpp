#include "core/capture/store.hpp"

#include "core/base/json.hpp"

#include <fmt/format.h>

#include <system_error>
#include <unordered_map>
#include <utility>

namespace tolvex::capture {

std::string CaptureError::display() const {
    switch (kind_) {
    case Kind::Sqlite:
        return fmt::format("capture store sqlite error: {}", source_->display());
    case Kind::Io:
        return fmt::format("capture store I/O error: {}", source_->display());
    case Kind::ThreadGone:
        break;
    }
    return "capture store thread is gone";
}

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

constexpr const char* kInsert =
    "INSERT INTO events (id, tab_id, origin, kind, timestamp, payload)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

constexpr const char* kSelectColumns =
    "SELECT seq, id, tab_id, origin, kind, timestamp, payload FROM events";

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

struct ProjectDb {
    sqlite::Database db;
    sqlite::Statement insert; // finalized before the connection closes
};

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

// The state of the store thread. Lives on that thread only.
class Store {
public:
    Store(std::filesystem::path base, sqlite_store::RetentionCaps caps,
          rt::BroadcastSender<BrowserNetworkEvent> events)
        : base_(std::move(base)), caps_(caps), events_(std::move(events)) {}

    // Serves one command; false for Shutdown.
    bool serve(StoreCommand& command) {
        return std::visit([this](auto& c) { return serve_one(c); }, command.value);
    }

    void close_all() {
        for (auto& [id, p] : dbs_) {
            p->insert = sqlite::Statement();
            sqlite_store::checkpoint_and_close(p->db);
        }
        dbs_.clear();
    }

private:
    bool serve_one(StoreCommand::Shutdown&) { return false; }

    bool serve_one(StoreCommand::Reclaim& c) {
        dbs_.erase(c.project_id);
        c.reply.send(std::monostate{});
        return true;
    }

    bool serve_one(StoreCommand::Insert& c) {
        c.reply.send(with_project(c.project_id, [&](ProjectDb& p) { return insert(p, c.events); }));
        return true;
    }

    bool serve_one(StoreCommand::Query& c) {
        c.reply.send(with_project(c.project_id, [&](ProjectDb& p) {
            return map_sqlite(query(p, c.project_id, c.query));
        }));
        return true;
    }

    bool serve_one(StoreCommand::Get& c) {
        c.reply.send(with_project(c.project_id, [&](ProjectDb& p) {
            return map_sqlite(get(p, c.project_id, c.event_id));
        }));
        return true;
    }

    bool serve_one(StoreCommand::Clear& c) {
        c.reply.send(with_project(c.project_id, [&](ProjectDb& p) { return map_sqlite(clear(p)); }));
        return true;
    }

    template <class T>
    static Result<T, CaptureError> map_sqlite(Result<T, sqlite::Error> r) {
        if (!r) {
            return Err(CaptureError::sqlite(std::move(r).error()));
        }
        return Result<T, CaptureError>(std::move(*r));
    }

    // Runs `f` on the project's connection, opening it first when needed; a
    // failed open is the command's answer and nothing is cached.
    template <class F>
    auto with_project(const Uuid& project_id, F&& f) -> decltype(f(std::declval<ProjectDb&>())) {
        auto it = dbs_.find(project_id);
        if (it == dbs_.end()) {
            auto opened = open_project(project_id);
            if (!opened) {
                return Err(std::move(opened).error());
            }
            it = dbs_.emplace(project_id, std::move(*opened)).first;
        }
        return f(*it->second);
    }

    Result<std::unique_ptr<ProjectDb>, CaptureError> open_project(const Uuid& project_id) {
        const auto dir = base_ / project_id.to_string();
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) {
            return Err(CaptureError::io(IoError::from_errno(ec.value())));
        }
        auto opened = [&]() -> Result<std::unique_ptr<ProjectDb>, sqlite::Error> {
            auto p = std::make_unique<ProjectDb>();
            p->db = TRY(sqlite_store::open_store_database(dir / "events.db"));
            TRY(p->db.exec(kSchema));
            p->insert = TRY(p->db.prepare(kInsert));
            return p;
        }();
        return map_sqlite(std::move(opened));
    }

    Result<void, CaptureError> insert(ProjectDb& p, std::vector<BrowserNetworkEvent>& events) {
        auto stored = write_batch(p, events);
        if (!stored) {
            if (!p.db.autocommit()) {
                (void)p.db.exec("ROLLBACK");
            }
            return Err(CaptureError::sqlite(std::move(stored).error()));
        }
        auto kept = sqlite_store::enforce_retention(p.db, caps_);
        if (!kept) {
            // The rows are committed; they are only not announced.
            return Err(CaptureError::sqlite(std::move(kept).error()));
        }
        for (auto& e : *stored) {
            events_.send(std::move(e));
        }
        return {};
    }

    Result<std::vector<BrowserNetworkEvent>, sqlite::Error> write_batch(
        ProjectDb& p, const std::vector<BrowserNetworkEvent>& events) {
        TRY(p.db.exec("BEGIN DEFERRED"));
        std::vector<BrowserNetworkEvent> stored;
        stored.reserve(events.size());
        for (const auto& e : events) {
            p.insert.reset();
            TRY(p.insert.bind(1, std::string_view(e.id.to_string())));
            TRY(p.insert.bind(2, e.tab_id));
            TRY(p.insert.bind(3, as_str(e.origin)));
            TRY(p.insert.bind(4, as_str(e.kind)));
            TRY(p.insert.bind(5, std::string_view(e.timestamp.to_rfc3339_numeric_offset())));
            TRY(p.insert.bind(6, std::string_view(json::to_compact(e.payload))));
            TRY(p.insert.run());
            BrowserNetworkEvent copy = e;
            copy.seq = p.db.last_insert_rowid();
            stored.push_back(std::move(copy));
        }
        p.insert.reset();
        TRY(p.db.exec("COMMIT"));
        return stored;
    }

    Result<std::vector<BrowserNetworkEvent>, sqlite::Error> query(ProjectDb& p, const Uuid& project_id,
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

    Result<std::optional<BrowserNetworkEvent>, sqlite::Error> get(ProjectDb& p, const Uuid& project_id,
                                                                  const Uuid& event_id) {
        auto stmt = TRY(p.db.prepare(std::string(kSelectColumns) + " WHERE id = ?1 LIMIT 1"));
        TRY(stmt.bind(1, std::string_view(event_id.to_string())));
        if (!TRY(stmt.step())) {
            return std::optional<BrowserNetworkEvent>();
        }
        return std::optional<BrowserNetworkEvent>(TRY(row_to_event(stmt, project_id)));
    }

    Result<std::uint64_t, sqlite::Error> clear(ProjectDb& p) {
        TRY(p.db.exec("DELETE FROM events"));
        const auto deleted = static_cast<std::uint64_t>(p.db.changes());
        TRY(p.db.exec("PRAGMA incremental_vacuum;"));
        return deleted;
    }

    std::filesystem::path base_;
    sqlite_store::RetentionCaps caps_;
    rt::BroadcastSender<BrowserNetworkEvent> events_;
    std::unordered_map<Uuid, std::unique_ptr<ProjectDb>> dbs_;
};

rt::Awaitable<void> run_store(std::filesystem::path base, sqlite_store::RetentionCaps caps,
                              rt::Receiver<StoreCommand> commands,
                              rt::BroadcastSender<BrowserNetworkEvent> events) {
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

BuiltQuery build_query(const EventQuery& q) {
    BuiltQuery out;
    out.sql = kSelectColumns;
    out.sql += " WHERE 1=1";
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
    if (q.before_seq) {
        out.sql += " AND seq < ?";
        out.params.emplace_back(*q.before_seq);
    }
    out.sql += " ORDER BY seq DESC LIMIT ?";
    const std::uint64_t limit = std::max<std::uint64_t>(q.limit, 1);
    out.params.emplace_back(static_cast<std::int64_t>(
        std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(INT64_MAX))));
    return out;
}

Result<EventStoreHandle, CaptureError> EventStoreHandle::spawn(std::filesystem::path base_dir,
                                                               std::uint64_t row_cap,
                                                               std::uint64_t byte_cap) {
    auto [commands_tx, commands_rx] = rt::channel<StoreCommand>(kStoreQueueCapacity);
    // The first receiver is dropped: only subscribers made later see events.
    auto [events_tx, first_rx] = rt::broadcast<BrowserNetworkEvent>(kStoreBroadcastCapacity);
    { auto dropped = std::move(first_rx); }
    auto body = run_store(std::move(base_dir), sqlite_store::RetentionCaps{row_cap, byte_cap},
                          std::move(commands_rx), events_tx);
    auto thread = sqlite_store::StoreThread::start(kThreadName, std::move(body));
    if (!thread) {
        return Err(CaptureError::io(std::move(thread).error()));
    }
    EventStoreHandle handle;
    handle.thread_ = std::move(*thread);
    handle.commands_ = std::move(commands_tx);
    handle.events_ = std::move(events_tx);
    return handle;
}

rt::BroadcastReceiver<BrowserNetworkEvent> EventStoreHandle::subscribe() const {
    return events_.subscribe();
}

rt::Awaitable<Result<void, CaptureError>> EventStoreHandle::insert(
    Uuid project_id, std::vector<BrowserNetworkEvent> events) const {
    auto [reply_tx, reply_rx] = rt::oneshot<Result<void, CaptureError>>();
    StoreCommand command{StoreCommand::Insert{project_id, std::move(events), std::move(reply_tx)}};
    return sqlite_store::request(commands_, std::move(command), std::move(reply_rx), CaptureError::thread_gone());
}

rt::Awaitable<Result<std::vector<BrowserNetworkEvent>, CaptureError>> EventStoreHandle::query(
    Uuid project_id, EventQuery query) const {
    auto [reply_tx, reply_rx] = rt::oneshot<Result<std::vector<BrowserNetworkEvent>, CaptureError>>();
    StoreCommand command{StoreCommand::Query{project_id, std::move(query), std::move(reply_tx)}};
    return sqlite_store::request(commands_, std::move(command), std::move(reply_rx), CaptureError::thread_gone());
}

rt::Awaitable<Result<std::optional<BrowserNetworkEvent>, CaptureError>> EventStoreHandle::get(
    Uuid project_id, Uuid event_id) const {
    auto [reply_tx, reply_rx] = rt::oneshot<Result<std::optional<BrowserNetworkEvent>, CaptureError>>();
    StoreCommand command{StoreCommand::Get{project_id, event_id, std::move(reply_tx)}};
    return sqlite_store::request(commands_, std::move(command), std::move(reply_rx), CaptureError::thread_gone());
}

rt::Awaitable<Result<std::uint64_t, CaptureError>> EventStoreHandle::clear(Uuid project_id) const {
    auto [reply_tx, reply_rx] = rt::oneshot<Result<std::uint64_t, CaptureError>>();
    StoreCommand command{StoreCommand::Clear{project_id, std::move(reply_tx)}};
    return sqlite_store::request(commands_, std::move(command), std::move(reply_rx), CaptureError::thread_gone());
}

rt::Awaitable<Result<void, CaptureError>> EventStoreHandle::reclaim(Uuid project_id) const {
    auto [reply_tx, reply_rx] = rt::oneshot<std::monostate>();
    StoreCommand command{StoreCommand::Reclaim{project_id, std::move(reply_tx)}};
    return sqlite_store::request_ack(commands_, std::move(command), std::move(reply_rx), CaptureError::thread_gone());
}

rt::Awaitable<void> EventStoreHandle::shutdown() const {
    return sqlite_store::shutdown(commands_, StoreCommand{StoreCommand::Shutdown{}}, thread_);
}

} // namespace tolvex::capture
