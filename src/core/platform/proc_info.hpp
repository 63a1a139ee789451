#pragma once

// Facts the kernel keeps about other processes, read the Linux way.
//
// A process is identified across time by its pid together with its start
// time: pids are reused, the pair is not. The start time the kernel keeps is
// field 22 of /proc/<pid>/stat, in clock ticks since boot: it never moves,
// whatever happens to the wall clock, so the identity check compares those
// ticks. Two processes with the same pid cannot both start within one tick.
//
// For people, the start time is also given in microseconds since the Unix
// epoch: the ticks plus the boot time of /proc/stat ("btime"). The kernel
// derives btime from the wall clock, so it moves when the clock is set; it
// is read once per process and reused, so that two readings within one run
// agree, but a value kept across runs is no identity.
//
// Every function is synchronous (a short read of /proc), thread-safe and
// never fails: what cannot be read is absent.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::platform {

// The start time of `pid` in clock ticks since boot; absent when the
// process does not exist (or is not visible) or /proc cannot be read. A
// zombie still has its start time.
std::optional<std::uint64_t> process_start_ticks(std::uint32_t pid);

// The start time of `pid` in microseconds since the Unix epoch; absent when
// the process does not exist (or is not visible) or /proc cannot be read.
// A zombie still has its start time.
std::optional<std::uint64_t> process_start_time_us(std::uint32_t pid);

// The start time in clock ticks since boot from the text of a
// /proc/<pid>/stat file: field 22, counted after the last ')' so that a
// command name holding blanks or parentheses cannot shift the fields.
std::optional<std::uint64_t> parse_stat_start_ticks(std::string_view stat);

// The kernel's flags of the task (field 9) from the text of a
// /proc/<pid>/stat file.
std::optional<std::uint64_t> parse_stat_flags(std::string_view stat);

// Whether `pid` has begun to exit (killed, or returning from main) while it
// still holds what it held: its descriptors, its locks, a socket that takes
// connections nobody will read.
bool process_is_exiting(pid_t pid);

// The boot time in seconds since the epoch from the text of /proc/stat (the
// "btime" line).
std::optional<std::uint64_t> parse_boot_time(std::string_view proc_stat);

// Whether a pid taken from outside (a file, another program's output) may
// be used as another process's id at all, to signal or to look at:
// 2..INT32_MAX, and neither this process nor its process group.
bool is_usable_pid(std::uint64_t pid) noexcept;

// Whether the process `pid` still runs: true until every one of its threads
// has ended. A process whose first thread has ended while others go on
// (its /proc state then reads "Z" for a while, as during a long exit) still
// runs; a zombie whose threads have all ended, and a reaped process, do not.
// The kernel answers in one step (a pidfd turns readable when the whole
// process has ended), so no two reads can disagree: once false for a pid,
// it stays false until the pid is reused.
bool process_is_running(pid_t pid);

// The arguments `pid` was started with (its /proc cmdline split at the NULs);
// empty for a kernel thread, a zombie, or a process that is gone.
std::vector<std::string> process_argv(pid_t pid);

// The real, effective, saved and file-system uids of `pid` (the Uid line of
// its status); absent when they cannot be read.
std::optional<std::array<uid_t, 4>> process_uids(pid_t pid);

// The processes of this process's own pid namespace, by pid, in the order
// /proc lists them. A process of a container, or of any namespace made below
// this one, is left out: its pid is another number where it runs, and a
// program of the same name in it is not one of ours to stop, count or wait
// for. Every scan of the machine's processes starts from this list.
//
// A process is ours when its pid namespace is the one of /proc/self/ns/pid;
// where that link cannot be read (another user's process, for anyone but
// root), when its line of nested pids (NSpid in its status) is as long as
// ours: /proc shows its own namespace and those below it, and a process
// below ours has one more pid there for each namespace between.
std::vector<pid_t> own_namespace_processes();

} // namespace tolvex::platform
