#pragma once

// The log writer: the one task that writes unit log files.
//
// Every entry the daemon keeps arrives as a Write command on the writer's
// bounded queue (1024 commands). The writer appends it as one JSON line to
// logs/<unit>/current.jsonl through an 8 KiB buffer per unit (an entry
// without a unit goes to the directory of the nil UUID), starts a new
// current file when the old one has reached 5 MiB or was opened on an
// earlier local day (the old one becomes segment.<UTC time>.jsonl), flushes
// its buffers every 100 ms while something is unflushed, before any command
// other than Write and at its end, and every 10 000 writes starts a
// background eviction of the oldest segments beyond the disk quota.
//
// The other commands: Flush (answer once the lines are with the operating
// system), Snapshot, CopyRootCause and ReclaimUnit (failure snapshots and a
// deleted unit's logs, see snapshots.hpp) and Shutdown. One task does all of
// it in queue order, so a command always sees every entry queued before it.
//
// Threads: WriterState belongs to the writer task alone (nothing is locked).
// Its file calls (open, mkdir, rename, write) are made inline; spawn the
// writer on the blocking pool's executor so that they never hold up the
// io_context threads. Snapshot work, reclaiming and eviction go to the
// blocking pool explicitly.

#include "core/base/error.hpp"
#include "core/base/fd.hpp"
#include "core/base/result.hpp"
#include "core/base/time.hpp"
#include "core/base/uuid.hpp"
#include "core/logs/types.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/executor.hpp"
#include "core/runtime/oneshot.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

namespace tolvex::logs {

// Capacities and thresholds of the writer.
inline constexpr std::size_t kWriterQueueCapacity = 1024;
inline constexpr std::size_t kWriteBufferBytes = 8192;
inline constexpr std::uint64_t kRotateBytes = 5 * 1024 * 1024;
inline constexpr std::uint64_t kWritesPerEviction = 10'000;
inline constexpr std::chrono::milliseconds kFlushInterval{100};

struct WriterCommand {
    // Append the entry to its unit's current file.
    struct Write {
        LogEntry entry;
    };
    // Flush one unit's open file (or all), then answer.
    struct Flush {
        rt::OneshotSender<Result<void, LogError>> reply;
        std::optional<Uuid> unit;
    };
    // Write a failure snapshot of the unit's newest entries.
    struct Snapshot {
        std::string failure_kind;
        Uuid unit;
        std::size_t max_entries = 0;
        Uuid snapshot_id;
        UtcTime captured_at;
    };
    // Copy a snapshot file; both paths are relative to the logs directory.
    struct CopyRootCause {
        std::string source_path;
        std::string dest_path;
    };
    // Forget the unit's open file and delete its log directory.
    struct ReclaimUnit {
        Uuid unit;
    };
    // Flush everything and end the task.
    struct Shutdown {};

    std::variant<Write, Flush, Snapshot, CopyRootCause, ReclaimUnit, Shutdown> value;
};

// One open current file with its write buffer.
class OpenSegment {
public:
    // Takes ownership of `fd` (opened for appending).
    OpenSegment(int fd, std::uint64_t bytes, std::chrono::year_month_day opened_on);
    OpenSegment(OpenSegment&& other) noexcept = default;
    OpenSegment& operator=(OpenSegment&& other) noexcept = default;
    // Closes the file; buffered bytes not yet flushed are discarded.
    ~OpenSegment() = default;

    // Buffers `line` (writing the buffer out first when it would overflow; a
    // line larger than the buffer goes straight to the file).
    Result<void, IoError> write(std::string_view line);
    // Hands every buffered byte to the operating system (no fsync). On
    // failure what was not written stays buffered.
    Result<void, IoError> flush();

    // The file's size: its length when opened plus every line written since.
    std::uint64_t bytes() const { return bytes_; }
    void add_bytes(std::uint64_t n) { bytes_ += n; }
    std::chrono::year_month_day opened_on() const { return opened_on_; }
    std::size_t buffered() const { return buffer_.size(); }

private:
    UniqueFd fd_;
    std::string buffer_;
    std::uint64_t bytes_ = 0;
    std::chrono::year_month_day opened_on_;
};

// The writer task's state: the open files and counters.
class WriterState {
public:
    // Starts with no open file, no writes counted and no segment time given
    // out. `clock` must outlive the state. Eviction passes are started through
    // `start_eviction` (called with the logs directory and the quota in
    // bytes); without one they are not started.
    using EvictionStarter = std::function<void(std::filesystem::path, std::uint64_t)>;
    WriterState(std::filesystem::path logs_dir, std::uint32_t disk_quota_mb, const rt::Clock& clock,
                EvictionStarter start_eviction = {});

    // Appends the entry's line to its unit's current file (rotating first
    // when due); does not flush.
    Result<void, LogError> write_no_flush(const LogEntry& entry);

    // The unit's open file, opened (directory created, file created when
    // missing, length read) when needed.
    Result<OpenSegment*, LogError> open_segment(const Uuid& unit);

    // Closes the unit's current file (flushing it) and renames it to a new
    // segment name. A missing current file counts as rotated. On failure the
    // file is closed and keeps its name.
    Result<void, LogError> rotate(const Uuid& unit);

    // Flushes every open file; stops at the first failure.
    Result<void, LogError> flush_all();

    // Flushes the unit's open file; success when it has none.
    Result<void, LogError> flush_unit(const Uuid& unit);

    // Forgets the unit's open file without flushing (buffered lines are lost).
    void drop_unit(const Uuid& unit);

    // The time for the next segment name: `candidate`, or the previous result
    // plus 1 ms when `candidate` is not later than it. Remembered.
    UtcTime next_segment_ts(UtcTime candidate);

    const std::filesystem::path& logs_dir() const { return logs_dir_; }
    const rt::Clock& clock() const { return *clock_; }
    std::uint64_t writes_since_eviction() const { return writes_since_eviction_; }
    bool has_open_segment(const Uuid& unit) const { return segments_.contains(unit); }
    const OpenSegment* segment(const Uuid& unit) const;
    std::size_t open_segments() const { return segments_.size(); }

private:
    // The local date of now, recomputed at most once per UTC minute (local
    // midnight and offset changes fall on whole minutes).
    std::chrono::year_month_day today();

    std::filesystem::path logs_dir_;
    const rt::Clock* clock_;
    std::unordered_map<Uuid, OpenSegment> segments_;
    std::uint32_t disk_quota_mb_;
    std::uint64_t writes_since_eviction_ = 0;
    std::optional<UtcTime> last_segment_ts_;
    EvictionStarter start_eviction_;
    std::string line_;
    std::int64_t today_minute_ = -1;
    std::chrono::year_month_day today_{};
};

// The writer task's loop, one event per step, so that tests can drive it.
class WriterLoop {
public:
    // `pool` runs the snapshot work and evictions; it and the clock must
    // outlive the loop.
    WriterLoop(std::filesystem::path logs_dir, rt::Receiver<WriterCommand> commands,
               const rt::Clock& clock, std::uint32_t disk_quota_mb, rt::BlockingPool& pool);

    // Waits for the next command (checked first) or, while something is
    // unflushed, the next 100 ms tick, and handles it; after a Write, every
    // command already queued is handled too. Returns false once the task is
    // to end (Shutdown, or the queue closed and empty), after the final flush.
    rt::Awaitable<bool> step();

    // step() until it returns false.
    rt::Awaitable<void> run();

    WriterState& state() { return state_; }
    bool dirty() const { return dirty_; }

private:
    // Handles a command other than Write (flushing first when dirty);
    // false when the task must stop.
    rt::Awaitable<bool> handle_other(WriterCommand command);
    void handle_write(const LogEntry& entry);

    WriterState state_;
    rt::Receiver<WriterCommand> commands_;
    const rt::Clock* clock_;
    rt::BlockingPool* pool_;
    bool dirty_ = false;
    rt::MonoTime next_tick_;
};

// Handles Flush, Snapshot, CopyRootCause, ReclaimUnit and Shutdown on the
// writer task; false for Shutdown (stop), true otherwise.
rt::Awaitable<bool> handle_non_write(WriterState& state, rt::BlockingPool& pool,
                                     WriterCommand command);

// The writer task body: runs a WriterLoop until Shutdown or until every
// sender is gone. Failures are reported on standard error only.
rt::Awaitable<void> writer_loop(std::filesystem::path logs_dir, rt::Receiver<WriterCommand> commands,
                                const rt::Clock& clock, std::uint32_t disk_quota_mb,
                                rt::BlockingPool& pool);

// The application's side of the writer: the queue's sender and the task.
// Move-only. Dropping it offers Shutdown without waiting (given up when the
// queue is full or closed) and detaches the task.
class LogWriterHandle {
public:
    LogWriterHandle() = default;
    LogWriterHandle(rt::Sender<WriterCommand> sender, rt::JoinHandle<void> task);
    LogWriterHandle(LogWriterHandle&&) noexcept = default;
    LogWriterHandle& operator=(LogWriterHandle&& other) noexcept;
    ~LogWriterHandle();

    // A sender of the writer's queue (for the log pump, queries and the hook).
    const rt::Sender<WriterCommand>& sender() const { return sender_; }

    // Queues Shutdown (waiting for room), then waits for the task to end.
    // The caller bounds the wait (the daemon allows 2 seconds).
    rt::Awaitable<void> drain();

private:
    void offer_shutdown();

    rt::Sender<WriterCommand> sender_;
    rt::JoinHandle<void> task_;
};

// Makes the writer's queue and spawns writer_loop on `executor` (normally
// the blocking pool's, see the top of this file).
LogWriterHandle start_log_writer(const rt::Executor& executor, std::filesystem::path logs_dir,
                                 const rt::Clock& clock, std::uint32_t disk_quota_mb,
                                 rt::BlockingPool& pool);

// Start-up recovery of the logs directory that an earlier daemon left:
// every unit directory's "current.jsonl" becomes a closed segment named by
// the clock's reading at that moment (an empty one is just removed), so the
// writer always starts a unit with a fresh current file. A missing logs
// directory is success; a failure to list it (or read its next entry) is
// the error. A file that cannot be moved stays where it is, with the line
// "[tolvex-logs] startup-recovery rename failed for {}: {}; leaving file in
// place" on standard error. Blocks: run it on the blocking pool.
Result<void, IoError> rotate_stale_currents(const std::filesystem::path& logs_dir, const rt::Clock& clock);

// The writer's bring-up at daemon start, on the blocking pool: creates the
// logs directory, rotates the stale current files (both fatal), removes the
// temporaries of interrupted snapshot writes and runs one eviction pass
// against the disk quota (those two only report on standard error), then
// starts the writer task on `executor`.
rt::Awaitable<Result<LogWriterHandle, IoError>> spawn_log_writer(const rt::Executor& executor,
                                                                 std::filesystem::path logs_dir,
                                                                 std::uint32_t disk_quota_mb,
                                                                 const rt::Clock& clock,
                                                                 rt::BlockingPool& pool);

} // namespace tolvex::logs
