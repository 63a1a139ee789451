#pragma once

// Keeping rotated segments under the disk quota: the oldest segments (by
// modification time) of all units are deleted until the segments together
// fit. Only files named like segments are ever counted or deleted: current
// files, snapshots and anything else stay, even when they alone exceed the
// quota.
//
// Both functions block (directory walks, unlink): the start-up sequence calls
// evict_to_quota before the writer starts, and the writer runs it on the
// blocking pool every 10 000 writes. Several passes may run at once; a file
// another pass removed counts as gone.

#include "core/base/error.hpp"
#include "core/base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace tolvex::logs {

struct Candidate {
    std::filesystem::path path;
    // The modification time; the epoch when it cannot be read.
    std::filesystem::file_time_type modified;
    std::uint64_t size = 0;
};

// The segment files of every unit directory of `logs_dir`, in listing order.
// A missing logs directory, or a unit directory that vanished, gives none; any
// other failure to list a directory or read an entry is the error. A file
// whose metadata cannot be read is skipped.
Result<std::vector<Candidate>, IoError> collect_segments(const std::filesystem::path& logs_dir);

// Deletes the oldest segments (ties in listing order) while their total is
// above `quota_bytes`; returns the bytes freed. A file that cannot be removed
// is reported as "[tolvex-logs] eviction: failed to remove {path}: {error}"
// and skipped.
Result<std::uint64_t, IoError> evict_to_quota(const std::filesystem::path& logs_dir,
                                              std::uint64_t quota_bytes);

} // namespace tolvex::logs
