#include "core/daemon/lifecycle.hpp"

#include "core/daemon/data_dir_layout.hpp"

#include "core/base/fd.hpp"
#include "core/base/stderr_sink.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/persistence/bounded_read.hpp"
#include "core/daemon/client.hpp"
#include "core/persistence/atomic.hpp"
#include "core/platform/file_locks.hpp"
#include "core/platform/proc_info.hpp"
#include "core/process/child.hpp"
#include "core/process/process_ledger.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/clock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

namespace tolvex::daemon {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPidFileReadCap = 4096;

// Opens `path` for appending, creating it when needed.
UniqueFd open_append(const fs::path& path) {
    return UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
}

} // namespace

// ---------------------------------------------------------------------------

fs::path socket_path_for(const fs::path& data_dir) {
    return data_dir / kSocketFileName;
}

std::string LifecycleError::display() const {
    switch (kind_) {
    case Kind::NotRunning: return "daemon not running and could not be started";
    case Kind::AlreadyRunning: return "daemon already running (pid " + std::to_string(pid_) + ")";
    case Kind::Io: return "IO error: " + (source_ ? source_->display() : std::string());
    case Kind::Refused: return source_ ? source_->display() : std::string();
    }
    return {};
}

std::optional<fs::path> default_daemon_program(const fs::path& /*data_dir*/) {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) {
        return std::nullopt;
    }
    return exe;
}

bool is_process_alive(std::uint32_t pid) {
    if (!platform::is_usable_pid(pid)) {
        return false;
    }
    // Another user's process is never this user's daemon. The probe comes
    // first: whatever it saw, the kernel's own answer after it is the later
    // one, so a process judged gone is never judged running again.
    if (::kill(static_cast<pid_t>(pid), 0) != 0) {
        return false;
    }
    return platform::process_is_running(static_cast<pid_t>(pid));
}

std::optional<std::uint32_t> read_pid_file(const fs::path& data_dir) {
    auto text = bounded_read::read_prefix_capped(data_dir / kPidFileName, kPidFileReadCap);
    if (!text) {
        return std::nullopt;
    }
    const auto pid = parse_u32(trim(*text));
    if (!pid || !platform::is_usable_pid(*pid)) {
        return std::nullopt;
    }
    return pid;
}

Result<void, IoError> write_pid_file(const fs::path& data_dir) {
    return persistence::atomic_write_to_target(data_dir / kPidFileName, std::to_string(::getpid()));
}

namespace {

// A connection to the data directory's socket; none when nothing accepts it.
UniqueFd connect_to_socket(const fs::path& data_dir) {
    const auto path = socket_path_for(data_dir);
    const std::string& native = path.native();
    sockaddr_un addr{};
    if (native.empty() || native.size() >= sizeof addr.sun_path) {
        return UniqueFd();
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return fd;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, native.data(), native.size());
    int rc = 0;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? std::move(fd) : UniqueFd();
}

} // namespace

bool is_socket_connectable(const fs::path& data_dir) {
    return static_cast<bool>(connect_to_socket(data_dir));
}

std::optional<std::uint32_t> serving_daemon(const fs::path& data_dir) {
    const UniqueFd fd = connect_to_socket(data_dir);
    if (!fd) {
        return std::nullopt;
    }
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid <= 0) {
        return std::nullopt;
    }
    // A socket file is no daemon, and neither is the listener a crashed
    // daemon leaves while the kernel tears it down: it takes connections
    // nobody will ever read.
    if (platform::process_is_exiting(peer.pid)) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(peer.pid);
}

bool is_daemon_running(const fs::path& data_dir) {
    const auto pid = read_pid_file(data_dir);
    return pid && is_process_alive(*pid) && serving_daemon(data_dir).has_value();
}

Result<std::optional<DaemonLock>, IoError> acquire_singleton_lock_after_exit(const fs::path& data_dir,
                                                                            std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
        auto locked = acquire_singleton_lock(data_dir);
        if (!locked || *locked) {
            return locked;
        }
        // A daemon that serves keeps its lock; one that has crashed lets go
        // of it once the kernel has torn it down.
        if (serving_daemon(data_dir) || std::chrono::steady_clock::now() >= until) {
            return locked;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Result<std::optional<DaemonLock>, IoError> acquire_singleton_lock(const fs::path& data_dir) {
    const auto path = data_dir / kLockFileName;
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) {
        return Err(IoError::last_os_error());
    }
    // flock, not fcntl locks: an fcntl lock would vanish when any descriptor
    // of the file is closed anywhere in this process.
    int rc = 0;
    do {
        rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (errno == EWOULDBLOCK) {
            return std::optional<DaemonLock>();
        }
        return Err(IoError::last_os_error());
    }
    return std::optional<DaemonLock>(DaemonLock(std::move(fd)));
}

void cleanup(const fs::path& data_dir) {
    std::error_code ec;
    fs::remove(data_dir / kPidFileName, ec);
    fs::remove(socket_path_for(data_dir), ec);
}

namespace {

// A client's cleanup of a daemon that is gone: only while no daemon holds
// the data directory. A daemon that has taken the lock writes its own pid
// file and socket at these very paths, maybe in the moment since the
// client read the old pid; removing them would leave it running where no
// client can ever reach it. The holder cleans up the old files itself.
// `announce`, when not empty, is written to standard error just before
// the files go.
void cleanup_unless_owned(const fs::path& data_dir, std::string_view announce = {}) {
    const auto lock = acquire_singleton_lock(data_dir);
    if (!lock || !*lock) {
        return;
    }
    if (!announce.empty()) {
        eprint_line(announce);
    }
    cleanup(data_dir);
}

// ensure_daemon_running up to the start of the program: true when one
// already runs, false when one was started (its socket is yet to come).
Result<bool, LifecycleError> start_daemon_unless_running(const fs::path& data_dir, const LifecycleOptions& options) {
    if (is_daemon_running(data_dir)) {
        return true;
    }
    const auto program = options.program ? options.program(data_dir) : default_daemon_program(data_dir);
    if (!program) {
        return Err(LifecycleError::not_running());
    }
    if (lossy_path(*program).find(kAppBundleMarker) != std::string::npos) {
        // The desktop application's own agent owns the daemon there.
        return Err(LifecycleError::not_running());
    }
    // Nothing is written into a directory the daemon would refuse.
    if (auto refusal = adoption_refusal(data_dir)) {
        return Err(LifecycleError::refused(std::move(*refusal)));
    }
    if (auto made = persistence::ensure_secure_dir(data_dir); !made) {
        eprint_line("[tolvex-daemon] failed to create data dir " + lossy_path(data_dir) + ": " +
                    made.error().display());
        return Err(LifecycleError::not_running());
    }

    {
        const auto pid = read_pid_file(data_dir);
        // Quietly: this is the user's terminal, and a crashed daemon's
        // files are no news to them (the new daemon's log says what it
        // found).
        if (pid && !is_process_alive(*pid)) {
            cleanup_unless_owned(data_dir);
        }
    }

    const auto log = data_dir / kLogFileName;
    {
        std::error_code ec;
        const auto size = fs::file_size(log, ec);
        if (!ec && size > kLogRotateBytes) {
            fs::rename(log, data_dir / kOldLogFileName, ec);
        }
    }
    const UniqueFd out = open_append(log);
    const UniqueFd err = open_append(log);
    if (!out || !err) {
        return Err(LifecycleError::not_running());
    }
    // Detached (see process::spawn_detached): Ctrl-C in the client's
    // terminal never reaches the daemon, and it is never the client's zombie.
    process::ChildCommand daemon;
    // A bare name is a file in the working directory, not one on PATH.
    daemon.program = program->has_parent_path() ? program->native() : "./" + program->native();
    daemon.args = {"daemon", "run", "--data-dir", data_dir.native()};
    daemon.env = process::inherited_environment();
    daemon.fd_map = {{out.get(), STDOUT_FILENO}, {err.get(), STDERR_FILENO}};
    auto spawned = process::spawn_detached(daemon);
    if (!spawned) {
        return Err(LifecycleError::not_running());
    }
    return false;
}


} // namespace

Result<void, LifecycleError> ensure_daemon_running(const fs::path& data_dir, const LifecycleOptions& options) {
    auto running = start_daemon_unless_running(data_dir, options);
    if (!running) {
        return Err(std::move(running).error());
    }
    if (*running) {
        return {};
    }
    for (unsigned i = 0; i < options.socket_checks; ++i) {
        std::this_thread::sleep_for(options.socket_check_pause);
        if (serving_daemon(data_dir)) {
            return {};
        }
    }
    return Err(LifecycleError::not_running());
}

rt::Awaitable<Result<void, LifecycleError>> ensure_daemon_running_async(fs::path data_dir, LifecycleOptions options) {
    auto running = start_daemon_unless_running(data_dir, options);
    if (!running) {
        co_return Err(std::move(running).error());
    }
    if (*running) {
        co_return Result<void, LifecycleError>{};
    }
    for (unsigned i = 0; i < options.socket_checks; ++i) {
        co_await rt::sleep_for(options.socket_check_pause);
        if (serving_daemon(data_dir)) {
            co_return Result<void, LifecycleError>{};
        }
    }
    co_return Err(LifecycleError::not_running());
}

rt::Awaitable<bool> wait_for_pid_exit(std::uint32_t pid, rt::Duration timeout, rt::Duration poll) {
    const auto& clock = rt::real_clock();
    const auto start = clock.monotonic_now();
    for (;;) {
        if (!is_process_alive(pid)) {
            co_return true;
        }
        if (clock.monotonic_now() - start >= timeout) {
            co_return !is_process_alive(pid);
        }
        co_await rt::sleep_for(poll);
    }
}

rt::Awaitable<bool> signal_and_wait(std::uint32_t pid, int signal, rt::Duration timeout, rt::Duration poll) {
    if (platform::is_usable_pid(pid)) {
        ::kill(static_cast<pid_t>(pid), signal);
    }
    co_return co_await wait_for_pid_exit(pid, timeout, poll);
}

namespace {

// Whether the process listening on the data directory's socket is `pid`
// (the peer credentials of a connection to it).
bool socket_served_by(const fs::path& data_dir, std::uint32_t pid) {
    const UniqueFd fd = connect_to_socket(data_dir);
    if (!fd) {
        return false;
    }
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.pid > 0 &&
           static_cast<std::uint32_t>(peer.pid) == pid;
}

} // namespace

bool pid_is_daemon_of(const fs::path& data_dir, std::uint32_t pid) {
    if (!platform::is_usable_pid(pid)) {
        return false;
    }
    const UniqueFd lock(::open((data_dir / kLockFileName).c_str(), O_PATH | O_CLOEXEC));
    if (lock && platform::holds_flock(pid, lock.get())) {
        return true;
    }
    return socket_served_by(data_dir, pid);
}

rt::Awaitable<bool> terminate_daemon_process(const fs::path& data_dir, const LifecycleOptions& options) {
    // The pid in the file now, not one the caller saw earlier.
    const auto pid = read_pid_file(data_dir);
    if (!pid || !is_process_alive(*pid)) {
        co_return true;
    }
    if (!pid_is_daemon_of(data_dir, *pid)) {
        // A live process that is not this data directory's daemon (a pid
        // reused since, even by another tolvex) is never signalled.
        co_return !is_process_alive(*pid);
    }
    if (co_await signal_and_wait(*pid, SIGTERM, options.signal_wait, options.exit_poll)) {
        co_return true;
    }
    if (!pid_is_daemon_of(data_dir, *pid)) {
        co_return !is_process_alive(*pid);
    }
    co_return co_await signal_and_wait(*pid, SIGKILL, options.signal_wait, options.exit_poll);
}

rt::Awaitable<StopOutcome> stop_daemon_gracefully(const fs::path& data_dir, rt::Duration request_timeout,
                                                  const LifecycleOptions& options) {
    using K = StopOutcome::Kind;
    const auto pid = read_pid_file(data_dir);
    if (!pid || !is_process_alive(*pid)) {
        co_return StopOutcome{K::NotRunning, 0};
    }
    if (!pid_is_daemon_of(data_dir, *pid)) {
        // Its pid was reused by another process: nothing is sent, signalled
        // or removed.
        co_return StopOutcome{K::NotRunning, 0};
    }
    const bool answered = co_await DaemonClient::request_shutdown(socket_path_for(data_dir), false, request_timeout);
    // A daemon that answered tears down under its own bound: signals would
    // cut short the graces it gives its servers. One that did not answer
    // gets the short wait.
    const auto exit_wait =
        answered ? options.shutdown_exit_wait : std::min(options.shutdown_exit_wait, options.unanswered_exit_wait);
    // Once the process is gone, a daemon started since (by any client) may
    // already own the pid file and socket: they are removed only when none
    // holds the directory.
    if (co_await wait_for_pid_exit(*pid, exit_wait, options.exit_poll)) {
        cleanup_unless_owned(data_dir);
        co_return StopOutcome{K::Stopped, *pid};
    }
    if (co_await terminate_daemon_process(data_dir, options)) {
        cleanup_unless_owned(data_dir);
        co_return StopOutcome{K::Escalated, *pid};
    }
    co_return StopOutcome{K::StillRunning, *pid};
}

rt::Awaitable<bool> reap_groups_left_behind(const fs::path& data_dir, const fs::path& ledger) {
    std::error_code ec;
    if (!fs::exists(ledger, ec)) {
        co_return false;
    }
    std::vector<process_ledger::ProcessLedger::SignalledGroup> signalled;
    {
        // Held while the ledger is read, its groups told to end and the file
        // removed: a daemon started meanwhile waits, and never finds its own
        // ledger reaped under it. Not held for the wait that follows, which
        // lasts as long as a server ignores SIGTERM: longer than a new
        // daemon waits for the lock.
        auto lock = acquire_singleton_lock_after_exit(data_dir, std::chrono::seconds(3));
        if (!lock || !*lock) {
            co_return false;
        }
        signalled = co_await process_ledger::ProcessLedger::signal_orphans(ledger);
        fs::remove(ledger, ec);
    }
    const bool reaped = !signalled.empty();
    auto [log_tx, log_rx] = rt::channel<logs::LogEntry>(4);
    co_await process_ledger::ProcessLedger::finish_reaping(std::move(signalled), std::move(log_tx),
                                                           rt::real_clock());
    co_return reaped;
}

rt::Awaitable<bool> terminate_daemon_process(const fs::path& data_dir) {
    const LifecycleOptions options;
    co_return co_await terminate_daemon_process(data_dir, options);
}

rt::Awaitable<StopOutcome> stop_daemon_gracefully(const fs::path& data_dir, rt::Duration request_timeout) {
    const LifecycleOptions options;
    co_return co_await stop_daemon_gracefully(data_dir, request_timeout, options);
}

} // namespace tolvex::daemon
