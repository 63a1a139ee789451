#include "core/units/port_probe.hpp"

#include "core/base/fd.hpp"
#include "core/base/utf8.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <vector>

extern char** environ;

namespace tolvex::units {

namespace {

// Output beyond this is read and dropped: an answer to one query is a few
// lines, and a runaway program must not grow the daemon without bound.
constexpr std::size_t kMaxOutputBytes = 1024 * 1024;

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Result<Pipe, IoError> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return Err(IoError::last_os_error());
    }
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A spawned child that has not been reaped yet. Until it is reaped its pid
// (and so its process group) cannot be reused, so a group kill is safe.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {
        // pidfd_open gives a descriptor that polls readable when the child
        // exits; it is close-on-exec by definition.
        const long fd = ::syscall(SYS_pidfd_open, pid, 0);
        if (fd >= 0) {
            pidfd_ = UniqueFd(static_cast<int>(fd));
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (!reaped_) {
            kill_group();
            reap();
        }
    }

    int pidfd() const { return pidfd_.get(); }

    // Whether the child has exited, observed without reaping it.
    bool has_exited() {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            return errno == ECHILD;
        }
        return info.si_pid == pid_;
    }

    void kill_group() {
        ::kill(-pid_, SIGKILL);
        // In case it never became a group leader.
        ::kill(pid_, SIGKILL);
    }

    void reap() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }

private:
    pid_t pid_;
    UniqueFd pidfd_;
    bool reaped_ = false;
};

class SpawnAttr {
public:
    SpawnAttr() {
        ::posix_spawnattr_init(&attr_);
        sigset_t mask;
        sigemptyset(&mask);
        ::posix_spawnattr_setsigmask(&attr_, &mask);
        sigset_t defaults;
        sigfillset(&defaults);
        sigdelset(&defaults, SIGKILL);
        sigdelset(&defaults, SIGSTOP);
        ::posix_spawnattr_setsigdefault(&attr_, &defaults);
        ::posix_spawnattr_setpgroup(&attr_, 0);
        ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                               POSIX_SPAWN_SETPGROUP);
    }
    ~SpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    const posix_spawnattr_t* get() const { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

class FileActions {
public:
    FileActions() { ::posix_spawn_file_actions_init(&fa_); }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&fa_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    void dup2(int from, int to) { ::posix_spawn_file_actions_adddup2(&fa_, from, to); }
    void close_from(int first) { ::posix_spawn_file_actions_addclosefrom_np(&fa_, first); }
    const posix_spawn_file_actions_t* get() const { return &fa_; }

private:
    posix_spawn_file_actions_t fa_;
};

// Runs `program` with `args`, collects its standard output until it has
// exited and both output pipes are closed, or kills it when `limit` passes.
Result<std::string, IoError> run_program(const std::string& program,
                                         const std::vector<std::string>& args,
                                         std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;

    auto out = make_pipe();
    if (!out) {
        return Err(std::move(out).error());
    }
    auto err = make_pipe();
    if (!err) {
        return Err(std::move(err).error());
    }
    UniqueFd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!devnull.valid()) {
        return Err(IoError::last_os_error());
    }

    // The child gets exactly these three: descriptors inherited without
    // close-on-exec (from whoever started us) are closed as well.
    FileActions actions;
    actions.dup2(devnull.get(), STDIN_FILENO);
    actions.dup2(out->write.get(), STDOUT_FILENO);
    actions.dup2(err->write.get(), STDERR_FILENO);
    actions.close_from(STDERR_FILENO + 1);
    SpawnAttr attr;

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc =
        ::posix_spawnp(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), environ);
    if (rc != 0) {
        return Err(IoError::from_errno(rc));
    }
    Child child(pid);
    out->write.reset();
    err->write.reset();
    devnull.reset();

    std::string output;
    std::array<char, 8192> buf{};
    bool out_open = true;
    bool err_open = true;
    bool exited = false;

    const auto drain = [&](UniqueFd& fd, bool keep) -> bool {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0) {
            return errno == EINTR || errno == EAGAIN;
        }
        if (n == 0) {
            return false;
        }
        if (keep && output.size() < kMaxOutputBytes) {
            output.append(buf.data(),
                          std::min(static_cast<std::size_t>(n), kMaxOutputBytes - output.size()));
        }
        return true;
    };

    while (out_open || err_open || !exited) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            child.kill_group();
            child.reap();
            return Err(IoError::timed_out(
                fmt::format("{} did not finish within {} ms", program, limit.count())));
        }
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                    std::chrono::milliseconds(1);
        // Without a pidfd the exit is checked every few milliseconds.
        if (child.pidfd() < 0 && !exited) {
            wait = std::min(wait, std::chrono::milliseconds(10));
        }

        std::array<pollfd, 3> fds{};
        nfds_t n = 0;
        int out_i = -1;
        int err_i = -1;
        int pid_i = -1;
        if (out_open) {
            out_i = static_cast<int>(n);
            fds[n++] = pollfd{out->read.get(), POLLIN, 0};
        }
        if (err_open) {
            err_i = static_cast<int>(n);
            fds[n++] = pollfd{err->read.get(), POLLIN, 0};
        }
        if (!exited && child.pidfd() >= 0) {
            pid_i = static_cast<int>(n);
            fds[n++] = pollfd{child.pidfd(), POLLIN, 0};
        }
        const int ready = ::poll(fds.data(), n, static_cast<int>(wait.count()));
        if (ready < 0 && errno != EINTR) {
            const IoError e = IoError::last_os_error();
            child.kill_group();
            child.reap();
            return Err(e);
        }
        if (ready > 0) {
            if (out_i >= 0 && fds[static_cast<std::size_t>(out_i)].revents != 0) {
                out_open = drain(out->read, true);
            }
            if (err_i >= 0 && fds[static_cast<std::size_t>(err_i)].revents != 0) {
                err_open = drain(err->read, false);
            }
        }
        if (!exited && (pid_i < 0 || (ready > 0 && fds[static_cast<std::size_t>(pid_i)].revents != 0))) {
            exited = child.has_exited();
        }
    }
    child.reap();
    return into_lossy_utf8(std::move(output));
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// One code point of valid UTF-8 text at `i`; its length in `len`.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        len = 1;
        return b;
    }
    const std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    if (i + n > s.size()) {
        len = 1;
        return 0xFFFD;
    }
    char32_t c = b & (0xFF >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) {
        c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    len = n;
    return c;
}

// Splits at runs of white space; no empty columns.
std::vector<std::string_view> columns(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    std::size_t start = std::string_view::npos;
    while (i < line.size()) {
        std::size_t len = 1;
        const char32_t c = decode_at(line, i, len);
        if (is_white_space(c)) {
            if (start != std::string_view::npos) {
                out.push_back(line.substr(start, i - start));
                start = std::string_view::npos;
            }
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += len;
    }
    if (start != std::string_view::npos) {
        out.push_back(line.substr(start));
    }
    return out;
}

// Lines ending at "\n", a "\r" before it removed; a final "\n" starts no line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(start, end - start);
        if (nl != std::string_view::npos && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        out.push_back(line);
        if (nl == std::string_view::npos) {
            break;
        }
        start = nl + 1;
    }
    return out;
}

std::optional<std::uint32_t> parse_pid(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

} // namespace

Result<std::string, IoError> run_lsof_for_port(std::uint16_t port, PortProtocol protocol,
                                               const LsofOptions& options) {
    std::vector<std::string> args;
    if (protocol == PortProtocol::Tcp) {
        args = {fmt::format("-iTCP:{}", port), "-sTCP:LISTEN", "-P", "-n"};
    } else {
        args = {fmt::format("-iUDP:{}", port), "-P", "-n"};
    }
    return run_program(options.program, args, options.time_limit);
}

Result<std::string, IoError> run_lsof_for_exec_path(std::uint32_t pid, const LsofOptions& options) {
    return run_program(options.program, {fmt::format("-p{}", pid), "-a", "-d", "txt", "-F", "fn"},
                       options.time_limit);
}

std::optional<PortHolder> parse_listener_row(std::string_view output) {
    const auto lines = lines_of(output);
    if (lines.empty()) {
        return std::nullopt;
    }
    const std::string_view header = lines.front();
    if (header.find("COMMAND") == std::string_view::npos ||
        header.find("PID") == std::string_view::npos) {
        return std::nullopt;
    }
    std::vector<std::vector<std::string_view>> rows;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto cols = columns(lines[i]);
        if (!cols.empty()) {
            rows.push_back(std::move(cols));
        }
    }
    if (rows.empty()) {
        return std::nullopt;
    }
    // Prefer the IPv4 listener: with a dual-stack server the first row may be
    // an IPv6 socket of the same or of another process.
    const std::vector<std::string_view>* chosen = &rows.front();
    for (const auto& row : rows) {
        if (row.size() >= 5 && row[4] == "IPv4") {
            chosen = &row;
            break;
        }
    }
    if (chosen->size() < 3) {
        return std::nullopt;
    }
    const auto pid = parse_pid((*chosen)[1]);
    if (!pid) {
        return std::nullopt;
    }
    return PortHolder{*pid, std::string((*chosen)[0]), std::string((*chosen)[2]),
                      PortHolderSourceHint::Unknown};
}

std::optional<std::string> parse_exec_path(std::string_view output) {
    bool in_text = false;
    for (const auto line : lines_of(output)) {
        if (line == "ftxt") {
            in_text = true;
        } else if (in_text && line.starts_with('n')) {
            return std::string(line.substr(1));
        }
    }
    return std::nullopt;
}

PortHolderSourceHint classify_source_hint(std::string_view command,
                                          const std::optional<std::string>& path) {
    if (path) {
        const std::string p = lossy_utf8(*path);
        if (p.starts_with("/opt/homebrew/") || p.starts_with("/usr/local/Cellar/")) {
            return PortHolderSourceHint::Homebrew;
        }
        if (p.find("/Docker.app/") != std::string::npos ||
            p.find("/com.docker.") != std::string::npos) {
            return PortHolderSourceHint::DockerDesktop;
        }
    }
    if (ascii_iequals(command, "com.docker.backend") || command.starts_with("com.docker.")) {
        return PortHolderSourceHint::DockerDesktop;
    }
    return PortHolderSourceHint::Unknown;
}

std::optional<PortHolder> probe_port_blocking(std::uint16_t port, PortProtocol protocol,
                                              const LsofOptions& options) {
    auto table = run_lsof_for_port(port, protocol, options);
    if (!table) {
        return std::nullopt;
    }
    auto holder = parse_listener_row(*table);
    if (!holder) {
        return std::nullopt;
    }
    std::optional<std::string> path;
    if (auto exec = run_lsof_for_exec_path(holder->pid, options)) {
        path = parse_exec_path(*exec);
    }
    holder->source_hint = classify_source_hint(holder->command, path);
    return holder;
}

rt::Awaitable<std::optional<PortHolder>> probe_port_proto(rt::BlockingPool& pool,
                                                          std::uint16_t port,
                                                          PortProtocol protocol,
                                                          LsofOptions options) {
    // The job refers to the options in this frame (run_blocking keeps the
    // frame alive until the job has finished) and so holds only trivially
    // destructible captures: g++ 12 may destroy a temporary passed into a
    // co_await expression twice, which a capture that owns memory would not
    // survive.
    const LsofOptions* opts = &options;
    auto holder = co_await rt::run_blocking(
        pool, [port, protocol, opts] { return probe_port_blocking(port, protocol, *opts); });
    co_return holder;
}

rt::Awaitable<std::optional<PortHolder>> probe_port(rt::BlockingPool& pool, std::uint16_t port) {
    return probe_port_proto(pool, port, PortProtocol::Tcp);
}

} // namespace tolvex::units
