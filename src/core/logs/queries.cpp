/*
 * Answers log queries by copying the directory and the arguments into a job, running it on the
 * blocking pool through on_pool and turning a failed job into an empty answer or none. The helpers
 * in the unnamed namespace do the blocking file work and the merging; the handle's coroutines wait
 * for them. The writer is involved in one query alone, query_units_logs, which asks for a flush
 * before it reads; the others see what is on disk at that moment.
 */
#include "core/logs/queries.hpp"

#include "core/base/utf8.hpp"
#include "core/logs/pool_job.hpp"
#include "core/logs/snapshots.hpp"
#include "core/persistence/dir_walk.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/select.hpp"
#include "core/units/selector.hpp"

#include <algorithm>
#include <map>

namespace tolvex::logs {

namespace fs = std::filesystem;

namespace {

// Oldest first; equal timestamps keep their order.
void sort_oldest_first(std::vector<LogEntry>& entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const LogEntry& a, const LogEntry& b) { return a.timestamp < b.timestamp; });
}

// The entries of every unit directory, each unit's newest `limit` accepted.
std::vector<LogEntry> load_every_unit(const fs::path& logs_dir, std::size_t limit, const EntryFilter& filter) {
    std::vector<LogEntry> out;
    // A listing that breaks off keeps what was read before.
    (void)persistence::for_each_entry(logs_dir, [&](const fs::directory_entry& entry) -> Result<void, IoError> {
        // With an error code, an entry whose type cannot be read counts as no directory and is
        // skipped instead of throwing out of the walk.
        std::error_code ec;
        if (!entry.is_directory(ec)) return {};
        const std::string name = entry.path().filename().string();
        if (!is_valid_utf8(name)) return {};
        auto unit = Uuid::parse(name);
        if (!unit) return {};
        // Read from the canonical directory name of the id.
        if (auto loaded = load_unit_logs_with_filter(logs_dir, *unit, limit, filter)) {
            out.insert(out.end(), std::make_move_iterator(loaded->begin()), std::make_move_iterator(loaded->end()));
        }
        // Success is returned even for a unit that failed to load, so one bad unit is not reported
        // to the walk as an error.
        return {};
    });
    sort_oldest_first(out);
    return out;
}

// The loads of `units` merged, cut to the newest `limit`; none when every
// load failed.
std::optional<std::vector<LogEntry>> load_units(const fs::path& logs_dir, const std::vector<Uuid>& units,
                                                std::size_t limit, const EntryFilter& filter) {
    std::vector<LogEntry> out;
    // Tells "read, but nothing matched" (an empty vector) from "nothing could be read" (none). An
    // empty `units` also ends as none.
    bool any_loaded = false;
    for (const auto& unit : units) {
        auto loaded = load_unit_logs_with_filter(logs_dir, unit, limit, filter);
        if (!loaded) continue;
        any_loaded = true;
        out.insert(out.end(), std::make_move_iterator(loaded->begin()), std::make_move_iterator(loaded->end()));
    }
    if (!any_loaded) {
        return std::nullopt;
    }
    sort_oldest_first(out);
    // Cutting each unit to `limit` first loses nothing, since an entry among the newest of all is
    // also among the newest of its own unit. With limit 100 and units giving 80 and 70 entries,
    // the first 50 of the 150 go. The size check keeps the iterator from being moved before
    // begin().
    if (out.size() > limit) {
        out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(limit));
    }
    return out;
}

void sort_refs_newest_first(std::vector<units::SnapshotRef>& refs) {
    std::stable_sort(refs.begin(), refs.end(), [](const units::SnapshotRef& a, const units::SnapshotRef& b) {
        return a.captured_at > b.captured_at;
    });
}

std::vector<units::SnapshotRef> snapshots_of_units(const fs::path& logs_dir, const std::vector<Uuid>& units) {
    std::vector<units::SnapshotRef> out;
    // Maps a snapshot id to its index in `out`. Indexes stay right when push_back reallocates, but
    // not across a sort, so sorting has to wait until the loops are done.
    std::map<Uuid, std::size_t> position;
    for (const auto& unit : units) {
        for (const auto& listing : list_unit_snapshots(logs_dir, unit)) {
            auto ref = to_snapshot_ref(listing);
            // out.size() is the index the reference will get if it is pushed next; for an id
            // already present, try_emplace leaves the old index alone.
            auto [kept, fresh] = position.try_emplace(ref.snapshot_id, out.size());
            if (fresh) {
                out.push_back(std::move(ref));
            } else if (is_root_cause_copy(out[kept->second].relative_path) && !is_root_cause_copy(ref.relative_path)) {
                // Replaced in its slot, so the recorded index still holds. A second copy, or a
                // second original, changes nothing.
                out[kept->second] = std::move(ref);
            }
        }
    }
    sort_refs_newest_first(out);
    return out;
}

// The file of `snapshot_id` among every unit's, newest first.
std::optional<fs::path> find_any_snapshot(const fs::path& logs_dir, const Uuid& snapshot_id) {
    auto listed = list_all_snapshots(logs_dir);
    if (!listed) {
        return std::nullopt;
    }
    for (const auto& listing : *listed) {
        if (listing.snapshot_id == snapshot_id) {
            return listing.path;
        }
    }
    return std::nullopt;
}

// Takes the sender by value, so the coroutine frame owns one for as long as the flush is pending.
rt::Awaitable<void> flush_and_wait(rt::Sender<WriterCommand> writer) {
    auto [reply_tx, reply_rx] = rt::oneshot<Result<void, LogError>>();
    WriterCommand command{WriterCommand::Flush{std::move(reply_tx), std::nullopt}};
    auto sent = co_await writer.send(std::move(command));
    // A command that was not sent gets no answer, so waiting is left out.
    if (sent) {
        (void)co_await reply_rx.recv();
    }
}

} // namespace

LogQueryHandle::LogQueryHandle(fs::path logs_dir, rt::Sender<WriterCommand> writer, rt::BlockingPool& pool)
    : logs_dir_(std::move(logs_dir)), writer_(std::move(writer)), pool_(&pool) {}

rt::Awaitable<void> LogQueryHandle::flush_all_best_effort() const {
    auto flush = flush_and_wait(writer_);
    // Whichever ends first, the flush or the 500 ms, lets the caller go on; which one it was is
    // dropped.
    auto bound = rt::sleep_for(kQueryFlushBound);
    (void)co_await rt::select(std::move(flush), std::move(bound));
}

rt::Awaitable<std::optional<std::vector<LogEntry>>> LogQueryHandle::query_units_logs(std::vector<Uuid> units,
                                                                                     std::size_t limit,
                                                                                     EntryFilter filter) const {
    // Has to finish before the job starts, or the newest lines could still be missing from the
    // files it reads.
    co_await flush_all_best_effort();
    // Named first: g++ 12 destroys a capturing lambda written inside a
    // co_await expression twice.
    auto job = [logs_dir = logs_dir_, units = std::move(units), limit, filter = std::move(filter)] {
        return load_units(logs_dir, units, limit, filter);
    };
    auto loaded = co_await on_pool(*pool_, std::move(job));
    // A job that threw and a load that failed for every unit both come out as none.
    co_return loaded ? std::move(*loaded) : std::nullopt;
}

rt::Awaitable<std::vector<LogEntry>> LogQueryHandle::query_all_logs(std::size_t limit, EntryFilter filter) const {
    auto job = [logs_dir = logs_dir_, limit, filter = std::move(filter)] {
        return load_every_unit(logs_dir, limit, filter);
    };
    auto loaded = co_await on_pool(*pool_, std::move(job));
    co_return loaded ? std::move(*loaded) : std::vector<LogEntry>{};
}

rt::Awaitable<std::vector<LogEntry>> LogQueryHandle::search_logs(std::string query) const {
    const std::string wanted = units::unicode_lowercase(query);
    auto entries = co_await query_all_logs(kDefaultQueryLimit, EntryFilter());
    // The text is matched after loading, on the calling task: a match older than a unit's newest
    // 10,000 entries is not found.
    if (!wanted.empty()) {
        std::erase_if(entries, [&wanted](const LogEntry& entry) {
            return units::unicode_lowercase(entry.message).find(wanted) == std::string::npos;
        });
    }
    co_return entries;
}

rt::Awaitable<std::vector<units::SnapshotRef>> LogQueryHandle::list_snapshots() const {
    auto job = [logs_dir = logs_dir_] {
        std::vector<units::SnapshotRef> out;
        if (auto listed = list_all_snapshots(logs_dir)) {
            for (const auto& listing : *listed) {
                out.push_back(to_snapshot_ref(listing));
            }
        }
        return out;
    };
    auto listed = co_await on_pool(*pool_, std::move(job));
    co_return listed ? std::move(*listed) : std::vector<units::SnapshotRef>{};
}

rt::Awaitable<std::vector<units::SnapshotRef>> LogQueryHandle::list_snapshots_for_units(
    std::vector<Uuid> units) const {
    auto job = [logs_dir = logs_dir_, units = std::move(units)] { return snapshots_of_units(logs_dir, units); };
    auto listed = co_await on_pool(*pool_, std::move(job));
    co_return listed ? std::move(*listed) : std::vector<units::SnapshotRef>{};
}

rt::Awaitable<std::optional<std::vector<LogEntry>>> LogQueryHandle::query_snapshot_scoped(std::optional<Uuid> unit,
                                                                                          Uuid snapshot_id) const {
    auto job = [logs_dir = logs_dir_, unit, snapshot_id]() -> std::optional<fs::path> {
        if (unit) {
            if (auto found = find_unit_snapshot(logs_dir, *unit, snapshot_id)) {
                return found;
            }
        }
        return find_any_snapshot(logs_dir, snapshot_id);
    };
    auto found = co_await on_pool(*pool_, std::move(job));
    // The outer test is for a job that threw, the inner one for an id that was not found.
    if (!found || !*found) {
        co_return std::nullopt;
    }
    // Finding and reading are separate pool jobs, so the file may vanish in between; the answer is
    // then the reader's.
    co_return co_await read_snapshot_jsonl_async(*pool_, std::move(**found));
}

} // namespace tolvex::logs
