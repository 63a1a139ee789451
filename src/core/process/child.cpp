#include "core/process/child.hpp"

#include "core/runtime/clock.hpp"
#include "core/runtime/select.hpp"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_close_range
#define SYS_close_range 436
#endif

extern char** environ;

namespace tolvex::process {

namespace asio = boost::asio;

namespace {

ChildStatus status_from_siginfo(const siginfo_t& info) {
    ChildStatus status;
    if (info.si_code == CLD_EXITED) {
        status.code = info.si_status;
    } else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
        status.signal = info.si_status;
    }
    return status;
}

// waitid on the pid; `reap` decides whether the zombie is consumed.
// none while the child runs.
Result<std::optional<ChildStatus>, IoError> wait_child(pid_t pid, bool reap) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    int flags = WEXITED | WNOHANG | (reap ? 0 : WNOWAIT);
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) == 0) {
            break;
        }
        if (errno != EINTR) {
            return Err(IoError::last_os_error());
        }
    }
    if (info.si_pid == 0) {
        return std::optional<ChildStatus>();
    }
    return std::optional<ChildStatus>(status_from_siginfo(info));
}

// ---- the child side: async-signal-safe only ----

// What a child that gave up before its exec reports: the errno and the
// step that failed, so that the parent can say which one it was.
enum class FailedStep : int { Setup = 0, WorkingDirectory = 1 };
struct ChildReport {
    int err = 0;
    FailedStep step = FailedStep::Setup;
};

[[noreturn]] void child_fail(int report_fd, int err, FailedStep step = FailedStep::Setup) {
    // A short write to a pipe is atomic; nothing else can be done if it
    // fails.
    const ChildReport report{err, step};
    ssize_t ignored = ::write(report_fd, &report, sizeof report);
    (void)ignored;
    ::_exit(127);
}

void close_from(int first, int last_inclusive, long max_fd);

// Closes every descriptor from `first` up but the two kept (-1: none).
void close_all_from_but(int first, int keep_a, int keep_b, long max_fd) {
    const int low = std::min(keep_a, keep_b);
    const int high = std::max(keep_a, keep_b);
    int next = first;
    for (const int keep : {low, high}) {
        if (keep >= next) {
            close_from(next, keep - 1, max_fd);
            next = keep + 1;
        }
    }
    close_from(next, INT_MAX, max_fd);
}

void close_from(int first, int last_inclusive, long max_fd) {
    if (first > last_inclusive) {
        return;
    }
    if (::syscall(SYS_close_range, static_cast<unsigned>(first),
                  static_cast<unsigned>(last_inclusive), 0U) == 0) {
        return;
    }
    // Kernels without close_range: close one by one up to the limit.
    long last = std::min<long>(last_inclusive, max_fd);
    for (long fd = first; fd <= last; ++fd) {
        ::close(static_cast<int>(fd));
    }
}

struct Prepared {
    std::vector<std::string> candidates;
    std::vector<std::string> arg_storage;
    std::vector<std::string> env_storage;
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::string cwd;
    // (source, target) including the three standard streams.
    std::vector<std::pair<int, int>> mappings;
    // Temporary slot per mapping, filled in the child.
    std::vector<int> high;
    std::vector<char> is_target; // indexed by fd, up to base
    int base = 3;
    long max_fd = 1024;
    bool new_group = true;
    bool new_session = false;
    // The child's end of the hold socket (spawn_held), or -1: the child says
    // it is set up on it, then waits there for the word to run its program.
    int hold = -1;
};

// fork() with every signal blocked, so that no handler of this process runs
// in the child before run_child has reset the dispositions; the parent's
// mask is back when this returns there. errno is the fork's.
pid_t fork_with_signals_blocked() {
    sigset_t all;
    sigset_t previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid != 0) {
        const int fork_errno = errno;
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        errno = fork_errno;
    }
    return pid;
}

// Called in a child of fork_with_signals_blocked.
[[noreturn]] void run_child(Prepared& p, int report_fd_initial) {
    int report_fd = report_fd_initial;

    // Default dispositions, then an empty mask: the program must not inherit
    // the daemon's ignored SIGPIPE or its blocked signals.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) {
            ::sigaction(sig, &dfl, nullptr);
        }
    }
    sigset_t empty;
    ::sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);

    if (p.new_session) {
        if (::setsid() < 0) {
            child_fail(report_fd, errno);
        }
    } else if (p.new_group && ::setpgid(0, 0) < 0) {
        child_fail(report_fd, errno);
    }

    // Move the report pipe and every source above the highest child number,
    // so that no dup2 below can overwrite a descriptor still needed.
    int moved = ::fcntl(report_fd, F_DUPFD_CLOEXEC, p.base);
    if (moved < 0) {
        child_fail(report_fd, errno);
    }
    report_fd = moved;
    int hold_fd = -1;
    if (p.hold >= 0) {
        hold_fd = ::fcntl(p.hold, F_DUPFD_CLOEXEC, p.base);
        if (hold_fd < 0) {
            child_fail(report_fd, errno);
        }
    }
    for (std::size_t i = 0; i < p.mappings.size(); ++i) {
        int fd = ::fcntl(p.mappings[i].first, F_DUPFD_CLOEXEC, p.base);
        if (fd < 0) {
            child_fail(report_fd, errno);
        }
        p.high[i] = fd;
    }
    // dup2 onto the child number; the copy it makes is not close-on-exec.
    for (std::size_t i = 0; i < p.mappings.size(); ++i) {
        if (::dup2(p.high[i], p.mappings[i].second) < 0) {
            child_fail(report_fd, errno);
        }
    }
    // Nothing else of the daemon's survives: below `base` every descriptor
    // that is no target, above it everything but the report pipe and the
    // hold (the spawner's end of it included, so that its death is seen).
    for (int fd = 0; fd < p.base; ++fd) {
        if (!p.is_target[static_cast<std::size_t>(fd)]) {
            ::close(fd);
        }
    }
    close_all_from_but(p.base, report_fd, hold_fd, p.max_fd);

    if (!p.cwd.empty() && ::chdir(p.cwd.c_str()) < 0) {
        child_fail(report_fd, errno, FailedStep::WorkingDirectory);
    }

    if (hold_fd >= 0) {
        // Set up: say so, then wait for the word. An end of file instead (the
        // spawner let go, or died) ends the child before the program runs.
        const char held = 'h';
        if (::send(hold_fd, &held, 1, MSG_NOSIGNAL) != 1) {
            ::_exit(127);
        }
        char go = 0;
        ssize_t n = 0;
        do {
            n = ::read(hold_fd, &go, 1);
        } while (n < 0 && errno == EINTR);
        if (n != 1) {
            ::_exit(127);
        }
        ::close(hold_fd);
    }

    int err = ENOENT;
    bool refused = false;
    for (const auto& candidate : p.candidates) {
        ::execve(candidate.c_str(), p.argv.data(), p.envp.data());
        err = errno;
        if (err == EACCES) {
            refused = true;
            continue;
        }
        if (err == ENOENT || err == ENOTDIR || err == ESTALE || err == ENODEV || err == ETIMEDOUT) {
            continue;
        }
        break;
    }
    if (refused && (err == ENOENT || err == ENOTDIR || err == ESTALE || err == ENODEV ||
                    err == ETIMEDOUT || err == EACCES)) {
        err = EACCES;
    }
    child_fail(report_fd, err);
}

Result<UniqueFd, IoError> open_dev_null() {
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return Err(IoError::last_os_error());
    }
    return UniqueFd(fd);
}

Result<std::pair<UniqueFd, UniqueFd>, IoError> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) < 0) {
        return Err(IoError::last_os_error());
    }
    return std::pair<UniqueFd, UniqueFd>(UniqueFd(fds[0]), UniqueFd(fds[1]));
}

} // namespace

// ---- ChildHandle ----

ChildHandle::~ChildHandle() { try_reap(); }

Result<std::optional<ChildStatus>, IoError> ChildHandle::peek_exit() {
    std::lock_guard lock(mutex_);
    if (reaped_) {
        return status_;
    }
    return wait_child(pid_, false);
}

bool ChildHandle::kill_group(int sig) {
    std::lock_guard lock(mutex_);
    return !reaped_ && pid_ > 1 && ::killpg(pid_, sig) == 0;
}

bool ChildHandle::kill(int sig) {
    std::lock_guard lock(mutex_);
    return !reaped_ && pid_ > 1 && ::kill(pid_, sig) == 0;
}

bool ChildHandle::try_reap() {
    std::lock_guard lock(mutex_);
    if (reaped_) {
        return true;
    }
    auto r = wait_child(pid_, true);
    if (!r) {
        // ECHILD: someone else reaped it; it is gone either way.
        if (r.error().raw_os_error() == ECHILD) {
            reaped_ = true;
        }
        return reaped_;
    }
    if (!r->has_value()) {
        return false;
    }
    status_ = **r;
    reaped_ = true;
    return true;
}

bool ChildHandle::reaped() const {
    std::lock_guard lock(mutex_);
    return reaped_;
}

// ---- spawning ----

std::vector<std::string> exec_candidates(const std::string& program,
                                         const std::optional<std::string>& path_value) {
    std::vector<std::string> out;
    if (program.empty()) {
        return out;
    }
    if (program.find('/') != std::string::npos) {
        out.push_back(program);
        return out;
    }
    std::string_view path = path_value ? std::string_view(*path_value) : std::string_view("/bin:/usr/bin");
    std::size_t pos = 0;
    for (;;) {
        std::size_t end = path.find(':', pos);
        std::string_view dir = path.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (dir.empty()) {
            out.push_back(program); // the working directory
        } else {
            std::string candidate(dir);
            if (candidate.back() != '/') {
                candidate += '/';
            }
            candidate += program;
            out.push_back(std::move(candidate));
        }
        if (end == std::string_view::npos) {
            break;
        }
        pos = end + 1;
    }
    return out;
}

namespace {

// Fills `p` for `command`: candidates, argument and environment vectors,
// working directory, and the descriptor mappings: stdin from `in`, `out`
// and `err` onto 1 and 2, then the command's own mappings, one of which onto
// a standard number takes that stream's place.
Result<void, IoError> prepare(const ChildCommand& command, int in, int out, int err, Prepared& p) {
    std::optional<std::string> path_value;
    if (auto it = command.env.find("PATH"); it != command.env.end()) {
        path_value = it->second;
    }
    p.candidates = exec_candidates(command.program, path_value);
    // A bare name found in the working directory must still be executed as
    // a path, or execve would look nowhere else.
    for (auto& c : p.candidates) {
        if (c.find('/') == std::string::npos) {
            c = "./" + c;
        }
    }
    if (p.candidates.empty()) {
        return Err(IoError::from_errno(ENOENT));
    }

    p.arg_storage.reserve(command.args.size() + 1);
    p.arg_storage.push_back(command.program);
    for (const auto& a : command.args) {
        p.arg_storage.push_back(a);
    }
    for (auto& a : p.arg_storage) {
        p.argv.push_back(a.data());
    }
    p.argv.push_back(nullptr);
    for (const auto& [k, v] : command.env) {
        p.env_storage.push_back(k + "=" + v);
    }
    for (auto& e : p.env_storage) {
        p.envp.push_back(e.data());
    }
    p.envp.push_back(nullptr);
    if (!command.cwd.empty() && command.cwd != ".") {
        p.cwd = command.cwd.string();
    }
    p.new_group = command.new_process_group;
    p.new_session = command.new_session;

    const std::array<int, 3> standard{in, out, err};
    for (int target = 0; target < 3; ++target) {
        const bool mapped = std::any_of(command.fd_map.begin(), command.fd_map.end(),
                                        [target](const auto& m) { return m.second == target; });
        if (!mapped) {
            p.mappings.emplace_back(standard[static_cast<std::size_t>(target)], target);
        }
    }
    for (const auto& m : command.fd_map) {
        if (m.first < 0 || m.second < 0) {
            return Err(IoError::from_errno(EBADF));
        }
        p.mappings.push_back(m);
    }
    int max_target = 2;
    for (const auto& m : p.mappings) {
        max_target = std::max(max_target, m.second);
    }
    p.base = max_target + 1;
    p.is_target.assign(static_cast<std::size_t>(p.base), 0);
    for (const auto& m : p.mappings) {
        p.is_target[static_cast<std::size_t>(m.second)] = 1;
    }
    p.high.assign(p.mappings.size(), -1);
    long open_max = ::sysconf(_SC_OPEN_MAX);
    p.max_fd = open_max > 0 ? open_max : 65536;
    return {};
}

// What a child wrote to its report pipe before it gave up; none when the
// pipe reached end of file without it (the exec succeeded).
std::optional<ChildReport> read_child_report(int fd) {
    ChildReport report;
    std::size_t got = 0;
    while (got < sizeof report) {
        ssize_t n = ::read(fd, reinterpret_cast<char*>(&report) + got, sizeof report - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    if (got == 0) {
        return std::nullopt;
    }
    return report;
}

// The error of a child that gave up: a working directory it could not enter
// is named, since the program itself is not at fault.
IoError child_error(const ChildReport& report, const std::string& cwd) {
    if (report.step == FailedStep::WorkingDirectory) {
        return IoError::os_with_message(report.err, "cannot enter the working directory " + cwd + ": " +
                                                        IoError::from_errno(report.err).display());
    }
    return IoError::from_errno(report.err);
}

// Waits for `pid` to end and reaps it.
void reap_blocking(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

namespace {

// Reaps `child`, which has exited or is about to.
void reap_now(ChildHandle& child) {
    pollfd exited{child.pidfd(), POLLIN, 0};
    while (!child.try_reap()) {
        ::poll(&exited, 1, -1);
    }
}

} // namespace

HeldChild::~HeldChild() {
    if (!child_.handle) {
        return;
    }
    hold_.reset();
    if (child_.handle.use_count() == 1) {
        reap_now(*child_.handle);
    }
}

Result<SpawnedChild, IoError> HeldChild::release() && {
    const char go = 'g';
    // A child killed while held is not written to (the send fails).
    while (::send(hold_.get(), &go, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    hold_.reset();
    const auto child_report = read_child_report(report_.get());
    report_.reset();
    SpawnedChild out = std::move(child_);
    if (child_report) {
        reap_now(*out.handle);
        return Err(IoError::from_errno(child_report->err));
    }
    return out;
}

Result<SpawnedChild, IoError> spawn_child(const ChildCommand& command) {
    auto held = TRY(spawn_held(command));
    return std::move(held).release();
}

Result<HeldChild, IoError> spawn_held(const ChildCommand& command) {
    auto dev_null = TRY(open_dev_null());
    UniqueFd out_r, out_w, err_r, err_w;
    if (command.stdout_mode == ChildOutput::Pipe) {
        auto pipe = TRY(make_pipe());
        out_r = std::move(pipe.first);
        out_w = std::move(pipe.second);
    }
    if (command.stderr_mode == ChildOutput::Pipe) {
        auto pipe = TRY(make_pipe());
        err_r = std::move(pipe.first);
        err_w = std::move(pipe.second);
    }
    Prepared p;
    TRY(prepare(command, dev_null.get(), out_w ? out_w.get() : dev_null.get(),
                err_w ? err_w.get() : dev_null.get(), p));
    auto report = TRY(make_pipe());
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) < 0) {
        return Err(IoError::last_os_error());
    }
    UniqueFd hold(ends[0]);
    UniqueFd child_hold(ends[1]);
    p.hold = child_hold.get();

    pid_t pid = fork_with_signals_blocked();
    if (pid < 0) {
        return Err(IoError::last_os_error());
    }
    if (pid == 0) {
        run_child(p, report.second.get());
    }

    // Parent.
    report.second.reset();
    child_hold.reset();
    out_w.reset();
    err_w.reset();
    dev_null.reset();

    // The pidfd first: nothing reaps our children behind our back, so the
    // pid is still this child's.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
    int pidfd_errno = pidfd < 0 ? errno : 0;

    char held = 0;
    ssize_t n = 0;
    do {
        n = ::read(hold.get(), &held, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1 || pidfd < 0) {
        // Failed in its set-up, or held but not to be watched: closing the
        // hold ends it before its program runs.
        hold.reset();
        const auto child_report = read_child_report(report.first.get());
        if (pidfd >= 0) {
            ::close(pidfd);
        }
        reap_blocking(pid);
        if (child_report) {
            return Err(child_error(*child_report, p.cwd));
        }
        if (pidfd < 0) {
            return Err(IoError::from_errno(pidfd_errno));
        }
        return Err(IoError::other("the child ended before it was set up"));
    }

    SpawnedChild child;
    child.handle = std::make_shared<ChildHandle>(pid, UniqueFd(pidfd));
    child.stdout_pipe = std::move(out_r);
    child.stderr_pipe = std::move(err_r);
    return HeldChild(std::move(child), std::move(hold), std::move(report.first));
}

Result<void, IoError> spawn_detached(const ChildCommand& command) {
    auto dev_null = TRY(open_dev_null());
    Prepared p;
    TRY(prepare(command, dev_null.get(), dev_null.get(), dev_null.get(), p));
    p.new_group = false;
    auto report = TRY(make_pipe());

    const pid_t intermediate = fork_with_signals_blocked();
    if (intermediate == 0) {
        // Signals stay blocked (the mask is inherited) until run_child has
        // reset the dispositions in the grandchild.
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            run_child(p, report.second.get());
        }
        if (grandchild < 0) {
            child_fail(report.second.get(), errno);
        }
        ::_exit(0);
    }
    const int fork_errno = errno;
    report.second.reset();
    dev_null.reset();
    if (intermediate < 0) {
        return Err(IoError::from_errno(fork_errno));
    }
    reap_blocking(intermediate);
    // End of file once the intermediate has exited and the grandchild has
    // exec'd (the report pipe is close-on-exec) or given up.
    if (const auto child_report = read_child_report(report.first.get())) {
        return Err(child_error(*child_report, p.cwd));
    }
    return {};
}

rt::Awaitable<void> wait_for_exit(std::shared_ptr<ChildHandle> child) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        int fd = ::fcntl(child->pidfd(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            break;
        }
        asio::posix::stream_descriptor pidfd(ex, fd);
        // Looked at once the descriptor is registered: an exit before this
        // point is seen here, a later one wakes the wait below.
        auto r = child->peek_exit();
        if (!r || r->has_value()) {
            co_return;
        }
        // A wake-up is only a hint: the reactor can hand over an event that
        // was meant for a descriptor that had the same number just before
        // (the closed end of this child's output pipe, for one). So the exit
        // is checked again, with a fresh registration.
        co_await pidfd.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    }
    // Out of descriptors: poll instead.
    asio::steady_timer timer(ex);
    for (;;) {
        auto r = child->peek_exit();
        if (!r || r->has_value()) {
            co_return;
        }
        timer.expires_after(std::chrono::milliseconds(50));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

void reap_eventually(std::shared_ptr<ChildHandle> child, const rt::Executor& ex) {
    if (!child || child->try_reap()) {
        return;
    }
    // The handle is dropped: the reaper finishes on its own.
    rt::spawn(ex, [](std::shared_ptr<ChildHandle> c) -> rt::Awaitable<void> {
        co_await wait_for_exit(c);
        c->try_reap();
    }(std::move(child)));
}

namespace {

// Until dismissed: on the way out (an abort), SIGKILL to the child's group
// and a background reap, so that an abandoned run leaves no zombie.
class AbandonGuard {
public:
    AbandonGuard(std::shared_ptr<ChildHandle> child, rt::Executor ex) : child_(std::move(child)), ex_(std::move(ex)) {}
    AbandonGuard(const AbandonGuard&) = delete;
    AbandonGuard& operator=(const AbandonGuard&) = delete;
    ~AbandonGuard() {
        if (child_) {
            child_->kill_group(SIGKILL);
            child_->kill(SIGKILL); // in case it runs in no group of its own
            reap_eventually(std::move(child_), ex_);
        }
    }
    void dismiss() { child_.reset(); }

private:
    std::shared_ptr<ChildHandle> child_;
    rt::Executor ex_;
};

} // namespace

namespace {

// Reads `pipe` to its end in 8 KiB chunks, keeping the first `cap` bytes in
// `out` and raising `truncated` when more came; the rest is read and dropped
// so that the writer never blocks on a full pipe. A read error ends it
// quietly; an abort ends it at once.
rt::Awaitable<void> read_capped(UniqueFd pipe, std::size_t cap, std::string* out, bool* truncated) {
    auto ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor reader(ex, pipe.release());
    char buf[8192];
    for (;;) {
        boost::system::error_code ec;
        std::size_t n = co_await reader.async_read_some(asio::buffer(buf),
                                                        asio::redirect_error(asio::use_awaitable, ec));
        const std::size_t room = cap - std::min(cap, out->size());
        out->append(buf, std::min(n, room));
        if (n > room) {
            *truncated = true;
        }
        if (ec == asio::error::operation_aborted) {
            throw boost::system::system_error(ec);
        }
        if (ec) {
            co_return;
        }
    }
}

// Stops a task when the scope that owns it unwinds (the losing branch of a
// time limit), so no reader outlives the run.
struct AbortOnExit {
    rt::JoinHandle<void>* task;
    ~AbortOnExit() {
        if (task->valid()) {
            task->abort();
        }
    }
};

// What the standard-error reader keeps; shared with its task, which an
// abort may leave running for a moment after the run has returned.
struct StreamText {
    std::string text;
    bool truncated = false;
};

rt::Awaitable<void> read_into(UniqueFd pipe, std::size_t cap, std::shared_ptr<StreamText> out) {
    co_await read_capped(std::move(pipe), cap, &out->text, &out->truncated);
}

// Reads the collected streams to their ends at once, then waits for the
// child's exit. An abort ends it at once.
rt::Awaitable<void> collect_output(std::shared_ptr<ChildHandle> child, UniqueFd out_pipe, UniqueFd err_pipe,
                                   const RunLimits& limits, CompletedRun* run) {
    rt::JoinHandle<void> err_task;
    AbortOnExit stop_err{&err_task};
    auto err = std::make_shared<StreamText>();
    if (err_pipe) {
        auto ex = co_await asio::this_coro::executor;
        err_task = rt::spawn(ex, read_into(std::move(err_pipe), limits.max_stderr_bytes, err));
    }
    co_await read_capped(std::move(out_pipe), limits.max_output_bytes, &run->stdout_text, &run->stdout_truncated);
    if (err_task.valid()) {
        (void)co_await err_task.join();
        run->stderr_text = std::move(err->text);
        run->stderr_truncated = err->truncated;
    }
    co_await wait_for_exit(std::move(child));
}

} // namespace

rt::Awaitable<Result<CompletedRun, IoError>> run_to_completion(ChildCommand command, RunLimits limits) {
    command.stdout_mode = ChildOutput::Pipe;
    command.stderr_mode = limits.collect_stderr ? ChildOutput::Pipe : ChildOutput::Null;
    auto spawned = spawn_child(command);
    if (!spawned) {
        co_return Err(std::move(spawned).error());
    }
    auto ex = co_await asio::this_coro::executor;
    auto child = spawned->handle;
    AbandonGuard guard(child, ex);
    CompletedRun run;
    auto collect = collect_output(child, std::move(spawned->stdout_pipe), std::move(spawned->stderr_pipe), limits,
                                  &run);
    if (limits.time_limit) {
        static const rt::RealClock clock;
        auto deadline = clock.sleep_for(*limits.time_limit);
        auto first = co_await rt::select(std::move(collect), std::move(deadline));
        if (first.index() == 1) {
            // The whole group: a grandchild may hold the output open too.
            child->kill_group(SIGKILL);
            child->kill(SIGKILL);
            auto reap_wait = clock.sleep_for(std::chrono::seconds(2));
            auto exited = co_await rt::select(wait_for_exit(child), std::move(reap_wait));
            if (exited.index() == 0) {
                child->try_reap();
                guard.dismiss();
            }
            // Otherwise the guard leaves it to be reaped in the background.
            co_return Err(IoError::timed_out(fmt::format("{} did not finish within {} ms", command.program,
                                                         limits.time_limit->count())));
        }
    } else {
        co_await std::move(collect);
    }
    guard.dismiss();
    auto status = child->peek_exit();
    child->try_reap();
    if (!status) {
        co_return Err(std::move(status).error());
    }
    run.status = status->value_or(ChildStatus{});
    co_return run;
}

Result<CompletedRun, IoError> run_to_completion_blocking(ChildCommand command, RunLimits limits) {
    asio::io_context io(1);
    std::optional<Result<CompletedRun, IoError>> result;
    auto task = [](ChildCommand c, RunLimits l,
                   std::optional<Result<CompletedRun, IoError>>* out) -> rt::Awaitable<void> {
        *out = co_await run_to_completion(std::move(c), l);
    };
    // The handle is dropped: the run is the context's only task, and a throw
    // in it is reported by the runtime and leaves no result.
    (void)rt::spawn(io.get_executor(), task(std::move(command), limits, &result));
    io.run();
    if (!result) {
        return Err(IoError::other("the run ended without a result"));
    }
    return std::move(*result);
}

std::map<std::string, std::string> inherited_environment() {
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string_view::npos && eq > 0) {
            env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
        }
    }
    return env;
}

rt::Awaitable<std::optional<std::string>> ps_column(std::uint32_t pid, std::string column) {
    ChildCommand ps;
    ps.program = "ps";
    ps.args = {"-o", column + "=", "-p", std::to_string(pid)};
    // A fixed system PATH rather than the caller's, which a user may have
    // pointed anywhere.
    ps.env = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};
    auto run = co_await run_to_completion(std::move(ps));
    if (!run || run->status.code != 0) {
        co_return std::nullopt;
    }
    co_return std::move(run->stdout_text);
}

} // namespace tolvex::process
