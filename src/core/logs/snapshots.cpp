#include "core/logs/snapshots.hpp"

#include "core/base/stderr_sink.hpp"
#include "core/base/utf8.hpp"
#include "core/logs/pool_job.hpp"
#include "core/logs/reader.hpp"
#include "core/logs/segments.hpp"
#include "core/persistence/atomic.hpp"
#include "core/persistence/dir_walk.hpp"
#include "core/units/failure.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace tolvex::logs {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSnapshotsDir = "snapshots";
constexpr std::string_view kRootCauseDir = "root_cause";
constexpr std::string_view kJsonl = ".jsonl";

std::string relative_path(const Uuid& unit, std::string_view dir, UtcTime captured_at,
                          std::string_view failure_kind, const Uuid& snapshot_id) {
    return fmt::format("{}/{}/{}--{}--{}.jsonl", unit, dir, captured_at.to_basic_seconds(),
                       failure_kind, snapshot_id);
}

} // namespace

std::string snapshot_relative_path(const Uuid& unit, UtcTime captured_at,
                                   std::string_view failure_kind, const Uuid& snapshot_id) {
    return relative_path(unit, kSnapshotsDir, captured_at, failure_kind, snapshot_id);
}

fs::path snapshot_path(const fs::path& logs_dir, const Uuid& unit, UtcTime captured_at,
                       std::string_view failure_kind, const Uuid& snapshot_id) {
    return logs_dir / snapshot_relative_path(unit, captured_at, failure_kind, snapshot_id);
}

std::string root_cause_relative_path(const Uuid& unit, UtcTime captured_at,
                                     std::string_view failure_kind, const Uuid& snapshot_id) {
    return relative_path(unit, kRootCauseDir, captured_at, failure_kind, snapshot_id);
}

std::optional<SnapshotName> parse_snapshot_filename(std::string_view name) {
    if (!name.ends_with(kJsonl)) {
        return std::nullopt;
    }
    const std::string_view stem = name.substr(0, name.size() - kJsonl.size());
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t sep = stem.find("--", start);
        if (sep == std::string_view::npos) {
            parts.push_back(stem.substr(start));
            break;
        }
        parts.push_back(stem.substr(start, sep - start));
        start = sep + 2;
    }
    if (parts.size() != 3) {
        return std::nullopt;
    }
    auto time = parse_compact_seconds(parts[0]);
    auto id = Uuid::parse(parts[2]);
    if (!time || !id) {
        return std::nullopt;
    }
    return SnapshotName{std::string(parts[1]), *time, *id};
}

std::array<fs::path, 2> snapshot_search_dirs(const fs::path& unit_dir) {
    return {unit_dir / kSnapshotsDir, unit_dir / kRootCauseDir};
}

bool is_root_cause_copy(std::string_view relative_path) {
    const std::size_t first = relative_path.find('/');
    if (first == std::string_view::npos) {
        return false;
    }
    const std::string_view rest = relative_path.substr(first + 1);
    return rest.substr(0, rest.find('/')) == kRootCauseDir;
}

bool is_snapshot_relative_path(std::string_view path) {
    const std::size_t a = path.find('/');
    if (a == std::string_view::npos) return false;
    const std::size_t b = path.find('/', a + 1);
    if (b == std::string_view::npos) return false;
    const std::string_view unit = path.substr(0, a);
    const std::string_view dir = path.substr(a + 1, b - a - 1);
    const std::string_view file = path.substr(b + 1);
    if (file.find('/') != std::string_view::npos || file.empty() || file.front() == '.') {
        return false;
    }
    auto id = Uuid::parse(unit);
    return id && id->to_string() == unit && (dir == kSnapshotsDir || dir == kRootCauseDir) &&
           parse_snapshot_filename(file).has_value();
}

namespace {

// Appends the snapshot files of one search directory of `unit` to `out`, in
// the order the directory lists them. A directory that is missing or cannot
// be opened has none; a failure while reading its entries is the error
// (what was listed before it stays in `out`).
Result<void, IoError> list_snapshot_dir(const Uuid& unit, const fs::path& dir,
                                        std::vector<SnapshotListing>& out) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return {};
    fs::directory_iterator files(dir, ec);
    if (ec) return {};
    for (; files != fs::directory_iterator(); files.increment(ec)) {
        if (ec) return Err(IoError::from_errno(ec.value()));
        const std::string name = files->path().filename().string();
        if (!is_valid_utf8(name) || name.empty() || name.front() == '.' || !name.ends_with(kJsonl)) {
            continue;
        }
        if (auto parsed = parse_snapshot_filename(name)) {
            out.push_back(SnapshotListing{unit, parsed->captured_at, std::move(parsed->failure_kind),
                                          parsed->snapshot_id, files->path()});
        }
    }
    if (ec) return Err(IoError::from_errno(ec.value()));
    return {};
}

void sort_newest_first(std::vector<SnapshotListing>& listings) {
    std::stable_sort(listings.begin(), listings.end(),
                     [](const SnapshotListing& a, const SnapshotListing& b) {
                         return a.captured_at > b.captured_at;
                     });
}

} // namespace

Result<std::vector<SnapshotListing>, IoError> list_all_snapshots(const fs::path& logs_dir) {
    std::vector<SnapshotListing> out;
    TRY(persistence::for_each_entry(logs_dir, [&out](const fs::directory_entry& unit_dir) -> Result<void, IoError> {
        std::error_code type_ec;
        if (!unit_dir.is_directory(type_ec)) return {};
        const std::string unit_name = unit_dir.path().filename().string();
        if (!is_valid_utf8(unit_name)) return {};
        auto unit = Uuid::parse(unit_name);
        if (!unit) return {};
        for (const auto& dir : snapshot_search_dirs(unit_dir.path())) {
            TRY(list_snapshot_dir(*unit, dir, out));
        }
        return {};
    }));
    sort_newest_first(out);
    return out;
}

std::vector<SnapshotListing> list_unit_snapshots(const fs::path& logs_dir, const Uuid& unit) {
    std::vector<SnapshotListing> out;
    for (const auto& dir : snapshot_search_dirs(unit_dir(logs_dir, unit))) {
        // A listing that breaks off keeps what it had read.
        (void)list_snapshot_dir(unit, dir, out);
    }
    sort_newest_first(out);
    return out;
}

std::optional<fs::path> find_unit_snapshot(const fs::path& logs_dir, const Uuid& unit,
                                           const Uuid& snapshot_id) {
    for (const auto& dir : snapshot_search_dirs(unit_dir(logs_dir, unit))) {
        std::vector<SnapshotListing> listed;
        (void)list_snapshot_dir(unit, dir, listed);
        for (const auto& listing : listed) {
            if (listing.snapshot_id == snapshot_id) {
                return listing.path;
            }
        }
    }
    return std::nullopt;
}

std::string listing_relative_path(const SnapshotListing& listing) {
    const bool root_cause = listing.path.parent_path().filename() == kRootCauseDir;
    return root_cause ? root_cause_relative_path(listing.unit_id, listing.captured_at,
                                                 listing.failure_kind, listing.snapshot_id)
                      : snapshot_relative_path(listing.unit_id, listing.captured_at,
                                               listing.failure_kind, listing.snapshot_id);
}

units::SnapshotRef to_snapshot_ref(const SnapshotListing& listing) {
    return units::SnapshotRef{listing.snapshot_id, units::UnitId(listing.unit_id),
                              listing.captured_at, listing.failure_kind,
                              listing_relative_path(listing)};
}

Result<void, IoError> enforce_fifo_cap(const fs::path& dir, std::size_t cap) {
    struct Kept {
        UtcTime time;
        fs::path path;
    };
    std::vector<Kept> kept;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        return {};
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        // Temporary files of the atomic write begin with a dot.
        if (!is_valid_utf8(name) || name.starts_with('.') || !name.ends_with(kJsonl)) continue;
        if (auto parsed = parse_snapshot_filename(name)) {
            kept.push_back({parsed->captured_at, it->path()});
        }
    }
    if (ec) {
        return Err(IoError::from_errno(ec.value()));
    }
    if (kept.size() <= cap) {
        return {};
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Kept& a, const Kept& b) { return a.time < b.time; });
    const std::size_t excess = kept.size() - cap;
    for (std::size_t i = 0; i < excess; ++i) {
        // A file that cannot be deleted still counts as handled.
        ::unlink(kept[i].path.c_str());
    }
    return {};
}

// ---------------------------------------------------------------------------
// The writer's snapshot commands

rt::Awaitable<void> run_snapshot_capture(WriterState& state, rt::BlockingPool& pool,
                                         WriterCommand::Snapshot request) {
    const Uuid unit = request.unit;
    // Lines still in the writer's buffer belong in the snapshot.
    if (auto flushed = state.flush_unit(unit); !flushed) {
        eprint_line(fmt::format("[tolvex-logs] snapshot flush failed for {}: {}", unit,
                                flushed.error().display()));
        co_return;
    }
    if (request.max_entries == 0) {
        co_return;
    }
    const std::string relative =
        snapshot_relative_path(unit, request.captured_at, request.failure_kind, request.snapshot_id);
    if (!is_snapshot_relative_path(relative)) {
        eprint_line(fmt::format(
            "[tolvex-logs] snapshot refused for {}: {} is not a snapshot path inside the logs directory",
            unit, relative));
        co_return;
    }
    const fs::path logs_dir = state.logs_dir();
    // Named first: g++ 12 destroys a capturing lambda written inside a
    // co_await expression twice.
    auto load_job = [logs_dir, unit, max = request.max_entries] {
        return load_unit_logs(logs_dir, unit, max);
    };
    auto loaded = co_await on_pool(pool, std::move(load_job));
    if (!loaded) {
        eprint_line(fmt::format("[tolvex-logs] snapshot read failed for {}: {}", unit,
                                loaded.error()));
        co_return;
    }
    if (!*loaded) {
        eprint_line(fmt::format("[tolvex-logs] snapshot read failed for {}: {}", unit,
                                loaded->error().display()));
        co_return;
    }
    const std::vector<LogEntry>& entries = **loaded;
    if (entries.empty()) {
        co_return;
    }
    std::string content;
    content.reserve(entries.size() * 256);
    for (const auto& entry : entries) {
        entry.append_json_line(content);
        content += '\n';
    }
    const fs::path target = logs_dir / relative;
    auto write_job = [target, content = std::move(content)] {
        return persistence::atomic_write_with_parent_fsync(target, content);
    };
    auto written = co_await on_pool(pool, std::move(write_job));
    if (!written) {
        eprint_line(
            fmt::format("[tolvex-logs] snapshot write panicked for {}: {}", unit, written.error()));
        co_return;
    }
    if (!*written) {
        eprint_line(fmt::format("[tolvex-logs] snapshot write failed for {}: {}", unit,
                                written->error().display()));
        co_return;
    }
    auto cap_job = [dir = target.parent_path()] {
        return enforce_fifo_cap(dir, kSnapshotFileCap);
    };
    auto capped = co_await on_pool(pool, std::move(cap_job));
    if (capped && !*capped) {
        eprint_line(fmt::format("[tolvex-logs] snapshot FIFO eviction failed for {}: {}", unit,
                                capped->error().display()));
    }
}

rt::Awaitable<void> run_snapshot_copy(fs::path logs_dir, rt::BlockingPool& pool,
                                      WriterCommand::CopyRootCause request) {
    // The source comes from stored failure records: only the snapshot paths
    // this module builds are opened, never a path outside the logs tree.
    for (const std::string* path : {&request.source_path, &request.dest_path}) {
        if (!is_snapshot_relative_path(*path)) {
            eprint_line(fmt::format("[tolvex-logs] snapshot copy refused ({}): not a snapshot path "
                                    "inside the logs directory",
                                    *path));
            co_return;
        }
    }
    const fs::path source = logs_dir / request.source_path;
    const fs::path dest = logs_dir / request.dest_path;
    auto read_job = [source]() -> Result<std::string, IoError> {
        auto text = read_whole_file(source);
        if (text && !is_valid_utf8(*text)) {
            return Err(IoError::invalid_data("stream did not contain valid UTF-8"));
        }
        return text;
    };
    auto read = co_await on_pool(pool, std::move(read_job));
    if (!read) {
        eprint_line(fmt::format("[tolvex-logs] snapshot copy read failed ({}): {}",
                                request.source_path, read.error()));
        co_return;
    }
    if (!*read) {
        if (read->error().is_not_found()) {
            co_return;
        }
        eprint_line(fmt::format("[tolvex-logs] snapshot copy read failed ({}): {}",
                                request.source_path, read->error().display()));
        co_return;
    }
    auto copy_job = [dest, text = std::move(**read)] {
        return persistence::atomic_write_with_parent_fsync(dest, text);
    };
    auto written = co_await on_pool(pool, std::move(copy_job));
    if (!written) {
        eprint_line(fmt::format("[tolvex-logs] snapshot copy write panicked ({}): {}",
                                request.dest_path, written.error()));
        co_return;
    }
    if (!*written) {
        eprint_line(fmt::format("[tolvex-logs] snapshot copy write failed ({}): {}",
                                request.dest_path, written->error().display()));
        co_return;
    }
    auto copy_cap_job = [dir = dest.parent_path()] {
        return enforce_fifo_cap(dir, kRootCauseFileCap);
    };
    auto capped = co_await on_pool(pool, std::move(copy_cap_job));
    if (capped && !*capped) {
        eprint_line(fmt::format("[tolvex-logs] root_cause FIFO eviction failed ({}): {}",
                                request.dest_path, capped->error().display()));
    }
}

// ---------------------------------------------------------------------------
// LogSnapshotHook

LogSnapshotHook::LogSnapshotHook(rt::Sender<WriterCommand> writer, std::size_t snapshot_max_entries,
                                 const rt::Clock& clock)
    : writer_(std::move(writer)), max_entries_(std::max<std::size_t>(snapshot_max_entries, 1)),
      clock_(&clock) {}

std::optional<units::SnapshotRef> LogSnapshotHook::capture(const units::UnitId& unit,
                                                           const units::UnitFailure& failure) {
    return capture_kind(unit, std::string(failure.kind.variant_name()));
}

std::optional<units::SnapshotRef> LogSnapshotHook::capture_kind(const units::UnitId& unit,
                                                                std::string failure_kind) {
    const Uuid snapshot_id = Uuid::new_v7();
    // Whole seconds: the file name holds the time to the second and every
    // listing reads it back from there, so the failure record must carry the
    // same instant for a link to the snapshot by its time to find it.
    const UtcTime now = clock_->utc_now();
    const UtcTime captured_at = UtcTime::from_unix_nanos(now.unix_nanos() - now.subsec_nanos());
    std::string relative =
        snapshot_relative_path(unit.uuid(), captured_at, failure_kind, snapshot_id);
    auto sent = writer_.try_send(WriterCommand{WriterCommand::Snapshot{
        failure_kind, unit.uuid(), max_entries_, snapshot_id, captured_at}});
    if (!sent) {
        return std::nullopt;
    }
    return units::SnapshotRef{snapshot_id, unit, captured_at, std::move(failure_kind),
                              std::move(relative)};
}

std::optional<units::SnapshotRef> LogSnapshotHook::copy_inherited(const units::UnitId& unit,
                                                                  const units::SnapshotRef& upstream) {
    std::string dest = root_cause_relative_path(unit.uuid(), upstream.captured_at,
                                                upstream.failure_kind, upstream.snapshot_id);
    auto sent = writer_.try_send(
        WriterCommand{WriterCommand::CopyRootCause{upstream.relative_path, dest}});
    if (!sent) {
        return std::nullopt;
    }
    return units::SnapshotRef{upstream.snapshot_id, unit, upstream.captured_at,
                              upstream.failure_kind, std::move(dest)};
}

void LogSnapshotHook::reclaim_unit(const units::UnitId& unit) {
    (void)writer_.try_send(WriterCommand{WriterCommand::ReclaimUnit{unit.uuid()}});
}

Result<void, IoError> cleanup_orphan_snapshot_tmpfiles(const fs::path& logs_dir) {
    return persistence::for_each_entry(logs_dir, [](const fs::directory_entry& unit) -> Result<void, IoError> {
        std::error_code type_ec;
        if (!unit.is_directory(type_ec)) {
            return {};
        }
        for (const auto& dir : snapshot_search_dirs(unit.path())) {
            if (!fs::is_directory(dir, type_ec)) {
                continue;
            }
            TRY(persistence::for_each_entry(dir, [](const fs::directory_entry& file) -> Result<void, IoError> {
                const std::string name = lossy_path(file.path().filename());
                if (name.size() >= 4 && name.starts_with('.') && name.ends_with(".tmp")) {
                    ::unlink(file.path().c_str());
                }
                return {};
            }));
        }
        return {};
    });
}

} // namespace tolvex::logs
