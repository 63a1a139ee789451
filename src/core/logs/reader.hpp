#pragma once

// Where a unit's log files are and how its stored entries are read back.
//
//   logs/<unit id>/current.jsonl            the file the writer appends to
//   logs/<unit id>/segment.<time>.jsonl     rotated segments
//
// Each line is one LogEntry in its compact JSON form. Readers skip lines
// that are empty or do not decode (a damaged line never costs its file).
//
// The path functions are pure; the readers block on file I/O (run them on
// the blocking pool from async code, or use the awaitable forms).

#include "core/base/fd.hpp"
#include "core/base/uuid.hpp"
#include "core/logs/types.hpp"
#include "core/runtime/blocking.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace tolvex::logs {

// logs_dir / "<unit id, hyphenated lower case>".
std::filesystem::path unit_dir(const std::filesystem::path& logs_dir, const Uuid& unit);

// unit_dir(...) / "current.jsonl".
std::filesystem::path current_path(const std::filesystem::path& logs_dir, const Uuid& unit);

// The unit's newest `max_entries` (>= 1) decodable entries, oldest first in
// file order: the current file read from its end, then the segments newest
// first, stopping as soon as enough are found. A unit without a directory
// has none; a file that cannot be read is skipped; a failure to list the
// unit directory is a LogError (IoError).
Result<std::vector<LogEntry>, LogError> load_unit_logs(const std::filesystem::path& logs_dir,
                                                       const Uuid& unit, std::size_t max_entries);

// Which stored entries a read keeps; an empty filter keeps every entry.
using EntryFilter = std::function<bool(const LogEntry&)>;

// load_unit_logs counting only the entries `keep` accepts: the unit's newest
// `max_entries` accepted entries, oldest first. Rejected entries take no
// room, and reading stops once enough are found.
Result<std::vector<LogEntry>, LogError> load_unit_logs_with_filter(
    const std::filesystem::path& logs_dir, const Uuid& unit, std::size_t max_entries,
    const EntryFilter& keep);

// The entries of one file in file order ("\r\n" line ends accepted), or
// nothing when the file cannot be read.
std::optional<std::vector<LogEntry>> read_snapshot_jsonl(const std::filesystem::path& file);

// The same, read on `pool`.
rt::Awaitable<std::optional<std::vector<LogEntry>>> read_snapshot_jsonl_async(
    rt::BlockingPool& pool, std::filesystem::path file);

// Whole files are read with tolvex::read_whole_file (core/base/fd.hpp).
using tolvex::read_whole_file;

} // namespace tolvex::logs
