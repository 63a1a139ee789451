#include "core/process/port_probe.hpp"

#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/process/child.hpp"

#include <fmt/format.h>

#include <netinet/in.h>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

namespace tolvex::process {

namespace {

// Output beyond this is read and dropped: an answer to one query is a few
// lines, and a runaway program must not grow the daemon without bound.
constexpr std::size_t kMaxOutputBytes = 1024 * 1024;

// Runs `program` with `args` and this process's environment and collects
// its standard output, within `limit`.
Result<std::string, IoError> run_program(const std::string& program, std::vector<std::string> args,
                                         std::chrono::milliseconds limit) {
    ChildCommand command;
    command.program = program;
    command.args = std::move(args);
    command.env = inherited_environment();
    auto run = TRY(run_to_completion_blocking(std::move(command), RunLimits{kMaxOutputBytes, limit}));
    return into_lossy_utf8(std::move(run.stdout_text));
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
    // "+c 0": the whole command name, not its first nine characters.
    if (protocol == PortProtocol::Tcp) {
        args = {fmt::format("-iTCP:{}", port), "-sTCP:LISTEN", "-P", "-n", "+c", "0"};
    } else {
        args = {fmt::format("-iUDP:{}", port), "-P", "-n", "+c", "0"};
    }
    return run_program(options.program, std::move(args), options.time_limit);
}

Result<std::string, IoError> run_lsof_for_exec_path(std::uint32_t pid, const LsofOptions& options) {
    return run_program(options.program, {fmt::format("-p{}", pid), "-a", "-d", "txt", "-F", "fn"},
                       options.time_limit);
}

std::optional<units::PortHolder> parse_listener_row(std::string_view output) {
    const auto lines = split_lines(output);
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
        auto cols = split_white_space(lines[i]);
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
    const auto pid = parse_u32((*chosen)[1]);
    if (!pid) {
        return std::nullopt;
    }
    return units::PortHolder{*pid, std::string((*chosen)[0]), std::string((*chosen)[2]),
                      units::PortHolderSourceHint::Unknown};
}

std::optional<std::string> parse_exec_path(std::string_view output) {
    bool in_text = false;
    for (const auto line : split_lines(output)) {
        if (line == "ftxt") {
            in_text = true;
        } else if (in_text && line.starts_with('n')) {
            return std::string(line.substr(1));
        }
    }
    return std::nullopt;
}

units::PortHolderSourceHint classify_source_hint(std::string_view command,
                                          const std::optional<std::string>& path) {
    if (path) {
        const std::string p = lossy_utf8(*path);
        if (p.starts_with("/opt/homebrew/") || p.starts_with("/usr/local/Cellar/")) {
            return units::PortHolderSourceHint::Homebrew;
        }
        if (p.find("/Docker.app/") != std::string::npos ||
            p.find("/com.docker.") != std::string::npos) {
            return units::PortHolderSourceHint::DockerDesktop;
        }
    }
    if (ascii_iequals(command, "com.docker.backend") || command.starts_with("com.docker.")) {
        return units::PortHolderSourceHint::DockerDesktop;
    }
    return units::PortHolderSourceHint::Unknown;
}

std::optional<units::PortHolder> probe_port_blocking(std::uint16_t port, PortProtocol protocol,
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
    // The kernel keeps only 15 characters of a command name; the program's
    // own file name is the whole one.
    if (path) {
        const std::string program = std::filesystem::path(*path).filename().string();
        if (program.size() > holder->command.size() && program.starts_with(holder->command)) {
            holder->command = program;
        }
    }
    return holder;
}

rt::Awaitable<std::optional<units::PortHolder>> probe_port_proto(rt::BlockingPool& pool,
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

rt::Awaitable<std::optional<units::PortHolder>> probe_port(rt::BlockingPool& pool, std::uint16_t port) {
    return probe_port_proto(pool, port, PortProtocol::Tcp);
}

namespace {

bool can_bind_any(int type, std::uint16_t port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    if (ok && type == SOCK_STREAM) {
        ok = ::listen(fd, 1) == 0;
    }
    ::close(fd);
    return ok;
}

// Whether a TCP listener could not take `addr`: the bind or the listen
// fails with EADDRINUSE.
bool refused_as_in_use(int family, const sockaddr* addr, socklen_t len) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (family == AF_INET6) {
        (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    bool taken = ::bind(fd, addr, len) != 0 && errno == EADDRINUSE;
    // Bound beside sockets that only set SO_REUSEADDR too: a listener there
    // still refuses the listen.
    if (!taken && ::listen(fd, 1) != 0) {
        taken = errno == EADDRINUSE;
    }
    ::close(fd);
    return taken;
}

} // namespace

bool is_loopback_tcp_port_taken(std::uint16_t port) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (refused_as_in_use(AF_INET, reinterpret_cast<const sockaddr*>(&v4), sizeof v4)) {
        return true;
    }
    // A browser or a client takes localhost for ::1 first: a listener there
    // would answer localhost:<port> in place of the proxy's 127.0.0.1.
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    v6.sin6_addr = in6addr_loopback;
    return refused_as_in_use(AF_INET6, reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
}

rt::Awaitable<std::optional<TakenPort>> probe_taken_port(rt::BlockingPool& pool, std::uint16_t port) {
    auto taken = co_await rt::run_blocking(pool, [port]() -> std::optional<TakenPort> {
        if (!is_loopback_tcp_port_taken(port)) {
            return std::nullopt;
        }
        return TakenPort{probe_port_blocking(port, PortProtocol::Tcp)};
    });
    co_return taken;
}

bool is_dns_port_free(std::uint16_t port) { return can_bind_any(SOCK_DGRAM, port) && can_bind_any(SOCK_STREAM, port); }

} // namespace tolvex::process
