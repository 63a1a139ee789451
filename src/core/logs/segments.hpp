#pragma once

// Rotated segment files of a unit's log: "segment.<UTC time>.jsonl" beside
// the unit's "current.jsonl", the time written "%Y%m%dT%H%M%S.mmmZ". Names
// sort in the order the segments were closed; a segment is never written
// again once it has its name.
//
// The name functions are pure. The file functions block (directory listing,
// rename): run them on the blocking pool from async code.

#include "core/base/error.hpp"
#include "core/base/result.hpp"
#include "core/base/time.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::logs {

// "segment.20240501T101500.007Z.jsonl" for 2024-05-01 10:15:00.007 UTC (the
// time truncated to the millisecond).
std::string segment_filename(UtcTime t);

// The time of a segment file name: at least 14 bytes, "segment." + a UTC
// time "%Y%m%dT%H%M%S" with an optional fraction of 1 to 9 digits + "Z" +
// ".jsonl". Anything else (current.jsonl, "segment..jsonl") gives nothing.
std::optional<UtcTime> parse_segment_filename(std::string_view name);

// Reads a compact UTC time "%Y%m%dT%H%M%SZ" (no fraction), as snapshot names
// carry it.
std::optional<UtcTime> parse_compact_seconds(std::string_view text);

// The unit directory's segment files, newest first (equal times keep
// directory order). A unit directory whose metadata cannot be read gives an
// empty list; a failure to list it, or to read one of its entries, is the
// error. Names that are not valid UTF-8 or not segment names are ignored.
Result<std::vector<std::filesystem::path>, IoError> list_segments_descending(
    const std::filesystem::path& unit_dir);

// Moves "current.jsonl" of `unit_dir` to the segment named for `*ts`,
// never replacing an existing file: when that name is taken, `*ts` moves on
// by 1 ms and the next name is tried. On success `*ts` is the time used. A
// missing current file is success (nothing to move; `*ts` unchanged).
Result<void, IoError> rename_current_to_segment(const std::filesystem::path& unit_dir,
                                                UtcTime* ts);

} // namespace tolvex::logs
