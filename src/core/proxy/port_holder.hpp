#pragma once

// Who holds one of the proxy's fixed ports (80 and 443) when this Tolvex's
// Caddy cannot have it.
//
// The listener is found in the kernel's TCP tables of the calling thread's
// network namespace (/proc/thread-self/net/tcp and tcp6): its owner's uid and
// its socket inode. The process is the one with a descriptor on that socket;
// another user's process does not show its descriptors to this one, so then
// the listener's owner narrows it down: a Caddy among that user's processes
// (read from their command lines and effective uids, which every user may
// read), or the user's only process. A Caddy is told apart by its command
// line and control group: the distribution's Caddy service (run by its
// `caddy.service`, or from the package's /etc/caddy/Caddyfile), the Caddy of
// a Tolvex data directory (started with "<data>/caddy/bootstrap.json"), or
// any other Caddy.
//
// The failure made from it names the holder and gives the way out for that
// holder: the proxy's ports cannot be changed, so it never offers another
// port.

#include "core/units/failure_record.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::proxy {

// A listening TCP socket from a /proc/net/tcp table.
struct TcpListener {
    std::uint32_t uid = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const TcpListener&, const TcpListener&) = default;
};

// The sockets in state LISTEN on local port `port` of one table (tcp or
// tcp6). Lines that do not parse are passed over.
std::vector<TcpListener> parse_tcp_listeners(std::string_view table, std::uint16_t port);

struct PortHolderProcess {
    enum class Kind : std::uint8_t {
        // The distribution's own Caddy service.
        SystemCaddy,
        // The Caddy of another Tolvex data directory.
        OtherTolvex,
        // A Caddy of this data directory left from an earlier run.
        OwnCaddy,
        // Any other Caddy.
        OtherCaddy,
        // Another program.
        Program,
        // A listener whose process could not be seen; only its owner is known.
        Unseen,
    };
    Kind kind = Kind::Unseen;
    std::optional<std::uint32_t> pid;
    // The program's file name ("caddy", "nginx").
    std::string command;
    // The account the listener belongs to (its uid in digits when it has no name).
    std::string user;
    // The data directory of a Tolvex's Caddy.
    std::optional<std::filesystem::path> data_dir;
    // The systemd unit the process runs in ("caddy.service"), when it runs in one.
    std::optional<std::string> service;
    friend bool operator==(const PortHolderProcess&, const PortHolderProcess&) = default;
};

// What a process is, from its argument vector and its /proc/<pid>/cgroup
// text; `own_data_dir` is this Tolvex's data directory. Kind is never Unseen.
PortHolderProcess classify_port_holder(const std::vector<std::string>& argv, std::string_view cgroup,
                                       const std::filesystem::path& own_data_dir);

// The holder of TCP port `port` in the calling thread's network namespace;
// none when nothing listens there or the tables cannot be read. Blocking
// (reads /proc).
std::optional<PortHolderProcess> find_tcp_port_holder(std::uint16_t port, const std::filesystem::path& own_data_dir);

// The holder in a few words: "the system's Caddy service (caddy.service,
// PID 41)", "the Caddy of another Tolvex (data directory /home/b/.tolvex,
// user b, PID 7)", "nginx (PID 9, user www-data)".
std::string describe_port_holder(const PortHolderProcess& holder);

// Whether systemd runs this machine (its runtime directory exists).
bool systemd_runs();

// The failure for the proxy's `role` port `port` held by `holder` (none
// when it could not be identified), with the way out for that holder.
units::UnitFailure proxy_port_taken(const std::string& role, std::uint16_t port,
                                    const std::optional<PortHolderProcess>& holder, bool with_systemd);

} // namespace tolvex::proxy
