/*
 * Starts the test child program, feeds its standard input, collects its output and exit state, and
 * parses the `key=value` lines it prints. The TestChild constructor forks and returns once exec
 * has succeeded; after that the waiting methods all run pump, one poll loop over the pipes, the
 * input socket and a pidfd. What pump gathers stays in the object, so waits can follow one another
 * without losing output. The child stays unreaped until the destructor, which keeps its pid valid
 * for signals. The free functions at the end watch or reap processes known only by pid.
 */
#include "support/child_probe.hpp"

#include "support/test_paths.hpp"

#include "core/base/fd.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tolvex::test {
namespace {

// Owns one descriptor until it is released into the TestChild.
class Fd {
public:
    // -1 means that nothing is owned; reset and the destructor then do nothing.
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = -1;
    }

private:
    int fd_;
};

// Reads errno, so nothing that may change errno can come between the failed call and this one.
[[noreturn]] void throw_errno(const std::string& what) {
    throw std::runtime_error("test child: " + what + ": " + std::strerror(errno));
}

// The first element is the read end, the second the write end. Close-on-exec is set atomically, so
// a program started by another thread cannot inherit an end and hold back end of file.
std::pair<Fd, Fd> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw_errno("pipe2");
    }
    return std::pair<Fd, Fd>(Fd(fds[0]), Fd(fds[1]));
}

// In the forked child: report errno to the parent and give up. Only
// async-signal-safe calls from here on.
[[noreturn]] void child_fail(int status_fd) {
    // Saved first, because write may change errno. The parent learns the cause from the pipe, not
    // from the 127. _exit skips the exit handlers and stream flushing that the fork copied from
    // the test process.
    int err = errno;
    [[maybe_unused]] ssize_t n = ::write(status_fd, &err, sizeof err);
    _exit(127);
}

} // namespace

// Throws if the child cannot be started. The status pipe tells the two cases apart: a successful
// exec closes its close-on-exec write end, so the parent reads 0 bytes, while a failed step writes
// its errno there first.
TestChild::TestChild(const std::vector<std::string>& actions, ChildOptions options)
    : new_group_(options.new_group) {
    // Everything the forked child needs is built before the fork: between
    // fork and exec only async-signal-safe calls are allowed.
    std::vector<std::string> argv_store{kTestChildPath};
    argv_store.insert(argv_store.end(), actions.begin(), actions.end());
    // These pointers aim into the strings of argv_store, so the store must be complete before the
    // first data() call: growing it later could move the strings.
    std::vector<char*> argv;
    for (auto& arg : argv_store) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env_store;
    std::vector<char*> envp;
    char** child_env = environ;
    // Without options.env the child inherits the test's environment; a given but empty one yields
    // just the closing null, so the child gets no variables at all.
    if (options.env) {
        for (const auto& [name, value] : *options.env) {
            env_store.push_back(name + "=" + value);
        }
        for (auto& entry : env_store) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        child_env = envp.data();
    }
    const std::string cwd = options.cwd.string();

    auto [out_r, out_w] = make_pipe();
    auto [err_r, err_w] = make_pipe();
    auto [status_r, status_w] = make_pipe();
    Fd in_parent;
    Fd in_child;
    if (options.stdin_data) {
        // A socket rather than a pipe, because pump writes with send and MSG_NOSIGNAL, which work
        // on sockets only. The parent's end is non-blocking, so a child that does not read cannot
        // stall the test. Given but empty data leads to an immediate end of file.
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
            throw_errno("socketpair");
        }
        in_parent = Fd(sv[0]);
        in_child = Fd(sv[1]);
        ::shutdown(sv[1], SHUT_WR);
        ::fcntl(sv[0], F_SETFL, O_NONBLOCK);
        in_data_ = std::move(*options.stdin_data);
    } else {
        in_child = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (in_child.get() < 0) {
            throw_errno("open /dev/null");
        }
    }

    pid_t pid = ::fork();
    if (pid < 0) {
        throw_errno("fork");
    }
    if (pid == 0) {
        const int status = status_w.get();
        // The parent waits on the status pipe until exec, so the group already exists when the
        // constructor returns and killpg can reach it.
        if (options.new_group && ::setpgid(0, 0) != 0) {
            child_fail(status);
        }
        // The test process may block or ignore signals; exec keeps both.
        sigset_t empty;
        sigemptyset(&empty);
        ::sigprocmask(SIG_SETMASK, &empty, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) {
            ::sigaction(sig, &dfl, nullptr); // KILL, STOP and glibc's own refuse; harmless
        }
        // Lift the sources above 0..2 first, so no dup2 overwrites another source.
        const int sources[3] = {in_child.get(), out_w.get(), err_w.get()};
        // For example, if out_w were descriptor 0, copying stdin onto 0 would destroy it before
        // its turn. The copies start at 10, out of reach of 0..2.
        int lifted[3];
        for (int i = 0; i < 3; ++i) {
            lifted[i] = ::fcntl(sources[i], F_DUPFD_CLOEXEC, 10);
            if (lifted[i] < 0) {
                child_fail(status);
            }
        }
        for (int i = 0; i < 3; ++i) {
            // dup2 clears close-on-exec on the new descriptor, so 0..2 survive exec while the
            // lifted copies close.
            if (::dup2(lifted[i], i) < 0) {
                child_fail(status);
            }
        }
        // Whatever else the test process holds, even without close-on-exec,
        // stays out of the child. The status pipe closes at exec.
        if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0) {
            child_fail(status);
        }
        // The descriptors from 3 up are only marked to close at exec, so the status pipe can still
        // report a failure here or in execve.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
            child_fail(status);
        }
        ::execve(argv[0], argv.data(), child_env);
        child_fail(status);
    }

    pid_ = pid;
    // The parent's copies have to go: with status_w open the read below would never see end of
    // file, and with out_w or err_w open the output would never end.
    status_w.reset();
    out_w.reset();
    err_w.reset();
    in_child.reset();
    int child_errno = 0;
    ssize_t n;
    while ((n = ::read(status_r.get(), &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
    }
    if (n > 0) {
        // A constructor that throws gets no destructor call, so the child is reaped here.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        // waitpid may have changed errno; the child's own error belongs in the message.
        errno = child_errno;
        // g++ 12 at -O2 reports -Warray-bounds and -Wstringop-overflow inside
        // std::string's inlined moves for this message (a known false alarm
        // of its string inlining); the code is a plain concatenation.
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
        throw_errno(std::string("start ") + kTestChildPath);
#pragma GCC diagnostic pop
    }
    // A pidfd becomes readable when the process exits, so pump can poll for the exit together with
    // the pipes. The child is not reaped yet, so pid still names it.
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd_ < 0) {
        int err = errno;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        errno = err;
        throw_errno("pidfd_open");
    }
    // Ownership moves to the members only now; until here a throw lets the Fd guards close
    // everything.
    out_fd_ = out_r.release();
    err_fd_ = err_r.release();
    in_fd_ = in_parent.release();
    // Hand over what fits now, so a child that reads stdin before the test
    // waits on anything is not held up.
    if (in_fd_ >= 0) {
        // done is true at once, so pump makes one sending pass and returns before it polls.
        pump([] { return true; }, std::chrono::steady_clock::now());
    }
}

// A group is killed even when the leader has exited, because processes it started may live on.
// Without a group, a child known to have exited is only reaped.
TestChild::~TestChild() {
    if (pid_ > 0 && !reaped_) {
        // The leader is not reaped yet, so its group id cannot have been reused.
        if (new_group_) {
            ::killpg(pid_, SIGKILL);
        } else if (!exit_) {
            ::kill(pid_, SIGKILL);
        }
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    for (int fd : {pidfd_, out_fd_, err_fd_, in_fd_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

// WNOWAIT reads the exit state but leaves the zombie, so pid and group id cannot be reused while
// this object may still signal them. With WNOHANG a running child gives success and si_pid 0,
// hence the zeroed info and the pid comparison.
void TestChild::check_exit() {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != pid_) {
        return;
    }
    ChildExit exit;
    if (info.si_code == CLD_EXITED) {
        exit.code = info.si_status;
    } else {
        exit.signal = info.si_status;
    }
    exit_ = exit;
}

// Moves data until done() holds or the deadline passes, and returns whether done() held. The
// condition is tested before each poll, so data gathered by an earlier call can satisfy it without
// waiting.
template <class Done>
bool TestChild::pump(Done done, std::chrono::steady_clock::time_point deadline) {
    auto send_stdin = [this] {
        while (in_sent_ < in_data_.size()) {
            // If the child is gone, MSG_NOSIGNAL turns the SIGPIPE that would end the test process
            // into an error. EAGAIN means a full buffer: the loop returns here once poll reports
            // room.
            ssize_t n = ::send(in_fd_, in_data_.data() + in_sent_, in_data_.size() - in_sent_, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && errno == EAGAIN) {
                return;
            }
            if (n <= 0) {
                break;
            }
            in_sent_ += static_cast<size_t>(n);
        }
        // All sent, or the child is gone: closing gives it end of file.
        ::close(in_fd_);
        in_fd_ = -1;
    };
    // Reads once per readiness report, since the pipes are blocking and a second read could hang.
    // The descriptor is taken by reference so that closing it also sets the member to -1.
    auto read_into = [](int& fd, std::string& buffer) {
        char chunk[65536];
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            buffer.append(chunk, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            ::close(fd);
            fd = -1;
        }
    };
    for (;;) {
        if (in_fd_ >= 0) {
            send_stdin();
        }
        if (done()) {
            return true;
        }
        pollfd fds[4];
        nfds_t count = 0;
        for (int fd : {out_fd_, err_fd_, in_fd_}) {
            if (fd >= 0) {
                fds[count++] = pollfd{fd, static_cast<short>(fd == in_fd_ ? POLLOUT : POLLIN), 0};
            }
        }
        // After the exit the pidfd stays readable, so polling it further would make every poll
        // return at once.
        if (!exit_) {
            fds[count++] = pollfd{pidfd_, POLLIN, 0};
        }
        // Rounding up turns 0.3 ms left into 1 ms; rounding down would give 0 and end the wait
        // early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (count == 0 || left.count() <= 0) {
            return done();
        }
        if (::poll(fds, count, static_cast<int>(left.count())) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno("poll");
        }
        for (nfds_t i = 0; i < count; ++i) {
            // Tests for any event, because a closed pipe may report POLLHUP without POLLIN; the
            // read then returns 0 and closes the descriptor.
            if (fds[i].revents == 0) {
                continue;
            }
            if (fds[i].fd == out_fd_) {
                read_into(out_fd_, out_);
            } else if (fds[i].fd == err_fd_) {
                read_into(err_fd_, err_);
            } else if (fds[i].fd == pidfd_) {
                check_exit();
            }
            // in_fd_ is served at the top of the loop.
        }
    }
}

// Returns the value of the next complete line for key, or nothing on timeout or end of output.
// Lines passed over are consumed: after `a=1` and `b=2`, waiting for b and then for a does not
// find the a line. They remain in out_ for finish.
std::optional<std::string> TestChild::wait_for(std::string_view key, std::chrono::milliseconds timeout) {
    std::optional<std::string> value;
    auto scan = [&] {
        for (size_t end; (end = out_.find('\n', out_cursor_)) != std::string::npos;) {
            std::string_view line(out_.data() + out_cursor_, end - out_cursor_);
            out_cursor_ = end + 1;
            // The `=` must follow directly, so key `pid` matches `pid=7` but not `pidfd=7`.
            if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
                value = std::string(line.substr(key.size() + 1));
                return true;
            }
        }
        return false;
    };
    pump([&] { return scan() || out_fd_ < 0; }, std::chrono::steady_clock::now() + timeout);
    return value;
}

std::optional<ChildExit> TestChild::wait_exit(std::chrono::milliseconds timeout) {
    pump([&] { return exit_.has_value(); }, std::chrono::steady_clock::now() + timeout);
    return exit_;
}

// Waits for the exit and for the end of both outputs. A process that inherited the child's stdout
// keeps that pipe open, so this can time out although the child itself has exited. After the kill,
// pump gets a few more seconds to collect the remaining output and the exit state.
ChildRun TestChild::finish(std::chrono::milliseconds timeout) {
    auto complete = [&] { return exit_.has_value() && out_fd_ < 0 && err_fd_ < 0; };
    ChildRun run;
    if (!pump(complete, std::chrono::steady_clock::now() + timeout)) {
        run.timed_out = true;
        if (new_group_) {
            ::killpg(pid_, SIGKILL);
        } else {
            ::kill(pid_, SIGKILL);
        }
        pump(complete, std::chrono::steady_clock::now() + 5s);
    }
    run.out = out_;
    run.err = err_;
    run.exit = exit_.value_or(ChildExit{});
    return run;
}

bool TestChild::kill(int sig) const { return ::kill(pid_, sig) == 0; }

bool TestChild::kill_group(int sig) const {
    // Without a group of its own the child shares the test's: refuse rather
    // than signal the test runner.
    return new_group_ && ::killpg(pid_, sig) == 0;
}

ChildRun run_test_child(const std::vector<std::string>& actions, ChildOptions options,
                        std::chrono::milliseconds timeout) {
    TestChild child(actions, std::move(options));
    return child.finish(timeout);
}

// Keeps order and duplicates, drops lines without `=`, and splits at the first one: `a=b=c`
// becomes a and `b=c`.
Reports::Reports(std::string_view output) {
    while (!output.empty()) {
        size_t end = output.find('\n');
        std::string_view line = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
        size_t eq = line.find('=');
        if (eq != std::string_view::npos) {
            lines_.emplace_back(line.substr(0, eq), line.substr(eq + 1));
        }
    }
}

// The first line wins when a key repeats; all returns every value.
std::optional<std::string> Reports::get(std::string_view key) const {
    for (const auto& [k, v] : lines_) {
        if (k == key) {
            return v;
        }
    }
    return std::nullopt;
}

std::vector<std::string> Reports::all(std::string_view key) const {
    std::vector<std::string> values;
    for (const auto& [k, v] : lines_) {
        if (k == key) {
            values.push_back(v);
        }
    }
    return values;
}

// The prefix is cut from the returned names: with prefix `env.`, `env.A=1` gives A and 1.
std::vector<std::pair<std::string, std::string>> Reports::with_prefix(std::string_view prefix) const {
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& [k, v] : lines_) {
        if (k.size() >= prefix.size() && std::string_view(k).substr(0, prefix.size()) == prefix) {
            found.emplace_back(k.substr(prefix.size()), v);
        }
    }
    return found;
}

// An empty item between commas is kept, but a trailing comma adds none: `a,,b` gives three items,
// `a,` one, and empty text none.
std::vector<std::string> split_list(std::string_view value) {
    std::vector<std::string> items;
    while (!value.empty()) {
        size_t comma = value.find(',');
        items.emplace_back(value.substr(0, comma));
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    }
    return items;
}

bool process_alive(pid_t pid) {
    // A process reaped between the open and the read fails the read (ESRCH):
    // gone, like one whose file never opened.
    auto read = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
    if (!read) {
        return false;
    }
    const std::string& text = *read;
    // The state follows the command name, which is in parentheses and may
    // itself contain ')'.
    size_t close = text.rfind(')');
    // In `12 (a) b) S 1` the last `)` ends the name, and the state S stands two characters further
    // on.
    if (close == std::string::npos || close + 2 >= text.size()) {
        return false;
    }
    char state = text[close + 2];
    // A zombie counts as dead: it has exited and only waits to be reaped.
    return state != 'Z' && state != 'X';
}

// Polls /proc instead of using waitpid, so it also works for processes that are not children of
// the test. The state is checked at least once, even with a zero timeout.
bool wait_until_dead(pid_t pid, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (process_alive(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Returns right after the fork and does not report a failed exec, which shows only as exit code
// 127. setsid makes the child leader of a new session and group, so its pid is also its group id.
// The caller has to reap it.
pid_t spawn_session(const std::vector<std::string>& argv) {
    // Built before the fork: the child of a threaded test may only make
    // async-signal-safe calls.
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw_errno("fork");
    }
    if (pid == 0) {
        ::setsid();
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

// Reaps the child and returns the signal that ended it, or 0 for a normal exit whatever its code.
// Nothing comes back on timeout or when there is no such child to wait for.
std::optional<int> wait_end(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        }
        if (r < 0 && errno != EINTR) {
            return std::nullopt; // already reaped
        }
        std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
}

Reaped::~Reaped() {
    ::kill(pid, SIGKILL);
    // wait_end only waits, so SIGKILL, which cannot be caught or ignored, has to come first. Its
    // time limit keeps the destructor from hanging.
    wait_end(pid);
}

} // namespace tolvex::test
