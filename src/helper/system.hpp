#pragma once

// The routines the helper's operations share: where system files are, who a
// user is, whether a path lies in a home directory, and running a system
// tool with a time limit.

#include "core/base/error.hpp"
#include "core/base/fd.hpp"
#include "core/base/result.hpp"
#include "core/helper_protocol/tld_policy.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::helper {

// System locations below a root prefix: "/" for the installed helper, a
// temporary tree for tests. The user database is the prefix's etc/passwd
// (the system's own lookup when the prefix is "/").
class SystemPaths {
public:
    explicit SystemPaths(std::filesystem::path root = "/");

    const std::filesystem::path& root() const noexcept { return root_; }
    bool is_system_root() const noexcept { return root_ == "/"; }
    // `absolute` ("/etc/...") below the prefix.
    std::filesystem::path at(std::string_view absolute) const;

private:
    std::filesystem::path root_;
};

struct PasswdEntry {
    std::string home;
    gid_t gid = 0;
    std::string name;
    uid_t uid = 0;
};

// The passwd entry of `uid`: its home directory and primary group. Nothing
// when there is no entry, the lookup fails, or the home is empty.
std::optional<PasswdEntry> passwd_entry(const SystemPaths& paths, std::uint32_t uid);
// The same entry with whatever home it has (for the user's name and group).
std::optional<PasswdEntry> passwd_record(const SystemPaths& paths, std::uint32_t uid);
// The entry of the login name `name`.
std::optional<PasswdEntry> passwd_record_named(const SystemPaths& paths, const std::string& name);
// The user `uid` as people name it: the passwd entry's name, or "uid N" when
// there is none.
std::string user_name(const SystemPaths& paths, std::uint32_t uid);

struct GroupEntry {
    gid_t gid = 0;
    std::vector<std::string> members; // user names listed in the group file
};

// The group called `name` in the group database (the prefix's etc/group, or
// the system's own lookup when the prefix is "/"); nothing when there is no
// such group or the lookup fails.
std::optional<GroupEntry> group_entry(const SystemPaths& paths, const std::string& name);

// UID_MIN of the prefix's etc/login.defs: the lowest uid of an ordinary
// user. 1000 when the file or the setting is missing or unreadable.
std::uint32_t login_uid_min(const SystemPaths& paths);

// `path` with "." and ".." components and repeated or trailing slashes
// removed, purely textually (links are not resolved). A relative path stays
// relative; ".." at the top of an absolute path stays at "/".
std::string standardize_path(std::string_view path);

// The standardized `path` when it is the standardized `home` or lies below
// it; nothing when it does not, or when the home is empty or "/" (which would
// confine nothing).
std::optional<std::string> path_inside_home(std::string_view path, std::string_view home);

// 1 to 63 characters of a-z, 0-9 and "-", not beginning or ending with "-".
using helper_protocol::is_valid_dns_label;

struct ToolOutput {
    std::string out;
    std::string err;
    // The exit status; 128 + the signal number for a child that a signal
    // ended (the time limit's kill included).
    int status = 0;
    bool timed_out = false;
};

// Runs `program` with `args` (argv[1]...), stdin from /dev/null, both output
// streams captured and drained together, so a child writing much to either
// cannot block. A child still running at `timeout` is killed with its
// process group. Fails only when the program cannot be started (the errno
// of the exec).
Result<ToolOutput, IoError> run_tool(const std::string& program, const std::vector<std::string>& args,
                                     std::chrono::milliseconds timeout);

// The turn to change something the whole machine shares (the system's
// certificate bundle, the machine-wide command-line program), held until it
// is destroyed. The helper's own calls queue on one mutex; with a lock file,
// every other program that holds an exclusive flock on that file waits too,
// and the helper waits for it. The lock file is created root's and for root
// alone (0600) when missing; an existing one must be a regular file of
// root's, and is made 0600 when it is not. Fails when the turn is not had
// within `wait` (IoError::timed_out) or the lock file cannot be opened.
class MachineTurn {
public:
    static Result<MachineTurn, IoError> take(std::timed_mutex& mutex, const std::filesystem::path* lock_file,
                                             std::chrono::milliseconds wait);

private:
    MachineTurn(std::unique_lock<std::timed_mutex> held, UniqueFd lock) : held_(std::move(held)), lock_(std::move(lock)) {}

    std::unique_lock<std::timed_mutex> held_;
    UniqueFd lock_; // closing it releases the flock
};

// Milliseconds since the Unix epoch as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string iso8601_millis(std::int64_t unix_millis);
// The instant of an ISO 8601 internet date-time, with or without a fraction,
// in "Z" or a numeric offset, in nanoseconds since the epoch; nothing for any
// other text (a bare date included).
std::optional<std::int64_t> parse_iso8601(std::string_view text);

} // namespace tolvex::helper
