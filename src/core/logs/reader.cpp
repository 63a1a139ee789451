/*
 * Reads a unit's JSON-lines log files back into entries, either the newest few across the current
 * file and its segments or one file whole. The tail read passes a single deque from file to file,
 * and each file adds older entries at its front. Files must therefore be visited newest first, or
 * the result loses its order. The snapshot readers go forward through one file and apply no limit
 * or filter.
 */
#include "core/logs/reader.hpp"

#include "core/logs/segments.hpp"

#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvex::logs {

namespace fs = std::filesystem;

fs::path unit_dir(const fs::path& logs_dir, const Uuid& unit) {
    return logs_dir / unit.to_string();
}

fs::path current_path(const fs::path& logs_dir, const Uuid& unit) {
    return unit_dir(logs_dir, unit) / "current.jsonl";
}

namespace {

// Takes the lines of `text` from the last to the first, putting each entry
// that decodes and that `keep` accepts at the front of `queue`, until it
// holds `max` entries.
void take_newest(std::string_view text, std::deque<LogEntry>& queue, std::size_t max,
                 const EntryFilter& keep) {
    // `end` is the exclusive end of the line being examined. For "a\nb\n" it goes 4, 3, 1, giving
    // an empty piece (skipped), then "b", then "a".
    std::size_t end = text.size();
    while (queue.size() < max) {
        // With `end` at 0 (empty text, or a text starting with a newline), `end - 1` would wrap
        // round and the search would find the last newline again, without end.
        const std::size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
        const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) {
            // `keep` is tested before the call because calling an empty std::function throws.
            if (auto entry = LogEntry::from_json_line(line); entry && (!keep || keep(*entry))) {
                queue.push_front(std::move(*entry));
            }
        }
        if (nl == std::string_view::npos) break;
        end = nl;
    }
}

} // namespace

Result<std::vector<LogEntry>, LogError> load_unit_logs(const fs::path& logs_dir, const Uuid& unit,
                                                       std::size_t max_entries) {
    return load_unit_logs_with_filter(logs_dir, unit, max_entries, EntryFilter());
}

Result<std::vector<LogEntry>, LogError> load_unit_logs_with_filter(const fs::path& logs_dir,
                                                                   const Uuid& unit,
                                                                   std::size_t max_entries,
                                                                   const EntryFilter& keep) {
    const fs::path dir = unit_dir(logs_dir, unit);
    struct stat st {};
    // Any failure of stat, not just a missing directory, gives an empty list rather than an error.
    if (::stat(dir.c_str(), &st) != 0 || max_entries == 0) {
        return std::vector<LogEntry>{};
    }
    // Grows with what is found: a huge limit reserves nothing up front.
    std::deque<LogEntry> queue;
    const fs::path current = dir / "current.jsonl";
    if (::stat(current.c_str(), &st) == 0) {
        if (auto text = read_whole_file(current)) {
            take_newest(*text, queue, max_entries, keep);
        }
    }
    // Segments are listed only when the current file fell short, so a listing failure goes
    // unnoticed when it held enough.
    if (queue.size() < max_entries) {
        auto segments = list_segments_descending(dir);
        if (!segments) {
            return Err(LogError::io(std::move(segments).error()));
        }
        for (const auto& segment : *segments) {
            // With a limit of 5 and 3 entries from the current file, a first segment supplying 2
            // ends the loop before the second is read.
            if (queue.size() >= max_entries) break;
            // A segment evicted meanwhile is simply skipped.
            if (auto text = read_whole_file(segment)) {
                take_newest(*text, queue, max_entries, keep);
            }
        }
    }
    return std::vector<LogEntry>(std::make_move_iterator(queue.begin()),
                                 std::make_move_iterator(queue.end()));
}

std::optional<std::vector<LogEntry>> read_snapshot_jsonl(const fs::path& file) {
    auto text = read_whole_file(file);
    if (!text) {
        return std::nullopt;
    }
    std::vector<LogEntry> out;
    std::string_view rest(*text);
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        // Without a newline `nl` is npos and substr takes all that remains, so an unterminated
        // last line is still read.
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        if (auto entry = LogEntry::from_json_line(line)) {
            out.push_back(std::move(*entry));
        }
    }
    // A readable file with no decodable line gives an empty vector, distinct from nullopt.
    return out;
}

// `file` is taken by value so the coroutine owns the path while suspended; `pool` is a reference
// and must outlive the call.
rt::Awaitable<std::optional<std::vector<LogEntry>>> read_snapshot_jsonl_async(rt::BlockingPool& pool,
                                                                              fs::path file) {
    try {
        // Named first: g++ 12 destroys a capturing lambda written inside a
        // co_await expression twice.
        auto job = [file = std::move(file)] {
            return read_snapshot_jsonl(file);
        };
        co_return co_await rt::run_blocking(pool, std::move(job));
    } catch (const std::exception&) {
        // The blocking job failing counts as an unreadable file; an abort of
        // the caller goes on unwinding.
        if (std::current_exception() &&
            rt::detail::is_operation_aborted(std::current_exception())) {
            throw;
        }
        co_return std::nullopt;
    }
}

} // namespace tolvex::logs
