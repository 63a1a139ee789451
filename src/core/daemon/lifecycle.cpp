#include "core/daemon/lifecycle.hpp"

#include "core/base/stderr_sink.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/persistence/bounded_read.hpp"
#include "core/daemon/client.hpp"
#include "core/persistence/atomic.hpp"
#include "core/platform/proc_info.hpp"
#include "core/process/child.hpp"
#include "core/runtime/clock.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace tolvex::daemon {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPidFileReadCap = 4096;

rt::Awaitable<void> pause_for(rt::Duration d) {
    static const rt::RealClock clock;
    co_await clock.sleep_for(d);
}

const rt::Clock& real_clock() {
    static const rt::RealClock clock;
    return clock;
}

// Whether /proc says the process has terminated and waits to be reaped.
bool is_zombie(std::uint32_t pid) {
    auto stat = bounded_read::read_prefix_capped("/proc/" + std::to_string(pid) + "/stat", 512);
    if (!stat) {
        return false;
    }
    // The state is the first field after the command name, which is in
    // parentheses and may itself hold blanks and parentheses.
    const auto close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size()) {
        return false;
    }
    return (*stat)[close + 2] == 'Z';
}

void close_fd(int fd) {
    if (fd >= 0) {
        ::close(fd);
    }
}

// Starts `program` with `args` in a session of its own, detached from the
// caller: fork, setsid, fork again, exec in the grandchild; the intermediate
// exits at once and is reaped here, so the daemon is adopted by init and
// never becomes our zombie, and no signal to our process group or terminal
// reaches it. Standard input is /dev/null, output and error go to `out_fd`
// and `err_fd`; every other descriptor is closed at exec. The child gets the
// caller's environment and working directory, default signal dispositions
// and an empty signal mask. Fails with the error of the fork or the exec.
Result<void, IoError> spawn_detached(const fs::path& program, const std::vector<std::string>& args, int out_fd,
                                     int err_fd) {
    // Everything the children need is prepared here: between fork and exec
    // only async-signal-safe calls are made.
    std::vector<std::string> storage;
    storage.reserve(args.size() + 1);
    storage.push_back(program.native());
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : storage) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);

    const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull < 0) {
        return Err(IoError::last_os_error());
    }
    // Above the standard numbers, so that the dup2 calls below always make
    // a fresh, inheritable copy.
    const int out = ::fcntl(out_fd, F_DUPFD_CLOEXEC, 3);
    const int err = ::fcntl(err_fd, F_DUPFD_CLOEXEC, 3);
    int report[2] = {-1, -1};
    if (out < 0 || err < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
        auto e = IoError::last_os_error();
        close_fd(devnull);
        close_fd(out);
        close_fd(err);
        return Err(std::move(e));
    }

    // Signals stay blocked across the fork so that no handler of this
    // process runs in a child before its dispositions are reset.
    sigset_t all;
    sigset_t previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t intermediate = ::fork();
    if (intermediate == 0) {
        ::setsid();
        const pid_t daemon = ::fork();
        if (daemon != 0) {
            if (daemon < 0) {
                const int e = errno;
                [[maybe_unused]] auto n = ::write(report[1], &e, sizeof e);
            }
            ::_exit(daemon < 0 ? 1 : 0);
        }
        ::dup2(devnull, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigemptyset(&dfl.sa_mask);
        for (int sig = 1; sig < NSIG; ++sig) {
            ::sigaction(sig, &dfl, nullptr);
        }
        // Whatever some library opened without close-on-exec stays out of
        // the daemon (older kernels without close_range rely on O_CLOEXEC).
        ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(argv[0], argv.data(), environ);
        const int e = errno;
        [[maybe_unused]] auto n = ::write(report[1], &e, sizeof e);
        ::_exit(127);
    }
    const int fork_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    close_fd(report[1]);
    close_fd(devnull);
    close_fd(out);
    close_fd(err);
    if (intermediate < 0) {
        close_fd(report[0]);
        return Err(IoError::from_errno(fork_errno));
    }
    int status = 0;
    while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
    }
    // The pipe reaches end of file when the exec succeeded (close-on-exec)
    // or a child died; an errno in it says why the start failed.
    int child_errno = 0;
    ssize_t got = 0;
    do {
        got = ::read(report[0], &child_errno, sizeof child_errno);
    } while (got < 0 && errno == EINTR);
    close_fd(report[0]);
    if (got == static_cast<ssize_t>(sizeof child_errno)) {
        return Err(IoError::from_errno(child_errno));
    }
    return {};
}

// Opens `path` for appending, creating it when needed.
int open_append(const fs::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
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
    }
    return {};
}

DaemonLock::DaemonLock(DaemonLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DaemonLock& DaemonLock::operator=(DaemonLock&& other) noexcept {
    if (this != &other) {
        close_fd(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

DaemonLock::~DaemonLock() {
    // Closing the only descriptor of the open file releases its flock.
    close_fd(fd_);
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
    if (::kill(static_cast<pid_t>(pid), 0) != 0) {
        return false;
    }
    return !is_zombie(pid);
}

std::optional<std::uint32_t> read_pid_file(const fs::path& data_dir) {
    auto text = bounded_read::read_prefix_capped(data_dir / kPidFileName, kPidFileReadCap);
    if (!text) {
        return std::nullopt;
    }
    std::string_view digits = trim(*text);
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
    }
    if (digits.empty()) {
        return std::nullopt;
    }
    std::uint32_t pid = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    if (!platform::is_usable_pid(pid)) {
        return std::nullopt;
    }
    return pid;
}

Result<void, IoError> write_pid_file(const fs::path& data_dir) {
    return persistence::atomic_write_to_target(data_dir / kPidFileName, std::to_string(::getpid()));
}

bool is_socket_connectable(const fs::path& data_dir) {
    const auto path = socket_path_for(data_dir);
    const std::string& native = path.native();
    sockaddr_un addr{};
    if (native.empty() || native.size() >= sizeof addr.sun_path) {
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, native.data(), native.size());
    int rc = 0;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    ::close(fd);
    return rc == 0;
}

bool is_daemon_running(const fs::path& data_dir) {
    const auto pid = read_pid_file(data_dir);
    return pid && is_process_alive(*pid) && is_socket_connectable(data_dir);
}

Result<std::optional<DaemonLock>, IoError> acquire_singleton_lock(const fs::path& data_dir) {
    const auto path = data_dir / kLockFileName;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        return Err(IoError::last_os_error());
    }
    // flock, not fcntl locks: an fcntl lock would vanish when any descriptor
    // of the file is closed anywhere in this process.
    int rc = 0;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK) {
            return std::optional<DaemonLock>();
        }
        return Err(IoError::from_errno(e));
    }
    return std::optional<DaemonLock>(DaemonLock(fd));
}

void cleanup(const fs::path& data_dir) {
    std::error_code ec;
    fs::remove(data_dir / kPidFileName, ec);
    fs::remove(socket_path_for(data_dir), ec);
}

Result<void, LifecycleError> ensure_daemon_running(const fs::path& data_dir, const LifecycleOptions& options) {
    if (is_daemon_running(data_dir)) {
        return {};
    }
    const auto program = options.program ? options.program(data_dir) : default_daemon_program(data_dir);
    if (!program) {
        return Err(LifecycleError::not_running());
    }
    if (lossy_path(*program).find(kAppBundleMarker) != std::string::npos) {
        // The desktop application's own agent owns the daemon there.
        return Err(LifecycleError::not_running());
    }
    if (auto made = persistence::ensure_secure_dir(data_dir); !made) {
        eprint_line("[tolvex-daemon] failed to create data dir " + lossy_path(data_dir) + ": " +
                    made.error().display());
        return Err(LifecycleError::not_running());
    }

    {
        const auto pid = read_pid_file(data_dir);
        if (pid && !is_process_alive(*pid)) {
            eprint_line("[tolvex-daemon] Cleaning up stale PID file (pid " + std::to_string(*pid) + ")");
            cleanup(data_dir);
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
    const int out = open_append(log);
    const int err = open_append(log);
    if (out < 0 || err < 0) {
        close_fd(out);
        close_fd(err);
        return Err(LifecycleError::not_running());
    }
    auto spawned = spawn_detached(*program, {"daemon", "run", "--data-dir", data_dir.native()}, out, err);
    close_fd(out);
    close_fd(err);
    if (!spawned) {
        return Err(LifecycleError::not_running());
    }

    const auto socket = socket_path_for(data_dir);
    for (unsigned i = 0; i < options.socket_checks; ++i) {
        std::this_thread::sleep_for(options.socket_check_pause);
        std::error_code ec;
        if (fs::exists(fs::symlink_status(socket, ec))) {
            return {};
        }
    }
    return Err(LifecycleError::not_running());
}

rt::Awaitable<bool> wait_for_pid_exit(std::uint32_t pid, rt::Duration timeout, rt::Duration poll) {
    const auto& clock = real_clock();
    const auto start = clock.monotonic_now();
    for (;;) {
        if (!is_process_alive(pid)) {
            co_return true;
        }
        if (clock.monotonic_now() - start >= timeout) {
            co_return !is_process_alive(pid);
        }
        co_await pause_for(poll);
    }
}

rt::Awaitable<bool> signal_and_wait(std::uint32_t pid, int signal, rt::Duration timeout, rt::Duration poll) {
    if (platform::is_usable_pid(pid)) {
        ::kill(static_cast<pid_t>(pid), signal);
    }
    co_return co_await wait_for_pid_exit(pid, timeout, poll);
}

rt::Awaitable<bool> pid_is_tolvex_daemon(std::uint32_t pid) {
    if (!platform::is_usable_pid(pid)) {
        co_return false;
    }
    auto output = co_await process::ps_column(pid, "comm");
    if (!output) {
        co_return false;
    }
    const std::string text = into_lossy_utf8(std::move(*output));
    std::string_view name = trim(text);
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos) {
        name = trim(name.substr(slash + 1));
    }
    co_return name == "tolvex";
}

rt::Awaitable<bool> terminate_daemon_process(const fs::path& data_dir, const LifecycleOptions& options) {
    // The pid in the file now, not one the caller saw earlier.
    const auto pid = read_pid_file(data_dir);
    if (!pid || !is_process_alive(*pid)) {
        co_return true;
    }
    if (!is_socket_connectable(data_dir) && !co_await pid_is_tolvex_daemon(*pid)) {
        // A live process that is not this program is never signalled.
        co_return !is_process_alive(*pid);
    }
    if (co_await signal_and_wait(*pid, SIGTERM, options.signal_wait, options.exit_poll)) {
        co_return true;
    }
    if (!co_await pid_is_tolvex_daemon(*pid)) {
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
    if (!is_socket_connectable(data_dir) && !co_await pid_is_tolvex_daemon(*pid)) {
        // Its pid was reused by another program: nothing is sent, signalled
        // or removed.
        co_return StopOutcome{K::NotRunning, 0};
    }
    co_await DaemonClient::request_shutdown(socket_path_for(data_dir), false, request_timeout);
    if (co_await wait_for_pid_exit(*pid, options.shutdown_exit_wait, options.exit_poll)) {
        cleanup(data_dir);
        co_return StopOutcome{K::Stopped, *pid};
    }
    if (co_await terminate_daemon_process(data_dir, options)) {
        cleanup(data_dir);
        co_return StopOutcome{K::Escalated, *pid};
    }
    co_return StopOutcome{K::StillRunning, *pid};
}

} // namespace tolvex::daemon
