/*
 * Answers requests for log entries, failure records and snapshots. A handler checks its parameters
 * first, then calls take_logs, which copies the needed handles under the application lock and
 * releases it, so that file and registry work runs unlocked. Requests about one unit's logs or
 * snapshot list first widen its id through log_sources and query all the ids found. The ledger
 * read and the directory removal are blocking and go to the pool.
 */
#include "core/daemon/server/log_handlers.hpp"

#include "core/app/logging.hpp"
#include "core/app/parts.hpp"
#include "core/app/wire.hpp"
#include "core/base/json.hpp"
#include "core/daemon/server/log_sources.hpp"
#include "core/daemon/server/optional_param.hpp"
#include "core/daemon/server/params.hpp"
#include "core/daemon/server/response.hpp"
#include "core/logs/pool_job.hpp"
#include "core/logs/queries.hpp"
#include "core/logs/reader.hpp"
#include "core/logs/snapshots.hpp"
#include "core/units/failure_ledger.hpp"
#include "core/units/registry/handle.hpp"
#include "core/units/registry/persist.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tolvex::daemon::handlers::unit_logs {

namespace {

namespace fs = std::filesystem;
namespace tlogs = ::tolvex::logs;
using app::QueryUnitLogsFilters;
using units::UnitId;

constexpr std::string_view kNoFiltersHint = "omit it to apply no filters";

// What a log request takes from the application object.
struct LogTaken {
    // The failure ledger's path is derived from this directory.
    fs::path units_dir;
    tlogs::LogQueryHandle queries;
    units::RegistryHandle registry;
    // Empty when the application has no log channel; cleanup warnings are then dropped.
    std::optional<rt::Sender<tlogs::LogEntry>> log;
    // Borrowed, not owned. take_logs never hands out a null one, so the handlers dereference it
    // unchecked.
    rt::BlockingPool* pool = nullptr;
};

// The guard ends with this coroutine, so the caller already runs unlocked when it gets the result.
rt::Awaitable<Result<LogTaken, RpcResponse>> take_logs(const HandlerContext& ctx) {
    auto guard = co_await lock_app(ctx);
    if (!guard) {
        co_return Err(std::move(guard).error());
    }
    const auto& parts = ctx.app.object->parts();
    // The value built below dereferences all three, so a single missing one refuses the request.
    if (!parts.data_dir || !parts.registry || parts.pool == nullptr) {
        co_return Err(RpcResponse::error_response(ctx.request_id, kCodeGeneric, "application object unavailable"));
    }
    // Without a writer the flush simply fails: the files are read as they are.
    auto writer = parts.log_writer ? parts.log_writer->sender() : rt::Sender<tlogs::WriterCommand>();
    co_return LogTaken{parts.data_dir->units_dir(),
                       tlogs::LogQueryHandle(parts.data_dir->logs_dir(), std::move(writer), *parts.pool),
                       *parts.registry, parts.log_tx, parts.pool};
}

// The first member of `filters` that no filter reads; none for a value that
// is no object (its reader refuses that). The filters' writer, which the
// command line sends through, names every member the reader takes.
std::optional<std::string> unknown_filter(const json::Value& filters, std::string& expected) {
    if (!filters.is_object()) {
        return std::nullopt;
    }
    // Made once from a default filter set. This relies on unset members being written too: one
    // left out would have its name refused as unknown.
    static const json::Value known = json::write<json::Value>(QueryUnitLogsFilters{});
    for (auto it = filters.begin(); it != filters.end(); ++it) {
        if (!known.contains(it.key())) {
            for (auto k = known.begin(); k != known.end(); ++k) {
                // The list is built only once an unknown member turns up. Names are put in
                // backquotes with a comma before each but the first, as in `a`, `b`.
                expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", k.key());
            }
            return it.key();
        }
    }
    return std::nullopt;
}

// The `filters` member of a query, read for `method`. A member no filter
// reads is refused: skipped, it would answer every entry as if filtered.
Result<QueryUnitLogsFilters, RpcResponse> filters_param(const HandlerContext& ctx, std::string_view method) {
    if (const json::Value* given = optional_member(ctx.params, "filters")) {
        std::string expected;
        if (auto unknown = unknown_filter(*given, expected)) {
            return Err(RpcResponse::error_response(
                ctx.request_id, kCodeInvalidParams,
                fmt::format("{}: unknown field `{}` in `filters`, expected one of {}", method, *unknown, expected)));
        }
    }
    // A missing `filters` gives an empty optional and ends as the default set, while a value that
    // cannot be read is an error.
    auto filters = extract_optional_param<QueryUnitLogsFilters>(ctx.params, method, "filters", kNoFiltersHint);
    if (!filters) {
        // The parameter readers do not know the request, so its id is put into their error here;
        // without it the client could not match the answer.
        return Err(with_request_id(std::move(filters).error(), ctx.request_id));
    }
    return filters->value_or(QueryUnitLogsFilters{});
}

// max_entries, 1 at least; the default without it.
std::size_t limit_of(const QueryUnitLogsFilters& filters) {
    if (!filters.max_entries) {
        return tlogs::kDefaultQueryLimit;
    }
    // A request for 0 entries is raised to 1, while 50 stays 50.
    return static_cast<std::size_t>(std::max<std::uint64_t>(*filters.max_entries, 1));
}

tlogs::EntryFilter filter_of(QueryUnitLogsFilters filters) {
    // The closure owns the filters, so it stays valid however long the query keeps it.
    return [filters = std::move(filters)](const tlogs::LogEntry& entry) { return filters.matches(entry); };
}

// The answer's value as JSON; an empty optional (no source could be read)
// answers null.
template <class T>
RpcResponse log_answer(std::uint64_t id, const T& value) {
    return RpcResponse::success(id, json::write<json::Value>(value));
}

Result<Uuid, RpcResponse> log_uuid_param(const HandlerContext& ctx, std::string_view key) {
    auto id = extract_uuid(ctx.params, key);
    if (!id) {
        return Err(with_request_id(std::move(id).error(), ctx.request_id));
    }
    return *id;
}

// A `unit_id` that is a string holding a UUID; anything else is ignored.
std::optional<Uuid> lenient_unit_id(const json::Value& params) {
    const json::Value* member = optional_member(params, "unit_id");
    // A number or a malformed string gives none, just like a missing member, so query_snapshot
    // then searches without a unit instead of refusing.
    if (member == nullptr || !member->is_string()) {
        return std::nullopt;
    }
    auto parsed = Uuid::parse(member->get_ref<const std::string&>());
    return parsed ? std::optional<Uuid>(*parsed) : std::nullopt;
}

std::vector<Uuid> uuids_of(const std::vector<UnitId>& ids) {
    std::vector<Uuid> out;
    out.reserve(ids.size());
    for (const auto& id : ids) {
        out.push_back(id.uuid());
    }
    return out;
}

// Removes one snapshot directory of a cleared unit. A missing directory is
// fine; any other failure is a warning on the daemon's log, offered without
// waiting.
rt::Awaitable<void> remove_snapshot_dir(const LogTaken& taken, const Uuid& unit, fs::path dir) {
    // Captures a copy of the path, because the warning below still needs it after the job has been
    // moved to the pool.
    auto job = [dir]() -> Result<void, IoError> {
        std::error_code ec;
        fs::remove_all(dir, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) {
            return Err(IoError::from_errno(ec.value()));
        }
        return {};
    };
    // There are two layers of failure: the outer result says the pool did not deliver the job's
    // answer, the inner one that the removal itself failed.
    auto removed = co_await tlogs::on_pool(*taken.pool, std::move(job));
    std::optional<std::string> why;
    if (!removed) {
        why = removed.error();
    } else if (!*removed) {
        why = removed->error().display();
    }
    if (why && taken.log) {
        app::try_log_infra_via(*taken.log, tlogs::LogLevel::Warn,
                               fmt::format("[clear_failures] snapshots cleanup failed for unit {} ({}): {}", unit,
                                           dir.string(), *why));
    }
}

} // namespace

rt::Awaitable<RpcResponse> query_unit_logs(HandlerContext ctx) {
    auto id = log_uuid_param(ctx, "id");
    if (!id) {
        co_return std::move(id).error();
    }
    auto filters = filters_param(ctx, "query_unit_logs");
    if (!filters) {
        co_return std::move(filters).error();
    }
    auto taken = co_await take_logs(ctx);
    if (!taken) {
        co_return std::move(taken).error();
    }
    auto sources = co_await log_sources(taken->registry, UnitId(*id));
    // Must come before the next statement, which moves the filters away.
    const std::size_t limit = limit_of(*filters);
    auto entries = co_await taken->queries.query_units_logs(uuids_of(sources), limit, filter_of(std::move(*filters)));
    co_return log_answer(ctx.request_id, entries);
}

rt::Awaitable<RpcResponse> query_all_logs(HandlerContext ctx) {
    auto filters = filters_param(ctx, "query_all_logs");
    if (!filters) {
        co_return std::move(filters).error();
    }
    auto taken = co_await take_logs(ctx);
    if (!taken) {
        co_return std::move(taken).error();
    }
    const std::size_t limit = limit_of(*filters);
    auto entries = co_await taken->queries.query_all_logs(limit, filter_of(std::move(*filters)));
    co_return log_answer(ctx.request_id, entries);
}

rt::Awaitable<RpcResponse> search_logs(HandlerContext ctx) {
    auto query = extract_string(ctx.params, "query");
    if (!query) {
        co_return with_request_id(std::move(query).error(), ctx.request_id);
    }
    auto taken = co_await take_logs(ctx);
    if (!taken) {
        co_return std::move(taken).error();
    }
    // Takes only the text from the client: neither filters nor an entry limit are read for a
    // search.
    auto entries = co_await taken->queries.search_logs(std::move(*query));
    co_return log_answer(ctx.request_id, entries);
}

rt::Awaitable<RpcResponse> list_failures(HandlerContext ctx) {
    auto unit = log_uuid_param(ctx, "unit_id");
    if (!unit) {
        co_return std::move(unit).error();
    }
    auto taken = co_await take_logs(ctx);
    if (!taken) {
        co_return std::move(taken).error();
    }
    // The job holds its own copies of the path and the id, so it uses nothing of this coroutine
    // while on another thread.
    auto job = [ledger = units::ledger_path(taken->units_dir), unit = UnitId(*unit)] {
        return units::read_ledger_filtered(ledger, unit);
    };
    auto read = co_await tlogs::on_pool(*taken->pool, std::move(job));
    // A pool failure and an unreadable ledger both answer an empty list, which the client cannot
    // tell from a unit without failures.
    if (!read || !*read) {
        co_return RpcResponse::success(ctx.request_id, json::Value::array());
    }
    co_return log_answer(ctx.request_id, **read);
}

rt::Awaitable<RpcResponse> list_snapshots(HandlerContext ctx) {
    auto unit = extract_optional_uuid(ctx.params, "list_snapshots", "unit_id", "omit it to list every unit");
    if (!unit) {
        co_return with_request_id(std::move(unit).error(), ctx.request_id);
    }
    auto taken = co_await take_logs(ctx);
    if (!taken) {
        co_return std::move(taken).error();
    }
    // The outer result has already refused a malformed id, so an empty optional here means that
    // none was given, and every unit's snapshots are listed.
    if (!*unit) {
        auto every = co_await taken->queries.list_snapshots();
        co_return log_answer(ctx.request_id, every);
    }
    auto sources = co_await log_sources(taken->registry, UnitId(**unit));
    auto listed = co_await taken->queries.list_snapshots_for_units(uuids_of(sources));
    co_return log_answer(ctx.request_id, listed);
}

rt::Awaitable<RpcResponse> query_snapshot(HandlerContext ctx) {
    auto snapshot = log_uuid_param(ctx, "snapshot_id");
    if (!snapshot) {
        co_return std::move(snapshot).error();
    }
    // Only narrows the search; the snapshot id alone is required.
    const std::optional<Uuid> unit = lenient_unit_id(ctx.params);
    auto taken = co_await take_logs(ctx);
    if (!taken) {
        co_return std::move(taken).error();
    }
    auto entries = co_await taken->queries.query_snapshot_scoped(unit, *snapshot);
    co_return log_answer(ctx.request_id, entries);
}

rt::Awaitable<RpcResponse> clear_unit_failures(HandlerContext ctx) {
    auto unit = log_uuid_param(ctx, "unit_id");
    if (!unit) {
        co_return std::move(unit).error();
    }
    auto taken = co_await take_logs(ctx);
    if (!taken) {
        co_return std::move(taken).error();
    }
    // The records go first. If that fails, the handler stops with the snapshot directories
    // untouched, so records that remain do not lose their snapshots.
    auto purged = co_await taken->registry.purge_unit_failures(UnitId(*unit));
    if (!purged) {
        co_return RpcResponse::error_response(ctx.request_id, kCodeGeneric,
                                              "clear_unit_failures: " + purged.error().debug());
    }
    // Directories are removed one at a time. A failure only leaves a warning, so the rest are
    // still tried and the request still succeeds.
    for (auto& dir : tlogs::snapshot_search_dirs(tlogs::unit_dir(taken->queries.logs_dir(), *unit))) {
        co_await remove_snapshot_dir(*taken, *unit, std::move(dir));
    }
    co_return RpcResponse::success(ctx.request_id, json::Value());
}

} // namespace tolvex::daemon::handlers::unit_logs
