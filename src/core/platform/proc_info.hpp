#pragma once

// Facts the kernel keeps about other processes, read the Linux way.
//
// A process is identified across time by its pid together with its start
// time: pids are reused, the pair is not. Start times come from field 22 of
// /proc/<pid>/stat (clock ticks since boot) plus the boot time of /proc/stat
// ("btime", seconds since the epoch), in microseconds since the Unix epoch.
// The precision is one clock tick (10 ms); equal values are still a sound
// identity check, since two processes with the same pid cannot both start
// within one tick. The boot time is read once per process and then reused,
// so that two readings of one process always agree within a run; a boot time
// that differs between runs (the clock was stepped) only ever makes a
// process look different, never the same.
//
// Every function is synchronous (a short read of /proc), thread-safe and
// never fails: what cannot be read is absent.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvex::platform {

// The start time of `pid` in microseconds since the Unix epoch; absent when
// the process does not exist (or is not visible) or /proc cannot be read.
// A zombie still has its start time.
std::optional<std::uint64_t> process_start_time_us(std::uint32_t pid);

// The start time in clock ticks since boot from the text of a
// /proc/<pid>/stat file: field 22, counted after the last ')' so that a
// command name holding blanks or parentheses cannot shift the fields.
std::optional<std::uint64_t> parse_stat_start_ticks(std::string_view stat);

// The boot time in seconds since the epoch from the text of /proc/stat (the
// "btime" line).
std::optional<std::uint64_t> parse_boot_time(std::string_view proc_stat);

// Whether `pid` names an existing process, zombies included (a signal-0
// probe: EPERM still means it exists).
bool process_exists(pid_t pid);

} // namespace tolvex::platform
