#include "core/logs/writer.hpp"

#include "core/base/stderr_sink.hpp"
#include "core/base/utf8.hpp"
#include "core/logs/clock.hpp"
#include "core/logs/eviction.hpp"
#include "core/logs/reader.hpp"
#include "core/logs/segments.hpp"
#include "core/logs/snapshots.hpp"
#include "core/persistence/dir_walk.hpp"
#include "core/runtime/select.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvex::logs {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// OpenSegment

OpenSegment::OpenSegment(int fd, std::uint64_t bytes, std::chrono::year_month_day opened_on)
    : fd_(fd), bytes_(bytes), opened_on_(opened_on) {
    buffer_.reserve(kWriteBufferBytes);
}

Result<void, IoError> OpenSegment::flush() {
    if (buffer_.empty()) {
        return {};
    }
    std::size_t written = 0;
    auto r = write_all(fd_.get(), buffer_, &written);
    // What was not written stays for a later flush.
    buffer_.erase(0, written);
    return r;
}

Result<void, IoError> OpenSegment::write(std::string_view line) {
    if (buffer_.size() + line.size() > kWriteBufferBytes) {
        auto flushed = flush();
        if (!flushed) return flushed;
    }
    if (line.size() >= kWriteBufferBytes) {
        return write_all(fd_.get(), line);
    }
    buffer_.append(line);
    return {};
}

// ---------------------------------------------------------------------------
// WriterState

WriterState::WriterState(fs::path logs_dir, std::uint32_t disk_quota_mb, const rt::Clock& clock,
                         EvictionStarter start_eviction)
    : logs_dir_(std::move(logs_dir)), clock_(&clock), disk_quota_mb_(disk_quota_mb),
      start_eviction_(std::move(start_eviction)) {
    line_.reserve(1024);
}

const OpenSegment* WriterState::segment(const Uuid& unit) const {
    auto it = segments_.find(unit);
    return it == segments_.end() ? nullptr : &it->second;
}

std::chrono::year_month_day WriterState::today() {
    const UtcTime now = clock_->utc_now();
    const std::int64_t minute = now.unix_seconds() / 60;
    if (minute != today_minute_) {
        today_ = local_date_at(*clock_, now);
        today_minute_ = minute;
    }
    return today_;
}

UtcTime WriterState::next_segment_ts(UtcTime candidate) {
    if (last_segment_ts_ && candidate <= *last_segment_ts_) {
        candidate = *last_segment_ts_ + std::chrono::milliseconds(1);
    }
    last_segment_ts_ = candidate;
    return candidate;
}

Result<OpenSegment*, LogError> WriterState::open_segment(const Uuid& unit) {
    if (auto it = segments_.find(unit); it != segments_.end()) {
        return &it->second;
    }
    const fs::path dir = unit_dir(logs_dir_, unit);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        return Err(LogError::io(IoError::from_errno(ec.value())));
    }
    const fs::path file = dir / "current.jsonl";
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        return Err(LogError::io(IoError::last_os_error()));
    }
    // The length by path, as the file was found (0 when unreadable): an
    // existing file from an earlier run is taken over and counts towards
    // the rotation size.
    struct stat st {};
    const std::uint64_t length =
        ::stat(file.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    auto [it, inserted] = segments_.emplace(unit, OpenSegment(fd, length, today()));
    return &it->second;
}

Result<void, LogError> WriterState::rotate(const Uuid& unit) {
    auto node = segments_.extract(unit);
    if (!node.empty()) {
        auto flushed = node.mapped().flush();
        if (!flushed) {
            // The file closes with the node; it keeps its name.
            return Err(LogError::io(std::move(flushed).error()));
        }
    }
    node = {};
    UtcTime ts = next_segment_ts(clock_->utc_now());
    auto renamed = rename_current_to_segment(unit_dir(logs_dir_, unit), &ts);
    if (!renamed) {
        return Err(LogError::io(std::move(renamed).error()));
    }
    // A name taken on disk moved the time on; later names follow it.
    if (ts > *last_segment_ts_) {
        last_segment_ts_ = ts;
    }
    return {};
}

Result<void, LogError> WriterState::write_no_flush(const LogEntry& entry) {
    line_.clear();
    entry.append_json_line(line_);
    line_ += '\n';
    const Uuid unit = entry.project_id.value_or(Uuid::nil());
    auto opened = open_segment(unit);
    if (!opened) {
        return Err(std::move(opened).error());
    }
    OpenSegment* seg = *opened;
    if (seg->bytes() != 0 && (seg->bytes() >= kRotateBytes || seg->opened_on() < today())) {
        auto rotated = rotate(unit);
        if (!rotated) return rotated;
        auto reopened = open_segment(unit);
        if (!reopened) {
            return Err(std::move(reopened).error());
        }
        seg = *reopened;
    }
    auto written = seg->write(line_);
    if (!written) {
        return Err(LogError::io(std::move(written).error()));
    }
    seg->add_bytes(line_.size());
    if (++writes_since_eviction_ >= kWritesPerEviction) {
        writes_since_eviction_ = 0;
        if (start_eviction_) {
            start_eviction_(logs_dir_, std::uint64_t{disk_quota_mb_} * 1024 * 1024);
        }
    }
    return {};
}

Result<void, LogError> WriterState::flush_all() {
    for (auto& [unit, seg] : segments_) {
        auto flushed = seg.flush();
        if (!flushed) {
            return Err(LogError::io(std::move(flushed).error()));
        }
    }
    return {};
}

Result<void, LogError> WriterState::flush_unit(const Uuid& unit) {
    auto it = segments_.find(unit);
    if (it == segments_.end()) {
        return {};
    }
    auto flushed = it->second.flush();
    if (!flushed) {
        return Err(LogError::io(std::move(flushed).error()));
    }
    return {};
}

void WriterState::drop_unit(const Uuid& unit) { segments_.erase(unit); }

// ---------------------------------------------------------------------------
// Commands other than Write

namespace {

rt::Awaitable<void> reclaim_unit(WriterState& state, rt::BlockingPool& pool, Uuid unit) {
    state.drop_unit(unit);
    const fs::path dir = unit_dir(state.logs_dir(), unit);
    std::error_code ec;
    try {
        // Named first: g++ 12 destroys a capturing lambda written inside a
        // co_await expression twice.
        auto job = [dir] {
            std::error_code e;
            fs::remove_all(dir, e);
            return e;
        };
        ec = co_await rt::run_blocking(pool, std::move(job));
    } catch (const boost::system::system_error&) {
        throw; // an abort of the writer task
    } catch (const std::exception& e) {
        eprint_line(fmt::format("[tolvex-logs] reclaim_unit failed for {}: {}", unit, e.what()));
        co_return;
    }
    if (ec && ec != std::errc::no_such_file_or_directory) {
        eprint_line(fmt::format("[tolvex-logs] reclaim_unit failed for {}: {}", unit,
                                IoError::from_errno(ec.value()).display()));
    }
}

} // namespace

rt::Awaitable<bool> handle_non_write(WriterState& state, rt::BlockingPool& pool,
                                     WriterCommand command) {
    if (auto* flush = std::get_if<WriterCommand::Flush>(&command.value)) {
        auto result = flush->unit ? state.flush_unit(*flush->unit) : state.flush_all();
        // A requester that went away no longer wants the answer.
        flush->reply.send(std::move(result));
        co_return true;
    }
    if (auto* snapshot = std::get_if<WriterCommand::Snapshot>(&command.value)) {
        co_await run_snapshot_capture(state, pool, std::move(*snapshot));
        co_return true;
    }
    if (auto* copy = std::get_if<WriterCommand::CopyRootCause>(&command.value)) {
        co_await run_snapshot_copy(state.logs_dir(), pool, std::move(*copy));
        co_return true;
    }
    if (auto* reclaim = std::get_if<WriterCommand::ReclaimUnit>(&command.value)) {
        co_await reclaim_unit(state, pool, reclaim->unit);
        co_return true;
    }
    // Shutdown.
    co_return false;
}

// ---------------------------------------------------------------------------
// WriterLoop

namespace {

WriterState::EvictionStarter background_eviction(rt::BlockingPool& pool) {
    return [&pool](fs::path logs_dir, std::uint64_t quota) {
        // Nobody waits for the pass; it reports its own failure.
        boost::asio::post(pool, [logs_dir = std::move(logs_dir), quota] {
            auto freed = evict_to_quota(logs_dir, quota);
            if (!freed) {
                eprint_line(fmt::format("[tolvex-logs] periodic eviction failed: {}",
                                        freed.error().display()));
            }
        });
    };
}

} // namespace

WriterLoop::WriterLoop(fs::path logs_dir, rt::Receiver<WriterCommand> commands,
                       const rt::Clock& clock, std::uint32_t disk_quota_mb, rt::BlockingPool& pool)
    : state_(std::move(logs_dir), disk_quota_mb, clock, background_eviction(pool)),
      commands_(std::move(commands)), clock_(&clock), pool_(&pool),
      // The first tick is due at once.
      next_tick_(clock.monotonic_now()) {}

void WriterLoop::handle_write(const LogEntry& entry) {
    auto written = state_.write_no_flush(entry);
    if (!written) {
        eprint_line(fmt::format("[tolvex-logs] write failed: {}", written.error().display()));
    }
    // Set after every write, also one taken after a flush within a drain, so
    // that the tick always finds what is still buffered.
    dirty_ = true;
}

rt::Awaitable<bool> WriterLoop::handle_other(WriterCommand command) {
    if (dirty_) {
        (void)state_.flush_all();
        dirty_ = false;
    }
    const bool go_on = co_await handle_non_write(state_, *pool_, std::move(command));
    if (!go_on) {
        (void)state_.flush_all();
    }
    co_return go_on;
}

rt::Awaitable<bool> WriterLoop::step() {
    std::optional<WriterCommand> command;
    // The queue is always looked at first.
    if (auto ready = commands_.try_recv()) {
        command.emplace(std::move(*ready));
    } else if (ready.error().is_disconnected()) {
        (void)state_.flush_all();
        co_return false;
    } else if (dirty_) {
        auto got = co_await rt::select(commands_.recv(), clock_->sleep_until(next_tick_));
        if (got.index() == 1) {
            (void)state_.flush_all();
            dirty_ = false;
            // Missed ticks are skipped: the next one is the first point of
            // the 100 ms grid after now.
            const rt::MonoTime now = clock_->monotonic_now();
            const auto period = std::chrono::duration_cast<rt::Duration>(kFlushInterval);
            while (next_tick_ <= now) {
                next_tick_ += period;
            }
            co_return true;
        }
        command = std::get<0>(std::move(got));
    } else {
        command = co_await commands_.recv();
    }
    if (!command) {
        // Every sender is gone and the queue is empty.
        (void)state_.flush_all();
        co_return false;
    }

    if (auto* write = std::get_if<WriterCommand::Write>(&command->value)) {
        handle_write(write->entry);
        // Take whatever is already queued before waiting again, so that a
        // burst is written without a timer wake-up in between.
        for (;;) {
            auto next = commands_.try_recv();
            if (!next) {
                co_return true;
            }
            if (auto* w = std::get_if<WriterCommand::Write>(&next->value)) {
                handle_write(w->entry);
            } else if (!co_await handle_other(std::move(*next))) {
                co_return false;
            }
        }
    }
    co_return co_await handle_other(std::move(*command));
}

rt::Awaitable<void> WriterLoop::run() {
    for (;;) {
        const bool go_on = co_await step();
        if (!go_on) {
            co_return;
        }
    }
}

rt::Awaitable<void> writer_loop(fs::path logs_dir, rt::Receiver<WriterCommand> commands,
                                const rt::Clock& clock, std::uint32_t disk_quota_mb,
                                rt::BlockingPool& pool) {
    WriterLoop loop(std::move(logs_dir), std::move(commands), clock, disk_quota_mb, pool);
    co_await loop.run();
}

// ---------------------------------------------------------------------------
// LogWriterHandle

LogWriterHandle::LogWriterHandle(rt::Sender<WriterCommand> sender, rt::JoinHandle<void> task)
    : sender_(std::move(sender)), task_(std::move(task)) {}

LogWriterHandle& LogWriterHandle::operator=(LogWriterHandle&& other) noexcept {
    if (this != &other) {
        offer_shutdown();
        sender_ = std::move(other.sender_);
        task_ = std::move(other.task_);
    }
    return *this;
}

LogWriterHandle::~LogWriterHandle() { offer_shutdown(); }

void LogWriterHandle::offer_shutdown() {
    if (task_.valid()) {
        (void)sender_.try_send(WriterCommand{WriterCommand::Shutdown{}});
    }
}

rt::Awaitable<void> LogWriterHandle::drain() {
    if (!task_.valid()) {
        co_return;
    }
    (void)co_await sender_.send(WriterCommand{WriterCommand::Shutdown{}});
    (void)co_await task_.join();
    // Nothing is left to stop when the handle goes.
    task_ = rt::JoinHandle<void>();
}

LogWriterHandle start_log_writer(const rt::Executor& executor, fs::path logs_dir,
                                 const rt::Clock& clock, std::uint32_t disk_quota_mb,
                                 rt::BlockingPool& pool) {
    auto [tx, rx] = rt::channel<WriterCommand>(kWriterQueueCapacity);
    auto task = rt::spawn(executor,
                          writer_loop(std::move(logs_dir), std::move(rx), clock, disk_quota_mb, pool));
    return LogWriterHandle(std::move(tx), std::move(task));
}

Result<void, IoError> rotate_stale_currents(const fs::path& logs_dir, const rt::Clock& clock) {
    return persistence::for_each_entry(logs_dir, [&](const fs::directory_entry& unit) -> Result<void, IoError> {
        std::error_code type_ec;
        if (!unit.is_directory(type_ec)) {
            return {};
        }
        const fs::path current = unit.path() / "current.jsonl";
        struct stat st {};
        if (::stat(current.c_str(), &st) != 0) {
            return {};
        }
        if (st.st_size == 0) {
            ::unlink(current.c_str());
            return {};
        }
        UtcTime ts = now_utc(clock);
        if (auto moved = rename_current_to_segment(unit.path(), &ts); !moved) {
            eprint_line("[tolvex-logs] startup-recovery rename failed for " + lossy_path(current) + ": " +
                        moved.error().display() + "; leaving file in place");
        }
        return {};
    });
}

rt::Awaitable<Result<LogWriterHandle, IoError>> spawn_log_writer(const rt::Executor& executor,
                                                                 fs::path logs_dir, std::uint32_t disk_quota_mb,
                                                                 const rt::Clock& clock, rt::BlockingPool& pool) {
    auto recover = [logs_dir, disk_quota_mb, &clock]() -> Result<void, IoError> {
        std::error_code ec;
        fs::create_directories(logs_dir, ec);
        if (ec) {
            return Err(IoError::from_errno(ec.value()));
        }
        TRY(rotate_stale_currents(logs_dir, clock));
        if (auto cleaned = cleanup_orphan_snapshot_tmpfiles(logs_dir); !cleaned) {
            eprint_line("[tolvex-logs] startup tmpfile cleanup failed: " + cleaned.error().display());
        }
        const std::uint64_t quota = std::uint64_t{disk_quota_mb} * 1024 * 1024;
        if (auto evicted = evict_to_quota(logs_dir, quota); !evicted) {
            eprint_line("[tolvex-logs] startup eviction failed: " + evicted.error().display());
        }
        return {};
    };
    auto recovered = co_await rt::run_blocking(pool, std::move(recover));
    if (!recovered) {
        co_return Err(std::move(recovered).error());
    }
    co_return start_log_writer(executor, std::move(logs_dir), clock, disk_quota_mb, pool);
}

} // namespace tolvex::logs
