#pragma once

// The read side of the unit logs, as the daemon's log queries use it: the
// newest entries of some units or of every unit, a text search, and the
// failure snapshots. A LogQueryHandle is cloned out of the application
// object for one request and holds no open file; every file is read on the
// blocking pool, without a lock (what the writer has not flushed yet is not
// seen, except after flush_all_best_effort).
//
// Missing or unreadable files and directories only make answers smaller.
// Answers of several units are merged by timestamp, oldest first; entries
// with equal timestamps keep the order they were read in (units in the order
// given, then file order).

#include "core/base/uuid.hpp"
#include "core/logs/reader.hpp"
#include "core/logs/types.hpp"
#include "core/logs/writer.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/executor.hpp"
#include "core/units/failure_record.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::logs {

// The limit of a query without one, and of every search (per unit).
inline constexpr std::size_t kDefaultQueryLimit = 10'000;
// How long a query waits for the writer's flush.
inline constexpr std::chrono::milliseconds kQueryFlushBound{500};

class LogQueryHandle {
public:
    // `pool` must outlive the handle's requests.
    LogQueryHandle(std::filesystem::path logs_dir, rt::Sender<WriterCommand> writer, rt::BlockingPool& pool);

    // Asks the writer to flush every open file and waits for its answer at
    // most kQueryFlushBound. A closed queue, a failed flush and the time-out
    // are all ignored.
    rt::Awaitable<void> flush_all_best_effort() const;

    // Flushes (best effort), then loads the newest `limit` (>= 1) accepted
    // entries of each unit and keeps the newest `limit` of them all. None
    // when every unit's load failed (a unit whose directory exists but
    // cannot be listed for its segments).
    rt::Awaitable<std::optional<std::vector<LogEntry>>> query_units_logs(std::vector<Uuid> units, std::size_t limit,
                                                                         EntryFilter filter) const;

    // The newest `limit` (>= 1) accepted entries of every unit directory
    // (named by a UUID) of the logs directory; the total is not cut. Empty
    // when the logs directory cannot be listed.
    rt::Awaitable<std::vector<LogEntry>> query_all_logs(std::size_t limit, EntryFilter filter) const;

    // The entries of query_all_logs(kDefaultQueryLimit) without a filter whose
    // message contains `query`, both lowercased (full Unicode); the empty
    // query keeps every entry.
    rt::Awaitable<std::vector<LogEntry>> search_logs(std::string query) const;

    // Every snapshot file of every unit, root-cause copies included (each
    // under the unit holding it), newest first; empty when the walk fails.
    rt::Awaitable<std::vector<units::SnapshotRef>> list_snapshots() const;

    // The snapshots of the given units, newest first, each snapshot id once:
    // the first unit's reference of an id is kept, except that a root-cause
    // copy gives way to the snapshot itself.
    rt::Awaitable<std::vector<units::SnapshotRef>> list_snapshots_for_units(std::vector<Uuid> units) const;

    // The entries of the snapshot `snapshot_id`: looked for in `unit` first
    // (its snapshots, then its root_cause directory), then among every
    // unit's, newest first. None when it is not found or its file cannot be
    // read.
    rt::Awaitable<std::optional<std::vector<LogEntry>>> query_snapshot_scoped(std::optional<Uuid> unit,
                                                                              Uuid snapshot_id) const;

    const std::filesystem::path& logs_dir() const { return logs_dir_; }

private:
    std::filesystem::path logs_dir_;
    rt::Sender<WriterCommand> writer_;
    rt::BlockingPool* pool_;
};

} // namespace tolvex::logs
