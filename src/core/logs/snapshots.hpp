#pragma once

// Failure snapshots: copies of a unit's newest log entries taken when the
// unit fails, so that they outlive rotation and eviction.
//
//   logs/<unit>/snapshots/<%Y%m%dT%H%M%SZ>--<failure kind>--<snapshot id>.jsonl
//   logs/<dependent>/root_cause/<same name as the upstream snapshot>.jsonl
//
// A snapshots directory keeps at most 50 files, a root_cause directory at
// most 10 (oldest by the time in the name go first; only snapshot names
// count). Files are written whole with the atomic write.
//
// LogSnapshotHook is the registry's log hook: it only offers commands for
// the log writer and returns at once; the writer does the file work
// (run_snapshot_capture, run_snapshot_copy) between writes. The daemon
// routes the commands through its log pump, behind the entries queued
// before them, so a snapshot holds every entry queued before the request
// and a removed unit's last line lands before its directory goes.

#include "core/base/error.hpp"
#include "core/base/result.hpp"
#include "core/base/time.hpp"
#include "core/base/uuid.hpp"
#include "core/logs/lifecycle_hook.hpp"
#include "core/logs/writer.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/clock.hpp"

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::logs {

inline constexpr std::size_t kSnapshotFileCap = 50;
inline constexpr std::size_t kRootCauseFileCap = 10;

// "{unit}/snapshots/{captured_at %Y%m%dT%H%M%SZ}--{failure_kind}--{snapshot_id}.jsonl"
std::string snapshot_relative_path(const Uuid& unit, UtcTime captured_at,
                                   std::string_view failure_kind, const Uuid& snapshot_id);
// logs_dir joined with snapshot_relative_path of the same values.
std::filesystem::path snapshot_path(const std::filesystem::path& logs_dir, const Uuid& unit,
                                    UtcTime captured_at, std::string_view failure_kind,
                                    const Uuid& snapshot_id);
// The same with "root_cause" in place of "snapshots"; `unit` is the
// dependent holding the copy, the rest are the upstream snapshot's.
std::string root_cause_relative_path(const Uuid& unit, UtcTime captured_at,
                                     std::string_view failure_kind, const Uuid& snapshot_id);

struct SnapshotName {
    std::string failure_kind;
    UtcTime captured_at;
    Uuid snapshot_id;
    friend bool operator==(const SnapshotName&, const SnapshotName&) = default;
};

// The parts of a snapshot file name: it ends with ".jsonl" and the rest
// splits at "--" into exactly three parts, a time "%Y%m%dT%H%M%SZ", any kind
// text and a UUID.
std::optional<SnapshotName> parse_snapshot_filename(std::string_view name);

// unit_dir/"snapshots", then unit_dir/"root_cause".
std::array<std::filesystem::path, 2> snapshot_search_dirs(const std::filesystem::path& unit_dir);

// True when the second "/"-separated component of `relative_path` is
// "root_cause".
bool is_root_cause_copy(std::string_view relative_path);

// True when `relative_path` has the shape of a snapshot path this module
// builds: "<uuid>/(snapshots|root_cause)/<snapshot file name>", nothing
// absolute, no "." or ".." component. Paths that fail this are never opened.
bool is_snapshot_relative_path(std::string_view relative_path);

struct SnapshotListing {
    // From the directory the file lies in (a root-cause copy is listed under
    // the dependent unit).
    Uuid unit_id;
    UtcTime captured_at;
    std::string failure_kind;
    Uuid snapshot_id;
    std::filesystem::path path;
};

// Every snapshot and root-cause copy under the logs directory, newest first
// (stable). A missing logs directory gives none; a search directory that
// cannot be opened is skipped; other listing errors are returned. Blocks.
Result<std::vector<SnapshotListing>, IoError> list_all_snapshots(
    const std::filesystem::path& logs_dir);

// The snapshot files of one unit: its snapshots directory, then its
// root_cause directory, newest first (stable). A directory that cannot be
// listed contributes nothing; one whose listing breaks off contributes what
// was read before. Blocks.
std::vector<SnapshotListing> list_unit_snapshots(const std::filesystem::path& logs_dir,
                                                 const Uuid& unit);

// The first file of the unit's snapshots directory, then of its root_cause
// directory, whose name carries `snapshot_id`; none when neither holds one.
// Blocks.
std::optional<std::filesystem::path> find_unit_snapshot(const std::filesystem::path& logs_dir,
                                                        const Uuid& unit, const Uuid& snapshot_id);

// The relative path a listing is referred to by: the root_cause form when the
// file's directory is named "root_cause", the snapshots form otherwise.
std::string listing_relative_path(const SnapshotListing& listing);

// The reference of a listed file (its relative path rebuilt as above).
units::SnapshotRef to_snapshot_ref(const SnapshotListing& listing);

// Deletes the oldest snapshot files of `dir` beyond `cap`. A directory that
// cannot be listed needs no cap; a failure while reading its entries is the
// error; a file that cannot be deleted is passed over. Blocks.
Result<void, IoError> enforce_fifo_cap(const std::filesystem::path& dir, std::size_t cap);

// The writer's Snapshot command: flushes the unit's open file, reads its
// newest entries and writes them to the snapshot path, then applies the cap.
// Every failure is one "[tolvex-logs] ..." line on standard error.
rt::Awaitable<void> run_snapshot_capture(WriterState& state, rt::BlockingPool& pool,
                                         WriterCommand::Snapshot request);

// The writer's CopyRootCause command: copies the source file as it is. A
// missing source is silent; paths that are not snapshot paths inside the
// logs directory are refused with a line on standard error.
rt::Awaitable<void> run_snapshot_copy(std::filesystem::path logs_dir, rt::BlockingPool& pool,
                                      WriterCommand::CopyRootCause request);

// The daemon's registry log hook. Shared between threads; every operation
// only try-sends one command to `writer` (the writer's queue, or a queue
// that passes commands on to it).
class LogSnapshotHook final : public units::UnitLogLifecycleHook {
public:
    // `snapshot_max_entries` of 0 is taken as 1. `clock` must outlive the hook.
    LogSnapshotHook(rt::Sender<WriterCommand> writer, std::size_t snapshot_max_entries,
                    const rt::Clock& clock);

    std::optional<units::SnapshotRef> capture(const units::UnitId& unit,
                                              const units::UnitFailure& failure) override;
    std::optional<units::SnapshotRef> copy_inherited(const units::UnitId& unit,
                                                     const units::SnapshotRef& upstream) override;
    void reclaim_unit(const units::UnitId& unit) override;

    // The same as capture, from the failure kind's name.
    std::optional<units::SnapshotRef> capture_kind(const units::UnitId& unit,
                                                   std::string failure_kind);

    std::size_t max_entries() const { return max_entries_; }

private:
    rt::Sender<WriterCommand> writer_;
    std::size_t max_entries_;
    const rt::Clock* clock_;
};

// Removes the temporaries that interrupted snapshot writes left: in each
// unit directory's "snapshots" and "root_cause", every file whose name
// begins with "." and ends with ".tmp". A missing logs directory is success;
// a snapshot directory that cannot be opened is skipped; failed removals are
// ignored; a failure to read the next entry of a listing is the error.
// Blocks: run it on the blocking pool.
Result<void, IoError> cleanup_orphan_snapshot_tmpfiles(const std::filesystem::path& logs_dir);

} // namespace tolvex::logs
