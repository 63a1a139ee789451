/*
 * Traces a listening TCP port to a process and turns the answer into a failure record with a
 * matching way out. The search goes from the port to socket inodes and owner uids in the kernel's
 * tables, then to the process under /proc whose descriptors show one of those inodes, with the
 * owner uid as the weaker clue when descriptors are hidden. The process is then classified from
 * its arguments and control group alone, so that step needs no live process. The wording at the
 * end depends on the resulting kind and on which optional fields are filled. No state is kept
 * between calls.
 */
#include "core/proxy/port_holder.hpp"

#include "core/base/utf8.hpp"
#include "core/platform/accounts.hpp"
#include "core/units/selector.hpp"

#include <fmt/format.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

namespace tolvex::proxy {

namespace fs = std::filesystem;
using units::FailureKind;
using units::Remediation;
using units::UnitFailure;

namespace {

// The distribution's Caddy: its service unit and its package's configuration.
constexpr std::string_view kSystemCaddyService = "caddy.service";
constexpr std::string_view kSystemCaddyfile = "/etc/caddy/Caddyfile";
// The state of a listening socket in the kernel's TCP table.
constexpr std::string_view kListenState = "0A";

// A file that is missing, unreadable or gone because its process ended gives an empty string,
// which the callers treat as no data. The stream is copied to its end instead of being sized
// first, since /proc files report a size of zero.
std::string read_small(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The NUL ends an argument, so "a\0b\0" gives two entries and no empty third one. An empty
// argument in the middle is kept, and so is a last one without its NUL.
std::vector<std::string> split_nul(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\0', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        out.emplace_back(text, start, end - start);
        start = end + 1;
    }
    return out;
}

// The whole text must be the number: empty text, trailing characters as in "80x" and values too
// large for T all give none. Base 16 takes bare digits without "0x".
template <typename T>
std::optional<T> parse_number(std::string_view text, int base = 10) {
    T value{};
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// The effective uid from /proc/<pid>/status (the directory's owner is root
// for a process that gained capabilities from its program file).
std::optional<std::uint32_t> effective_uid(const fs::path& proc_pid) {
    std::istringstream lines(read_small(proc_pid / "status"));
    std::string line;
    while (std::getline(lines, line)) {
        // The line lists the real uid first and the effective one second: "Uid: 1000 0 0 0" gives
        // 0.
        if (line.starts_with("Uid:")) {
            std::istringstream fields(line.substr(4));
            std::uint32_t real = 0;
            std::uint32_t effective = 0;
            if (fields >> real >> effective) {
                return effective;
            }
        }
    }
    return std::nullopt;
}

// Whether the process has a descriptor on one of `inodes`; none when its
// descriptors cannot be read (another user's process).
std::optional<bool> holds_socket(const fs::path& proc_pid, const std::vector<TcpListener>& listeners) {
    // None is kept apart from false: false rules the process out, while none leaves it open as a
    // candidate by its uid.
    DIR* dir = ::opendir((proc_pid / "fd").c_str());
    if (dir == nullptr) {
        return std::nullopt;
    }
    bool found = false;
    while (const dirent* d = ::readdir(dir)) {
        char target[64] = {};
        const fs::path link = proc_pid / "fd" / d->d_name;
        // readlink writes no terminating NUL, so the length comes from its result. Entries that
        // are not links ("." and "..") and descriptors closed since the listing fail here and are
        // skipped. A longer target is cut off, which does no harm because socket links are short.
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) {
            continue;
        }
        const std::string_view text(target, static_cast<std::size_t>(n));
        if (!text.starts_with("socket:[") || !text.ends_with("]")) {
            continue;
        }
        // Drops the 8 characters of "socket:[" and the closing bracket: "socket:[12345]" has 14
        // characters, and 14 - 9 leaves the 5 digits.
        const auto inode = parse_number<std::uint64_t>(text.substr(8, text.size() - 9));
        if (inode && std::any_of(listeners.begin(), listeners.end(),
                                 [&](const TcpListener& l) { return l.inode == *inode; })) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// Works by exclusion, so a kind added to the enum counts as a Caddy until it is named here.
bool is_caddy(const PortHolderProcess& p) {
    return p.kind != PortHolderProcess::Kind::Program && p.kind != PortHolderProcess::Kind::Unseen;
}

PortHolderProcess describe_process(std::uint32_t pid, const fs::path& own_data_dir) {
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    auto argv = split_nul(read_small(proc / "cmdline"));
    // Kernel threads and zombies have an empty command line; their short name from comm stands in,
    // without its line break. If that cannot be read either, the program's name is empty.
    if (argv.empty()) {
        std::string comm = read_small(proc / "comm");
        while (!comm.empty() && comm.back() == '\n') {
            comm.pop_back();
        }
        argv.push_back(std::move(comm));
    }
    PortHolderProcess out = classify_port_holder(argv, read_small(proc / "cgroup"), own_data_dir);
    out.pid = pid;
    // When the process ends before its status is read, the user stays empty and the rest of the
    // description is still returned.
    if (auto uid = effective_uid(proc)) {
        out.user = platform::account_name(*uid);
    }
    return out;
}

} // namespace

std::vector<TcpListener> parse_tcp_listeners(std::string_view table, std::uint16_t port) {
    std::vector<TcpListener> out;
    std::istringstream lines{std::string(table)};
    std::string line;
    while (std::getline(lines, line)) {
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
        std::istringstream fields(line);
        std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        // The table's heading line also has enough words to pass this read; it is dropped below
        // because its state column is not the listening state. Columns after the inode are
        // ignored.
        if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
            continue;
        }
        const auto colon = local.rfind(':');
        if (state != kListenState || colon == std::string::npos) {
            continue;
        }
        // Address and port are hexadecimal with a colon between them: "00000000:01BB" is port 443.
        // A port that does not parse is an empty optional, which never equals the wanted port.
        const auto local_port = parse_number<std::uint16_t>(std::string_view(local).substr(colon + 1), 16);
        const auto owner = parse_number<std::uint32_t>(uid);
        const auto number = parse_number<std::uint64_t>(inode);
        if (local_port == port && owner && number) {
            out.push_back(TcpListener{*owner, *number});
        }
    }
    return out;
}

PortHolderProcess classify_port_holder(const std::vector<std::string>& argv, std::string_view cgroup,
                                       const fs::path& own_data_dir) {
    // The service is looked up before the program's name is checked, so that other programs carry
    // it too; proxy_port_taken uses it to offer a systemctl command for them.
    PortHolderProcess out;
    out.kind = PortHolderProcess::Kind::Program;
    out.command = argv.empty() ? std::string() : fs::path(argv.front()).filename().string();
    // The system service the process runs in ("0::/system.slice/caddy.service");
    // a user's own units are not the system's.
    std::istringstream groups{std::string(cgroup)};
    std::string line;
    constexpr std::string_view kSystemSlice = "/system.slice/";
    while (std::getline(groups, line)) {
        const auto at = line.find(kSystemSlice);
        if (at == std::string::npos) {
            continue;
        }
        std::string unit = line.substr(at + kSystemSlice.size());
        // Keeps the first path component below the slice: "caddy.service/sub" becomes
        // "caddy.service". A scope or a nested slice in that place does not end in ".service" and
        // leaves the service unset.
        unit = unit.substr(0, unit.find('/'));
        if (unit.ends_with(".service")) {
            out.service = std::move(unit);
            break;
        }
    }
    if (out.command != "caddy") {
        return out;
    }
    out.kind = PortHolderProcess::Kind::OtherCaddy;
    std::optional<fs::path> config;
    // The bound leaves out a flag in last place, which has no value, and holds for an empty vector
    // too. If the flag is repeated, the last value counts.
    for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
        if (argv[i] == "--config" || argv[i] == "-config") {
            config = fs::path(argv[i + 1]);
        }
    }
    // Either sign is enough, so a Caddy started by hand from the package's file is the system's as
    // well. This test comes first and wins over the data directory test.
    if (out.service == kSystemCaddyService || config == fs::path(kSystemCaddyfile)) {
        out.kind = PortHolderProcess::Kind::SystemCaddy;
    } else if (config && config->filename() == "bootstrap.json" && config->parent_path().filename() == "caddy") {
        // Two levels up from the configuration: "/home/b/.tolvex/caddy/bootstrap.json" gives
        // "/home/b/.tolvex".
        const fs::path data_dir = config->parent_path().parent_path();
        out.data_dir = data_dir;
        // Compares the paths as text after normalizing: "/a/./b" equals "/a/b", but symbolic links
        // are not followed and a trailing slash makes a difference.
        out.kind = data_dir.lexically_normal() == own_data_dir.lexically_normal() ? PortHolderProcess::Kind::OwnCaddy
                                                                                 : PortHolderProcess::Kind::OtherTolvex;
    }
    return out;
}

std::optional<PortHolderProcess> find_tcp_port_holder(std::uint16_t port, const fs::path& own_data_dir) {
    std::vector<TcpListener> listeners;
    // Both tables are needed, since a socket bound to the IPv6 wildcard address can take IPv4
    // connections too and is listed only in tcp6. A table that is absent adds nothing.
    for (const char* table : {"/proc/thread-self/net/tcp", "/proc/thread-self/net/tcp6"}) {
        auto found = parse_tcp_listeners(read_small(table), port);
        listeners.insert(listeners.end(), found.begin(), found.end());
    }
    if (listeners.empty()) {
        return std::nullopt;
    }
    // Processes whose descriptors are hidden from this one, but which run as
    // a listener's owner.
    std::vector<std::uint32_t> candidates;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return std::nullopt;
    }
    std::optional<std::uint32_t> holder;
    while (const dirent* d = ::readdir(proc)) {
        // Passes over the entries of /proc that are not processes, such as "self" and "net".
        const auto pid = parse_number<std::uint32_t>(d->d_name);
        if (!pid) {
            continue;
        }
        const fs::path dir = fs::path("/proc") / d->d_name;
        const auto holds = holds_socket(dir, listeners);
        // A socket can be shared by several processes, as after a fork; the first one in directory
        // order is reported. A match here is proof, so it ends the search and the candidates are
        // no longer looked at.
        if (holds == std::optional<bool>(true)) {
            holder = *pid;
            break;
        }
        if (!holds) {
            const auto uid = effective_uid(dir);
            if (uid && std::any_of(listeners.begin(), listeners.end(),
                                   [&](const TcpListener& l) { return l.uid == *uid; })) {
                candidates.push_back(*pid);
            }
        }
    }
    ::closedir(proc);
    if (holder) {
        return describe_process(*holder, own_data_dir);
    }
    // Among the owner's processes, a Caddy is the one that serves web ports;
    // a single process is the holder itself.
    std::vector<PortHolderProcess> seen;
    for (const std::uint32_t pid : candidates) {
        seen.push_back(describe_process(pid, own_data_dir));
    }
    // A guess by owner, used after no descriptor matched. With no candidate, or with several of
    // which none is a Caddy, naming one would be arbitrary, so the result is Unseen with the first
    // listener's owner and no PID.
    const auto caddy = std::find_if(seen.begin(), seen.end(), is_caddy);
    if (caddy != seen.end()) {
        return *caddy;
    }
    if (seen.size() == 1) {
        return seen.front();
    }
    PortHolderProcess unseen;
    unseen.kind = PortHolderProcess::Kind::Unseen;
    unseen.user = platform::account_name(listeners.front().uid);
    return unseen;
}

std::string describe_port_holder(const PortHolderProcess& holder) {
    using K = PortHolderProcess::Kind;
    const std::string pid = holder.pid ? fmt::format("PID {}", *holder.pid) : std::string("PID unknown");
    switch (holder.kind) {
    case K::SystemCaddy:
        return fmt::format("the system's Caddy service ({}, {})",
                           holder.service ? *holder.service : std::string(kSystemCaddyfile), pid);
    case K::OtherTolvex:
        return fmt::format("the Caddy of another Tolvex (data directory {}, user {}, {})",
                           lossy_path(holder.data_dir.value_or(fs::path())), holder.user, pid);
    case K::OwnCaddy:
        return fmt::format("a Caddy this Tolvex left running from an earlier start ({})", pid);
    case K::OtherCaddy:
        return fmt::format("another program's Caddy (user {}, {})", holder.user, pid);
    case K::Program:
        return fmt::format("{} ({}, user {})", holder.command, pid, holder.user);
    // Leaves the switch for the text below, which names the user alone because neither a program
    // nor a PID is known.
    case K::Unseen:
        break;
    }
    return fmt::format("a program of user {}", holder.user);
}

bool systemd_runs() { return ::access("/run/systemd/system", F_OK) == 0; }

UnitFailure proxy_port_taken(const std::string& role, std::uint16_t port,
                             const std::optional<PortHolderProcess>& holder, bool with_systemd) {
    using K = PortHolderProcess::Kind;
    std::optional<units::PortHolder> known;
    // The structured holder needs a PID, so an Unseen one is left out of the record and appears in
    // the message text only.
    if (holder && holder->pid) {
        known = units::PortHolder{*holder->pid, holder->command, holder->user, units::PortHolderSourceHint::Unknown};
    }
    UnitFailure failure(FailureKind(FailureKind::PortInUse{role, port, std::nullopt, known}));
    constexpr std::string_view kFixed = "Tolvex's proxy serves on ports 80 and 443, which cannot be changed.";
    if (!holder) {
        failure.user_message =
            fmt::format("{} port {} is already in use. Couldn't identify the holder process.", role, port);
        failure.remediations.emplace_back(Remediation::Instruction{
            "Find the program on the port",
            fmt::format("{} Stop the program that listens on port {}, then run `tolvex up` again.", kFixed, port),
            fmt::format("sudo ss -ltnp 'sport = :{}'", port), std::nullopt});
        return failure;
    }
    failure.user_message = fmt::format("{} port {} is in use by {}, not by this Tolvex's Caddy.", role, port,
                                       describe_port_holder(*holder));
    const std::string pid = holder->pid ? std::to_string(*holder->pid) : std::string("<pid>");
    switch (holder->kind) {
    case K::SystemCaddy:
        // Under systemd the service is disabled as well as stopped, or it would take the port
        // again at the next boot. Without systemd there is no unit to act on, so the process
        // itself is ended by PID.
        failure.remediations.emplace_back(Remediation::Instruction{
            "Stop the system's Caddy service",
            with_systemd
                ? fmt::format("The caddy package runs its own Caddy as a system service. {} Stop and disable that "
                              "service, then run `tolvex up` again (to undo: sudo systemctl enable --now caddy).",
                              kFixed)
                : fmt::format("The caddy package's own Caddy is running. {} Stop it, then run `tolvex up` again.",
                              kFixed),
            with_systemd ? std::string("sudo systemctl disable --now caddy") : "sudo kill " + pid, std::nullopt});
        break;
    case K::OtherTolvex: {
        // Both sides are account names made by the same function, so accounts without a name still
        // compare by one form.
        if (holder->user != platform::account_name(static_cast<std::uint32_t>(::geteuid()))) {
            // Another member's: its data directory is not this user's to
            // act on, so the way out is to wait, or to do without the ports.
            failure.remediations.push_back(units::wait_for_member(holder->user));
            break;
        }
        // The directory becomes part of a command meant for pasting into a shell, where a space in
        // it would otherwise split the argument.
        const std::string dir = units::quote_for_shell(lossy_path(holder->data_dir.value_or(fs::path())));
        failure.remediations.emplace_back(Remediation::Instruction{
            "Stop the other Tolvex's proxy",
            "One Tolvex at a time can serve ports 80 and 443. Stop your other one, then run `tolvex up` again here.",
            "tolvex --data-dir " + dir + " down", std::nullopt});
        break;
    }
    case K::OwnCaddy:
        failure.remediations.emplace_back(Remediation::Instruction{
            "Stop the leftover Caddy",
            "A Caddy of this data directory from an earlier start still holds the port. Stop it, then run `tolvex "
            "up` again.",
            "kill " + pid, std::nullopt});
        break;
    case K::OtherCaddy:
    case K::Program:
    case K::Unseen:
        // A known service is stopped by its unit: nginx in "nginx.service" gives "sudo systemctl
        // stop nginx.service". Without one the command just lists the port's listener, which also
        // suits Unseen, where there is no program name to put in the text.
        failure.remediations.emplace_back(Remediation::Instruction{
            "Stop the program on the port",
            fmt::format("{} Stop {}, then run `tolvex up` again.", kFixed,
                        holder->kind == K::Unseen ? "that program" : holder->command),
            holder->service ? std::optional<std::string>("sudo systemctl stop " + *holder->service)
                            : std::optional<std::string>(fmt::format("sudo ss -ltnp 'sport = :{}'", port)),
            std::nullopt});
        break;
    }
    return failure;
}

} // namespace tolvex::proxy
