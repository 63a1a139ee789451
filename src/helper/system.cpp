/*
 * Looks up accounts and groups, takes turns at changing the machine, tidies paths, runs tools
 * under a time limit and converts timestamps. SystemPaths decides where account data comes from:
 * libc's lookups for the real root, or the files under another root. The passwd lookups share one
 * search, which grows its buffer until the record fits. The functions keep no state of their own
 * between calls; a MachineTurn carries its locks in the returned object, so the caller must hold
 * on to it for the length of the change.
 */
#include "helper/system.hpp"

#include "core/base/fd.hpp"
#include "core/base/time.hpp"
#include "helper/log.hpp"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tolvex::helper {

// An empty root would make the joined paths relative to the working directory, so it becomes "/".
SystemPaths::SystemPaths(std::filesystem::path root) : root_(std::move(root)) {
    if (root_.empty()) {
        root_ = "/";
    }
}

// Joining an absolute path with operator/ would discard root_, so the leading slash is dropped
// first: with root "/tmp/t", "/etc/group" becomes "/tmp/t/etc/group".
std::filesystem::path SystemPaths::at(std::string_view absolute) const {
    std::filesystem::path rel(absolute);
    return root_ / rel.relative_path();
}

// Falls back to text such as "uid 1234" when there is no record or its name is empty, so callers
// always get something printable.
std::string user_name(const SystemPaths& paths, std::uint32_t uid) {
    const auto user = passwd_record(paths, uid);
    return user && !user->name.empty() ? user->name : "uid " + std::to_string(uid);
}

namespace {

// The passwd entry `by_uid` or `by_name` names (one of them given).
std::optional<PasswdEntry> find_passwd(const SystemPaths& paths, std::optional<std::uint32_t> by_uid,
                                       const std::string& by_name) {
    // Upper bound for the retry buffer; a record that does not fit in 1 MiB counts as not found.
    constexpr std::size_t kCap = 1024 * 1024;
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 16384;
    // Only the file scan needs this test, since libc's lookups match by themselves. A given uid
    // takes precedence and the name is then ignored.
    const auto wanted = [&](const passwd& entry) {
        return by_uid ? entry.pw_uid == static_cast<uid_t>(*by_uid)
                      : entry.pw_name != nullptr && by_name == entry.pw_name;
    };
    for (;;) {
        std::vector<char> buffer(size, '\0');
        passwd entry{};
        passwd* found = nullptr;
        int rc = 0;
        if (paths.is_system_root()) {
            rc = by_uid ? ::getpwuid_r(static_cast<uid_t>(*by_uid), &entry, buffer.data(), buffer.size(), &found)
                        : ::getpwnam_r(by_name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        } else {
            // A test tree carries its own user database.
            std::FILE* f = std::fopen(paths.at("/etc/passwd").c_str(), "re");
            if (f == nullptr) {
                return std::nullopt;
            }
            // Reads entry by entry until one matches. ENOENT is how fgetpwent_r reports the end of
            // the file, so it becomes "no error, nothing found"; other codes are kept for the
            // checks below.
            for (;;) {
                rc = ::fgetpwent_r(f, &entry, buffer.data(), buffer.size(), &found);
                if (rc != 0) {
                    found = nullptr;
                    if (rc == ENOENT) {
                        rc = 0;
                    }
                    break;
                }
                if (wanted(*found)) {
                    break;
                }
            }
            std::fclose(f);
        }
        // ERANGE means the strings did not fit. The size doubles, for example 16384 to 32768, and
        // the whole lookup starts again, reopening the file in the scanning case. At the cap the
        // next ERANGE falls through to the failure return.
        if (rc == ERANGE && size < kCap) {
            size = std::min(size * 2, kCap);
            continue;
        }
        if (rc != 0 || found == nullptr) {
            return std::nullopt;
        }
        // The fields of `found` point into `buffer`, which dies with this iteration, so they are
        // copied into strings here.
        return PasswdEntry{found->pw_dir != nullptr ? found->pw_dir : "", found->pw_gid,
                           found->pw_name != nullptr ? found->pw_name : "", found->pw_uid};
    }
}

} // namespace

std::optional<PasswdEntry> passwd_record(const SystemPaths& paths, std::uint32_t uid) {
    return find_passwd(paths, uid, {});
}

// An empty name is answered without a search.
std::optional<PasswdEntry> passwd_record_named(const SystemPaths& paths, const std::string& name) {
    if (name.empty()) {
        return std::nullopt;
    }
    return find_passwd(paths, std::nullopt, name);
}

// Stricter than passwd_record: an account without a home directory counts as absent, so a caller
// can use `home` without checking it for emptiness.
std::optional<PasswdEntry> passwd_entry(const SystemPaths& paths, std::uint32_t uid) {
    auto entry = passwd_record(paths, uid);
    if (!entry || entry->home.empty()) {
        return std::nullopt;
    }
    return entry;
}

// Follows the same scheme as find_passwd. `members` holds just the names listed in the group
// record; a user who has the group only as primary group in passwd is not among them. A lookup
// error and a missing group both give nullopt.
std::optional<GroupEntry> group_entry(const SystemPaths& paths, const std::string& name) {
    constexpr std::size_t kCap = 1024 * 1024;
    const long suggested = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 16384;
    for (;;) {
        std::vector<char> buffer(size, '\0');
        group entry{};
        group* found = nullptr;
        int rc = 0;
        if (paths.is_system_root()) {
            rc = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        } else {
            std::FILE* f = std::fopen(paths.at("/etc/group").c_str(), "re");
            if (f == nullptr) {
                return std::nullopt;
            }
            for (;;) {
                rc = ::fgetgrent_r(f, &entry, buffer.data(), buffer.size(), &found);
                if (rc != 0) {
                    found = nullptr;
                    if (rc == ENOENT) {
                        rc = 0;
                    }
                    break;
                }
                if (found->gr_name != nullptr && name == found->gr_name) {
                    break;
                }
            }
            std::fclose(f);
        }
        if (rc == ERANGE && size < kCap) {
            size = std::min(size * 2, kCap);
            continue;
        }
        if (rc != 0 || found == nullptr) {
            return std::nullopt;
        }
        GroupEntry out;
        out.gid = found->gr_gid;
        for (char** m = found->gr_mem; m != nullptr && *m != nullptr; ++m) {
            out.members.emplace_back(*m);
        }
        return out;
    }
}

// Reads UID_MIN from login.defs, with 1000 when the file cannot be opened or holds no valid
// setting. Malformed lines are skipped, and the last valid one wins.
std::uint32_t login_uid_min(const SystemPaths& paths) {
    constexpr std::uint32_t kDefault = 1000;
    std::FILE* f = std::fopen(paths.at("/etc/login.defs").c_str(), "re");
    if (f == nullptr) {
        return kDefault;
    }
    std::uint32_t out = kDefault;
    char line[1024];
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        std::string_view text(line);
        const auto start = text.find_first_not_of(" \t");
        if (start == std::string_view::npos || !text.substr(start).starts_with("UID_MIN")) {
            continue;
        }
        text = text.substr(start + 7);
        if (text.empty() || (text.front() != ' ' && text.front() != '\t')) {
            continue; // another key that begins with UID_MIN
        }
        const auto digits = text.find_first_not_of(" \t");
        if (digits == std::string_view::npos) {
            continue;
        }
        text = text.substr(digits);
        std::uint64_t value = 0;
        std::size_t n = 0;
        // Stops as soon as the value passes 32 bits, so the 64-bit sum cannot overflow however
        // many digits follow.
        while (n < text.size() && text[n] >= '0' && text[n] <= '9' && value <= 0xFFFFFFFFULL) {
            value = value * 10 + static_cast<std::uint64_t>(text[n] - '0');
            ++n;
        }
        const std::string_view rest = text.substr(n);
        // The number must be followed by nothing but blanks: "UID_MIN 500" sets 500, while
        // "UID_MIN 500x" is ignored.
        if (n > 0 && value <= 0xFFFFFFFFULL && rest.find_first_not_of(" \t\r\n") == std::string_view::npos) {
            out = static_cast<std::uint32_t>(value);
        }
    }
    std::fclose(f);
    return out;
}

// Takes two locks in a fixed order: the mutex against other threads of this process, then a flock
// on `lock_file` against other processes. A null `lock_file` means the mutex alone. Every early
// return releases whatever was taken so far.
Result<MachineTurn, IoError> MachineTurn::take(std::timed_mutex& mutex, const std::filesystem::path* lock_file,
                                                 std::chrono::milliseconds wait) {
    // One deadline covers both locks, so time spent waiting for the mutex is taken off the wait
    // for the file.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::unique_lock held(mutex, deadline);
    if (!held) {
        return Err(IoError::timed_out("another change was still under way"));
    }
    if (lock_file == nullptr) {
        return MachineTurn(std::move(held), UniqueFd());
    }
    // Read-only is enough to hold a flock, and works where the helper's
    // file system is read-only around an existing lock file.
    UniqueFd fd(::open(lock_file->c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600));
    // O_NOFOLLOW makes a symlink at the final name fail here, and O_NONBLOCK keeps a FIFO there
    // from blocking the open, so that the type check below can refuse it.
    if (!fd) {
        return Err(IoError::last_os_error());
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return Err(IoError::last_os_error());
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != 0) {
        return Err(IoError::invalid_data(lock_file->string() + " is not a file of root's"));
    }
    // Whoever can open the file can also flock it, so access for group and others is removed.
    if ((st.st_mode & 077) != 0) {
        (void)::fchmod(fd.get(), 0600);
    }
    // Another program's turn (a rebuild run with sudo) has no end to wait
    // on but the lock itself: it is asked for again until the deadline.
    auto pause = std::chrono::milliseconds(5);
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return Err(IoError::last_os_error());
        }
        // Checked only after a failed attempt, so even a wait of zero tries the lock once. The
        // pauses grow 5, 10, 20, 40, 80 and then stay at 100 ms.
        if (std::chrono::steady_clock::now() >= deadline) {
            return Err(IoError::timed_out("another program held " + lock_file->string()));
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
    return MachineTurn(std::move(held), std::move(fd));
}

// Works on the text alone: symlinks are not resolved and nothing needs to exist. "/a/./b/../c/"
// becomes "/a/c". An absolute path cannot climb above "/", so "/../x" gives "/x", while a relative
// "../x" keeps its leading "..".
std::string standardize_path(std::string_view path) {
    const bool absolute = !path.empty() && path.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    // `<=` lets the last part be handled when no slash follows it; an empty path yields one empty
    // part and an empty result.
    while (i <= path.size()) {
        const std::size_t j = std::min(path.find('/', i), path.size());
        const std::string_view part = path.substr(i, j - i);
        if (part.empty() || part == ".") {
            // nothing
        } else if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!absolute) {
                parts.push_back(part);
            }
        } else {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) {
            out += '/';
        }
        out += parts[k];
    }
    return out;
}

// Returns the standardized path if it is the home itself or lies below it. The comparison is
// textual, so a symlink inside the home may still lead elsewhere.
std::optional<std::string> path_inside_home(std::string_view path, std::string_view home) {
    const std::string h = standardize_path(home);
    // With "/" as home every absolute path would count as inside, so such a home matches nothing.
    if (h.empty() || h == "/") {
        return std::nullopt;
    }
    std::string p = standardize_path(path);
    // The slash test keeps siblings out: for home "/home/al", "/home/alice" shares the prefix but
    // has 'i' where the slash must be.
    if (p == h || (p.size() > h.size() && p.compare(0, h.size(), h) == 0 && p[h.size()] == '/')) {
        return p;
    }
    return std::nullopt;
}

namespace {

void set_nonblocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

} // namespace

// Runs `program` without a PATH search and gathers both output streams until they close or the
// time is up. An error is returned only when the tool could not be started; a failing or timed-out
// tool still gives a ToolOutput, with what it wrote until then.
Result<ToolOutput, IoError> run_tool(const std::string& program, const std::vector<std::string>& args,
                                     std::chrono::milliseconds timeout) {
    // Every tool the helper runs changes the system (a rebuild of the
    // trusted roots, a restart of the resolver): the request is recorded.
    HelperLog::note_change();
    // Close-on-exec keeps these ends out of tools started by other threads, where an inherited
    // write end would delay end of file. The dup2 copies at 1 and 2 do not carry the flag.
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        return Err(IoError::last_os_error());
    }
    UniqueFd out_r(out_pipe[0]);
    UniqueFd out_w(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        return Err(IoError::last_os_error());
    }
    UniqueFd err_r(err_pipe[0]);
    UniqueFd err_w(err_pipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    // Blocked and ignored signals survive exec, so the tool gets an empty mask and default
    // handling instead of the helper's.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Group 0 makes the child leader of a new group whose id is its pid, which is what lets
    // kill(-pid) reach the processes it starts.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself and need not set errno.
    if (rc != 0) {
        return Err(IoError::from_errno(rc));
    }
    // While the helper kept its own write ends open, the reads below would never see end of file.
    out_w.reset();
    err_w.reset();
    set_nonblocking(out_r.get());
    set_nonblocking(err_r.get());

    ToolOutput output;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[16384];
    // A background process that inherited the streams keeps them open, so this can last until the
    // deadline even after the tool itself has exited.
    while (out_r || err_r) {
        // Rounded up: the tool is never ended before its time is up.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            output.timed_out = true;
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
        const int n = ::poll(fds, 2, static_cast<int>(left.count()));
        if (n < 0 && errno != EINTR) {
            break;
        }
        UniqueFd* ends[2] = {&out_r, &err_r};
        std::string* sinks[2] = {&output.out, &output.err};
        for (int k = 0; k < 2; ++k) {
            // Any event counts, not just POLLIN: a closed writer shows up as POLLHUP, and the read
            // then returns 0 and closes this end.
            if (!ends[k]->valid() || fds[k].revents == 0) {
                continue;
            }
            const ssize_t got = ::read(ends[k]->get(), buf, sizeof(buf));
            if (got > 0) {
                sinks[k]->append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                ends[k]->reset();
            }
        }
    }
    int status = 0;
    for (;;) {
        // The streams closed, but the child may still hold on; the time limit
        // covers its exit as well.
        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            break;
        }
        if (w < 0 && errno != EINTR) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline && !output.timed_out) {
            output.timed_out = true;
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
        }
        ::usleep(5000);
    }
    // Follows the shell's convention: a tool ended by SIGKILL (9) reports 137. `timed_out` tells
    // the time limit apart from a tool that exits with 137 itself.
    if (WIFEXITED(status)) {
        output.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        output.status = 128 + WTERMSIG(status);
    }
    return output;
}

std::string iso8601_millis(std::int64_t unix_millis) {
    std::int64_t secs = unix_millis / 1000;
    std::int64_t ms = unix_millis % 1000;
    // Division truncates toward zero, so times before 1970 need a borrow: -1 gives 0 s and -1 ms,
    // which becomes -1 s and 999 ms, or 1969-12-31T23:59:59.999Z.
    if (ms < 0) {
        ms += 1000;
        secs -= 1;
    }
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char out[96];
    std::snprintf(out, sizeof(out), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return out;
}

// Returns nanoseconds since 1970, whereas iso8601_millis takes milliseconds, so a round trip needs
// a conversion. The shortest accepted length, 20, is that of "2024-01-01T00:00:00Z".
std::optional<std::int64_t> parse_iso8601(std::string_view text) {
    // The internet date-time form only: "T" and "Z" in capitals.
    if (text.size() < 20 || text[10] != 'T') {
        return std::nullopt;
    }
    auto t = UtcTime::parse_rfc3339(text);
    if (!t) {
        return std::nullopt;
    }
    return t->unix_nanos();
}

} // namespace tolvex::helper
