#pragma once

// The application's services around the shared infrastructure programs:
// finding them at boot, the machine's local-network address, and ending the
// processes an earlier daemon left running.

#include "core/logs/types.hpp"
#include "core/path_env/path_env.hpp"
#include "core/runtime/channel.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::app {

// Where detect() looks, before and after the given PATH.
struct InfraSearch {
    std::filesystem::path bundle_dir;
    std::vector<std::filesystem::path> system_dirs;

    // The build's bundle directory and system directories.
    static InfraSearch standard();
};

// The infrastructure programs of this machine; an absent path means the
// program was not found and the daemon runs without that component.
struct InfraBinaries {
    std::optional<std::filesystem::path> dnsmasq;
    std::optional<std::filesystem::path> caddy;

    // "dnsmasq" and then "caddy": the bundle directory first (wherever it
    // stands in `path`), then `path`, then the system directories. Never
    // fails.
    static InfraBinaries detect(const path_env::PathList& path, const InfraSearch& search = InfraSearch::standard());

    friend bool operator==(const InfraBinaries&, const InfraBinaries&) = default;
};

// The IPv4 address the default route leaves from; none on failure or when
// the only route is IPv6. Sends no packet.
std::optional<std::string> detect_lan_ip();

// A process of our own user as /proc shows it.
struct OwnProcess {
    int pid = 0;
    int ppid = 0;
    int pgrp = 0;
    // Non-zero when the process has a controlling terminal.
    long tty_nr = 0;
    // Clock ticks since boot (the process's identity together with its pid).
    std::uint64_t start_ticks = 0;
    std::vector<std::string> argv;
};

// Every process of our own pid namespace whose owner is our effective user,
// except this process and the members of our process group. Reads /proc
// synchronously; a process that vanishes while it is read is left out.
std::vector<OwnProcess> own_user_processes();

// Whether `pid` still runs (some thread of it has not ended) and started at
// `start_ticks`.
bool still_running_as(int pid, std::uint64_t start_ticks);

// Whether one of `argv` is `dir` itself or a path below it (literal text,
// no pattern).
bool argv_names_dir(const std::vector<std::string>& argv, const std::string& dir);

// Ends the processes an earlier daemon left running from `dir` (the data
// directory's Wrangler directory): every process of our own user whose
// command line has an argument equal to `dir` or beginning with `dir` + "/"
// gets SIGTERM, except our own process and process group and any process
// with a controlling terminal (the user's own runs through shims). Found by
// reading /proc, synchronously. When at least one was signalled, the Info
// line "[Tolvex] Cleaned up {} orphan process(es) from a previous session"
// is offered to `log_tx` without waiting. Returns the number signalled.
std::size_t cleanup_orphan_processes(const std::filesystem::path& dir, const rt::Sender<logs::LogEntry>& log_tx);

} // namespace tolvex::app
