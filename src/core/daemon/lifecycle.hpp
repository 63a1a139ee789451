#pragma once

// Controlling the daemon process from the outside, through its files in the
// data directory:
//
//   daemon.pid      the daemon's pid in decimal, no line feed (written by the
//                   daemon at start-up, atomically; read by clients)
//   daemon.lock     empty; its exclusive flock is held by the running daemon
//                   for its lifetime (created on first use, never removed)
//   tolvex.sock     the daemon's listening socket (only tested and removed here)
//   daemon.log      stdout and stderr of a daemon started by a client
//   daemon.log.old  the previous log, kept when it had passed 1 MiB before a start
//
// The pid file and the socket are advisory: they are always checked against
// a live process (signal 0, a connection attempt, or `ps`). The single-daemon
// guarantee is the lock, which the kernel drops when the daemon ends,
// however it ends.
//
// A pid read from the pid file is used only when it is in 2..INT32_MAX and is
// neither our own pid nor our process group: 0, 1 and values that turn
// negative as pid_t would make kill(2) reach whole groups or every process.
//
// A daemon started here is detached (double fork, new session): Ctrl-C or a
// closed terminal in the client's session never reaches it, and it is never
// left as the client's zombie.
//
// The blocking calls are marked; they run on the calling thread. The
// asynchronous ones wait with timers on the caller's executor.

#include "core/base/error.hpp"
#include "core/base/fd.hpp"
#include "core/base/result.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/executor.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tolvex::daemon {

using namespace std::chrono_literals;

inline constexpr std::string_view kSocketFileName = "tolvex.sock";
inline constexpr std::string_view kPidFileName = "daemon.pid";
inline constexpr std::string_view kLockFileName = "daemon.lock";
inline constexpr std::string_view kLogFileName = "daemon.log";
inline constexpr std::string_view kOldLogFileName = "daemon.log.old";
// A log larger than this is moved aside before a start (one of exactly this
// size stays).
inline constexpr std::uintmax_t kLogRotateBytes = 1024 * 1024;
// A program whose path holds this lies inside an app bundle, whose own agent
// owns the daemon: such a program never starts one.
inline constexpr std::string_view kAppBundleMarker = ".app/Contents/MacOS/";

// The socket path of a data directory.
std::filesystem::path socket_path_for(const std::filesystem::path& data_dir);

class LifecycleError {
public:
    enum class Kind { NotRunning, AlreadyRunning, Io, Refused };

    static LifecycleError not_running() { return LifecycleError(Kind::NotRunning, 0, std::nullopt); }
    static LifecycleError already_running(std::uint32_t pid) {
        return LifecycleError(Kind::AlreadyRunning, pid, std::nullopt);
    }
    static LifecycleError io(IoError error) { return LifecycleError(Kind::Io, 0, AnyError(std::move(error))); }
    // No daemon is started for this data directory; `why` says why.
    static LifecycleError refused(std::string why) {
        return LifecycleError(Kind::Refused, 0, AnyError::message(std::move(why)));
    }

    Kind kind() const noexcept { return kind_; }
    std::uint32_t pid() const noexcept { return pid_; }

    // "daemon not running and could not be started", "daemon already running
    // (pid {})", "IO error: {}", or the refusal's reason.
    std::string display() const;
    const AnyError* cause() const { return source_ ? &*source_ : nullptr; }

private:
    LifecycleError(Kind kind, std::uint32_t pid, std::optional<AnyError> source)
        : kind_(kind), pid_(pid), source_(std::move(source)) {}
    Kind kind_;
    std::uint32_t pid_;
    std::optional<AnyError> source_;
};

// The open lock file while its exclusive lock is held. Move-only; destroying
// it releases the lock and closes the file. The descriptor is close-on-exec,
// so a child program never keeps the lock alive.
class DaemonLock {
public:
    explicit DaemonLock(UniqueFd fd) noexcept : fd_(std::move(fd)) {}

private:
    // Closing the only descriptor of the open file releases its flock.
    UniqueFd fd_;
};

// How stop_daemon_gracefully ended, with the pid the pid file named at the start.
struct StopOutcome {
    enum class Kind {
        // No daemon to stop: no pid file, its process is gone, or the socket
        // refused connections and `ps` did not show the process as this program.
        NotRunning,
        // Gone within the wait after the shutdown request.
        Stopped,
        // Outlived that wait and was ended by terminate_daemon_process.
        Escalated,
        // Its end could not be confirmed; the pid file and socket stay.
        StillRunning,
    };
    Kind kind = Kind::NotRunning;
    std::uint32_t pid = 0;

    friend bool operator==(const StopOutcome&, const StopOutcome&) = default;
};

// Picks the program a client starts as the daemon for a data directory;
// none when there is no program to start.
using DaemonProgramResolver =
    std::function<std::optional<std::filesystem::path>(const std::filesystem::path& data_dir)>;

// The default choice: the running executable (read from /proc/self/exe, so
// that the daemon runs under the program's own name, which is what `ps`
// is asked about); none when it cannot be read.
std::optional<std::filesystem::path> default_daemon_program(const std::filesystem::path& data_dir);

// The longest a daemon's orderly teardown may take once it has answered a
// shutdown request: its watchdog ends the process then. It stops every
// project and service with each one's own grace, so a client that waits for
// it waits for no less.
inline constexpr std::chrono::seconds kTeardownBound{90};

// The program to start and the waits of starting and stopping. The defaults
// are the system's; tests shorten the waits and start a stand-in program.
struct LifecycleOptions {
    // Empty: default_daemon_program.
    DaemonProgramResolver program;
    // After spawning: up to `socket_checks` checks for the socket file, each
    // after this pause.
    // A daemon's start takes seconds on a busy machine (the suite measured
    // more than five): the wait allows 15 s before calling the start failed.
    rt::Duration socket_check_pause = 100ms;
    unsigned socket_checks = 150;
    // The interval of every wait for a process to exit.
    rt::Duration exit_poll = 50ms;
    // stop_daemon_gracefully: the wait after a shutdown request the daemon
    // answered (its whole teardown, with a margin for the exit itself), and
    // after one it did not answer (no teardown can be counted on; never
    // longer than the first).
    rt::Duration shutdown_exit_wait = kTeardownBound + 5s;
    rt::Duration unanswered_exit_wait = 3s;
    // terminate_daemon_process: the wait after SIGTERM, and after SIGKILL.
    rt::Duration signal_wait = 2s;
};

// Signal 0 can be delivered to `pid` and the process has not ended: alive
// until every one of its threads has ended (a zombie whose threads have all
// ended is dead; one whose first thread has ended while others still run,
// as during a long exit, is not). A process of another user (EPERM) counts
// as not alive; an unusable pid is never alive. Once false for a pid, it
// stays false until the pid is reused.
bool is_process_alive(std::uint32_t pid);

// The pid in daemon.pid: the text trimmed of white space, an optional single
// "+", then decimal digits of an unsigned 32-bit number that is a usable pid.
// Anything else (a missing or unreadable file, empty text, "-1", "abc",
// "99999999999", "0", "1", our own pid) gives none.
std::optional<std::uint32_t> read_pid_file(const std::filesystem::path& data_dir);

// Writes this process's pid, without a line feed, to daemon.pid atomically.
// Blocking.
Result<void, IoError> write_pid_file(const std::filesystem::path& data_dir);

// A connection to the socket succeeds (and is closed at once). Blocking.
bool is_socket_connectable(const std::filesystem::path& data_dir);

// The process serving the data directory's socket: it takes connections
// and has not begun to exit. What a client judges a daemon started by,
// never by a socket or pid file. Blocking.
std::optional<std::uint32_t> serving_daemon(const std::filesystem::path& data_dir);

// The pid file names a live process and a daemon serves the socket.
// Blocking.
bool is_daemon_running(const std::filesystem::path& data_dir);

// Opens daemon.lock for writing (created 0666 before the umask, never
// truncated) and takes its exclusive flock without waiting. The lock when
// obtained; none when another open file holds it (another daemon); the I/O
// error of any other failure. Blocking.
Result<std::optional<DaemonLock>, IoError> acquire_singleton_lock(const std::filesystem::path& data_dir);

// As acquire_singleton_lock, waiting up to `bound` while the holder does not
// serve (a crashed daemon the kernel is still tearing down holds the lock
// for a moment); none at once when the holder serves. Blocking.
Result<std::optional<DaemonLock>, IoError> acquire_singleton_lock_after_exit(const std::filesystem::path& data_dir,
                                                                            std::chrono::milliseconds bound);

// What a daemon that did not stop on its own (it crashed, or a stop had to
// kill it) left running: while no daemon holds the directory (its lock is
// taken, waiting a moment for a holder that is exiting), the process groups
// the ledger at `ledger` names are reaped as the next daemon's boot reaps
// them (only a group whose leader is still the recorded process), and the
// ledger is removed. Whether any group was reaped (never while a daemon
// holds the directory).
rt::Awaitable<bool> reap_groups_left_behind(const std::filesystem::path& data_dir,
                                            const std::filesystem::path& ledger);

// Removes daemon.pid and then tolvex.sock; a file that cannot be removed
// stays, silently. For the daemon itself, which holds the lock: a client
// removes these files only while it can take the lock (no daemon owns the
// directory), as ensure_daemon_running and stop_daemon_gracefully do.
void cleanup(const std::filesystem::path& data_dir);

// Makes sure a daemon serves the data directory, starting one when none
// does: success at once when one runs; otherwise chooses the program (an
// app-bundle program never starts one), creates the data directory (0700),
// removes a stale pid file and socket unless a daemon holds the lock (with
// a "[tolvex-daemon] Cleaning up stale PID file (pid {})" line), moves a
// daemon.log over 1 MiB to daemon.log.old, starts `<program> daemon run
// --data-dir <dir>` detached with stdin from /dev/null and both outputs
// appended to daemon.log, and waits for the socket file to appear. Every
// failure is NotRunning; a started daemon is left running whatever
// happens. Blocking, for up to socket_checks * socket_check_pause.
Result<void, LifecycleError> ensure_daemon_running(const std::filesystem::path& data_dir,
                                                   const LifecycleOptions& options = {});

// The same, waiting for the socket on a timer instead of blocking the
// thread: for tasks on the runtime (a tool call of the MCP server).
rt::Awaitable<Result<void, LifecycleError>> ensure_daemon_running_async(std::filesystem::path data_dir,
                                                                        LifecycleOptions options);

// True once `pid` is not alive; false when it still lives after `timeout`.
// Checks every `poll`.
rt::Awaitable<bool> wait_for_pid_exit(std::uint32_t pid, rt::Duration timeout, rt::Duration poll = 50ms);

// Sends `signal` (a failure to send is ignored; an unusable pid is never
// signalled), then wait_for_pid_exit.
rt::Awaitable<bool> signal_and_wait(std::uint32_t pid, int signal, rt::Duration timeout,
                                    rt::Duration poll = 50ms);

// Whether process `pid` is the daemon of this data directory: it holds the
// flock of daemon.lock, or it is the process listening on tolvex.sock. A
// pid reused by any other process, another tolvex included, is not.
// Blocking (reads /proc/locks, connects to the socket).
bool pid_is_daemon_of(const std::filesystem::path& data_dir, std::uint32_t pid);

// Ends the daemon named by the pid file (read now) with SIGTERM and then
// SIGKILL, after confirming it with pid_is_daemon_of (again before
// SIGKILL); any other live process is never signalled. True when no such
// process is left.
rt::Awaitable<bool> terminate_daemon_process(const std::filesystem::path& data_dir,
                                             const LifecycleOptions& options);
rt::Awaitable<bool> terminate_daemon_process(const std::filesystem::path& data_dir);

// Stops the daemon: the `shutdown` request first (bounded by
// `request_timeout`, its outcome ignored), then the wait for the process to
// exit, then terminate_daemon_process; removes the pid file and socket once
// the process is gone, unless a daemon started since holds the lock.
rt::Awaitable<StopOutcome> stop_daemon_gracefully(const std::filesystem::path& data_dir,
                                                  rt::Duration request_timeout,
                                                  const LifecycleOptions& options);
// The same with the default options.
rt::Awaitable<StopOutcome> stop_daemon_gracefully(const std::filesystem::path& data_dir,
                                                  rt::Duration request_timeout);

} // namespace tolvex::daemon
