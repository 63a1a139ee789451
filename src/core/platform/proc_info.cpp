/*
 * Answers questions about processes from the texts under /proc, and from a pidfd where the
 * question is whether a process still runs. The functions that take a pid read a file whole and
 * pass the text to parsers that touch no file themselves. A file that can't be read or doesn't
 * parse gives an absent value, false or an empty list, so callers can't tell the cause from the
 * result. Each answer is a snapshot, since a process may end right after it was read. The boot
 * time is the one value kept between calls.
 */
#include "core/platform/proc_info.hpp"

#include "core/base/fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <string>

#ifndef SYS_pidfd_open
// Headers older than this system call don't define its number, which the raw syscall in
// process_is_running needs.
#define SYS_pidfd_open 434
#endif

namespace tolvex::platform {

namespace {

// A small /proc file whole; absent on any error.
std::optional<std::string> read_proc_file(const std::string& path) {
    auto text = read_whole_file(path);
    if (!text) {
        return std::nullopt;
    }
    return std::move(*text);
}

// Takes decimal digits and nothing else: a sign, a space or a trailing letter makes the result
// absent, and so does a number above 64 bits. "42" gives 42, while "42 " stops before the end of
// the text and gives nothing. Callers therefore trim their tokens first.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// Boot time, read once: later readings reuse it so that one process's start
// time never changes within a run.
std::optional<std::uint64_t> boot_time_seconds() {
    // The first call decides for the whole run, also when it found no boot time. Threads that
    // arrive together wait for that one reading, as the language guarantees for a local static.
    static const std::optional<std::uint64_t> cached = [] {
        auto text = read_proc_file("/proc/stat");
        return text ? parse_boot_time(*text) : std::nullopt;
    }();
    return cached;
}

// How many pids the NSpid line of a /proc/<pid>/status text holds (one for
// each pid namespace from /proc's down to the process's own); 0 when there
// is none.
std::size_t nested_pid_count(std::string_view status) {
    // The leading newline ties the key to the start of a line, so the same letters inside another
    // line don't match.
    constexpr std::string_view kKey = "\nNSpid:";
    const auto at = status.find(kKey);
    if (at == std::string_view::npos) {
        return 0;
    }
    std::string_view line = status.substr(at + kKey.size());
    line = line.substr(0, line.find('\n'));
    std::size_t count = 0;
    bool in_number = false;
    for (const char c : line) {
        const bool digit = c >= '0' && c <= '9';
        // Counts the first digit of each run only: "\t4021\t7" gives 2, one for 4021 and one for
        // 7.
        if (digit && !in_number) {
            ++count;
        }
        in_number = digit;
    }
    return count;
}

// Stops at the largest 64-bit value instead of wrapping round, so that an absurd reading can't
// turn into a small, believable time.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return out;
}

} // namespace

namespace {

// Field `wanted` (3 or more) of a /proc/<pid>/stat text as a number.
std::optional<std::uint64_t> stat_field(std::string_view stat, int wanted) {
    // The command name stands in parentheses as field 2 and may itself contain spaces and
    // parentheses. Counting from the last ")" keeps such a name from shifting the fields: in "42
    // (a) b) S 1" the state is still S.
    auto close = stat.rfind(')');
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    // After ") " comes field 3 (the state).
    std::string_view rest = stat.substr(close + 1);
    // The pid and the name are already behind, so the first token found becomes field 3. With " S
    // 1 42" left and field 4 wanted, S raises the count to 3, 1 raises it to 4, and the result is
    // 1.
    int field = 2;
    std::size_t pos = 0;
    while (pos < rest.size()) {
        while (pos < rest.size() && rest[pos] == ' ') {
            ++pos;
        }
        if (pos >= rest.size()) {
            break;
        }
        std::size_t end = rest.find(' ', pos);
        if (end == std::string_view::npos) {
            end = rest.size();
        }
        ++field;
        if (field == wanted) {
            auto token = rest.substr(pos, end - pos);
            // The text's last field carries the closing newline, which parse_u64 would refuse.
            while (!token.empty() && (token.back() == '\n')) {
                token.remove_suffix(1);
            }
            return parse_u64(token);
        }
        pos = end;
    }
    return std::nullopt;
}

} // namespace

// Field 22 is the start time in clock ticks since boot.
std::optional<std::uint64_t> parse_stat_start_ticks(std::string_view stat) { return stat_field(stat, 22); }

// Field 9 is the kernel's flag word for the task, which process_is_exiting tests.
std::optional<std::uint64_t> parse_stat_flags(std::string_view stat) { return stat_field(stat, 9); }

// True only when the kernel's flags say so. False also covers a pid that is zero or negative, a
// process already gone and a stat file that can't be read, so it doesn't prove that the process
// lives on.
bool process_is_exiting(pid_t pid) {
    if (pid <= 0) {
        return false;
    }
    const auto text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    if (!text) {
        return false;
    }
    // The kernel's mark of a task that has begun to exit (PF_EXITING).
    constexpr std::uint64_t kExiting = 0x4;
    const auto flags = parse_stat_flags(*text);
    return flags && (*flags & kExiting) != 0;
}

// Goes through /proc/stat line by line and lets the first line that begins with "btime " decide:
// "btime 1700000000" gives 1700000000, in seconds since the Unix epoch. If that line holds no
// clean number the result is absent, and later lines aren't tried.
std::optional<std::uint64_t> parse_boot_time(std::string_view proc_stat) {
    std::size_t pos = 0;
    while (pos < proc_stat.size()) {
        std::size_t end = proc_stat.find('\n', pos);
        if (end == std::string_view::npos) {
            end = proc_stat.size();
        }
        std::string_view line = proc_stat.substr(pos, end - pos);
        constexpr std::string_view kKey = "btime ";
        if (line.substr(0, kKey.size()) == kKey) {
            std::string_view value = line.substr(kKey.size());
            while (!value.empty() && value.front() == ' ') {
                value.remove_prefix(1);
            }
            while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) {
                value.remove_suffix(1);
            }
            return parse_u64(value);
        }
        pos = end + 1;
    }
    return std::nullopt;
}

// Pids are reused, so a pid alone doesn't identify a process over time; the start ticks beside it
// tell a process from a later one with the same number.
std::optional<std::uint64_t> process_start_ticks(std::uint32_t pid) {
    if (pid == 0) {
        return std::nullopt;
    }
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    auto text = read_proc_file(path);
    if (!text) {
        return std::nullopt;
    }
    return parse_stat_start_ticks(*text);
}

// Start time in microseconds since the Unix epoch, as boot time plus ticks since boot. With 100
// ticks a second, 12345 ticks are 123 whole seconds and 45 ticks over, so 123000000 + 450000 =
// 123450000 microseconds; a boot time of 1700000000 then gives 1700000123450000. The boot time has
// whole seconds only, so the sum is no more exact than that, but it stays the same for one process
// because the boot time is cached.
std::optional<std::uint64_t> process_start_time_us(std::uint32_t pid) {
    auto boot = boot_time_seconds();
    if (!boot) {
        return std::nullopt;
    }
    auto ticks = process_start_ticks(pid);
    long hz = ::sysconf(_SC_CLK_TCK);
    if (!ticks || hz <= 0) {
        return std::nullopt;
    }
    const auto per_second = static_cast<std::uint64_t>(hz);
    // Whole seconds and the remaining ticks apart, so that nothing overflows
    // before the final saturating sum.
    std::uint64_t since_boot_us = saturating_add(saturating_mul(*ticks / per_second, 1'000'000),
                                                 (*ticks % per_second) * 1'000'000 / per_second);
    return saturating_add(saturating_mul(*boot, 1'000'000), since_boot_us);
}

// Refuses 0, the init process, this process and the leader of its process group, as well as
// numbers that don't fit a pid. It says nothing about whether such a process exists.
bool is_usable_pid(std::uint64_t pid) noexcept {
    // The range must be checked before the cast: 4294967298 would otherwise narrow to 2 and name
    // an unrelated process.
    if (pid < 2 || pid > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        return false;
    }
    const auto p = static_cast<pid_t>(pid);
    return p != ::getpid() && p != ::getpgrp();
}

// A process that has ended but hasn't been reaped by its parent counts as not running here, though
// a plain signal probe would still find it.
bool process_is_running(pid_t pid) {
    if (pid <= 0) {
        return false;
    }
    // The descriptor stays tied to the process it was opened for, so a reuse of the pid between
    // this call and the poll can't mix up two processes. UniqueFd closes it on every return.
    const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));
    if (!pidfd) {
        if (errno == ESRCH) {
            return false;
        }
        // EINVAL: the number names a thread of another process, which a
        // signal probe reaches as well. Anything else (no pidfd in this
        // kernel, no descriptor left) leaves the probe to say it.
        return ::kill(pid, 0) == 0 || errno == EPERM;
    }
    // A pidfd becomes readable once its process has ended. With a timeout of 0 the poll doesn't
    // wait: 0 means that nothing is ready and the process still runs, 1 means that it has ended.
    pollfd ready{pidfd.get(), POLLIN, 0};
    int rc = 0;
    do {
        rc = ::poll(&ready, 1, 0);
    } while (rc < 0 && errno == EINTR);
    return rc == 0;
}

// Splits the command line at its NUL bytes: "ls\0-l\0" gives "ls" and "-l". The list is empty for
// an unreadable file and also for a process without a command line, such as a kernel thread, so
// callers must check before taking the first element.
std::vector<std::string> process_argv(pid_t pid) {
    std::vector<std::string> argv;
    const auto text = read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (!text) {
        return argv;
    }
    std::size_t start = 0;
    while (start < text->size()) {
        auto end = text->find('\0', start);
        // A process can overwrite its own command line, so the last argument may lack its NUL;
        // it's then taken up to the end of the text. Empty arguments between two NULs are kept, so
        // later ones don't move up.
        if (end == std::string::npos) {
            end = text->size();
        }
        argv.emplace_back(*text, start, end - start);
        start = end + 1;
    }
    return argv;
}

// The ids come in the order of the Uid line: real, effective, saved and filesystem. The result
// holds all four or is absent, never a partly filled array.
std::optional<std::array<uid_t, 4>> process_uids(pid_t pid) {
    const auto status = read_proc_file("/proc/" + std::to_string(pid) + "/status");
    if (!status) {
        return std::nullopt;
    }
    constexpr std::string_view kKey = "\nUid:";
    const auto at = status->find(kKey);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    std::string_view line = std::string_view(*status).substr(at + kKey.size());
    line = line.substr(0, line.find('\n'));
    std::array<uid_t, 4> uids{};
    for (uid_t& uid : uids) {
        const auto begin = line.find_first_not_of(" \t");
        if (begin == std::string_view::npos) {
            return std::nullopt;
        }
        line.remove_prefix(begin);
        const auto value = parse_u64(line.substr(0, line.find_first_of(" \t")));
        // Checked before the cast, which would otherwise cut a larger number down to some other
        // user's id.
        if (!value || *value > std::numeric_limits<uid_t>::max()) {
            return std::nullopt;
        }
        uid = static_cast<uid_t>(*value);
        // After the last id there may be no separator left. The search then returns npos, and the
        // minimum turns that into the rest of the line; removing more than the view holds would be
        // undefined.
        line.remove_prefix(std::min(line.size(), line.find_first_of(" \t")));
    }
    return uids;
}

// Lists the processes that share this process's pid namespace, since a /proc mounted for an outer
// namespace also shows those of the containers below it. This process is in the list too. The
// order is whatever the directory gives, and the list is empty when /proc can't be opened.
std::vector<pid_t> own_namespace_processes() {
    std::vector<pid_t> out;
    struct stat own_namespace {};
    const bool namespace_known = ::stat("/proc/self/ns/pid", &own_namespace) == 0;
    const auto own_status = read_proc_file("/proc/self/status");
    // Used where namespace links can't be compared. A depth of 0 means that it's unknown, and the
    // fallback below then accepts no process.
    const std::size_t own_depth = own_status ? nested_pid_count(*own_status) : 0;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return out;
    }
    while (const dirent* entry = ::readdir(proc)) {
        const auto pid = parse_u64(entry->d_name);
        // Entries such as "self" or "meminfo" aren't numbers and drop out here; the upper bound
        // keeps the later cast to pid_t exact.
        if (!pid || *pid == 0 || *pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) {
            continue;
        }
        const std::string dir = "/proc/" + std::string(entry->d_name);
        struct stat its_namespace {};
        // Two links that lead to the same inode mean the same namespace. The kernel may deny this
        // look at another user's process, and then the number of nested pids has to decide: seen
        // from the outermost namespace at depth 1, a process in a container shows 2 and is left
        // out. A process that ended since the directory was read fails both ways and is skipped.
        if (namespace_known && ::stat((dir + "/ns/pid").c_str(), &its_namespace) == 0) {
            if (!same_inode(its_namespace, own_namespace)) {
                continue;
            }
        } else {
            const auto status = read_proc_file(dir + "/status");
            if (!status || own_depth == 0 || nested_pid_count(*status) != own_depth) {
                continue;
            }
        }
        out.push_back(static_cast<pid_t>(*pid));
    }
    ::closedir(proc);
    return out;
}

} // namespace tolvex::platform
