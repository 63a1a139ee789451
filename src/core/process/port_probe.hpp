#pragma once

// Port probing: whether a port is taken (a bind decides), and who listens
// on a contested port.
//
// When a unit finds its port taken, the failure it reports names the holder
// (render_port_in_use_long) and the remediations suggest the right way out.
// The probe asks `lsof` for the process listening on the port, then asks it
// for that process's executable and classifies where the executable comes
// from (Homebrew, Docker Desktop or unknown). Each `lsof` run has its own time
// limit (2 seconds); a run that overstays it is killed with its whole process
// group and reaped, so no child is ever left behind. Every failure along the
// way only yields less information: no holder, or a holder without a known
// source. Nothing here reports or logs anything.
//
// `lsof` runs as every helper program does (run_to_completion, child.hpp):
// found through this process's PATH, with this process's environment, stdin
// from /dev/null, in its own process group, with default signal dispositions
// and an empty signal mask; its standard output is read whole (up to 1 MiB)
// and converted lossily to UTF-8, its standard error and exit status are
// ignored. The executable query asks for `-F fn`: on Linux `-F n` alone
// prints no file-descriptor line, so the "ftxt" marker the parser looks for
// would never come.
//
// The parsers and the classifier are pure. The blocking probe runs on a
// blocking-pool thread; the awaitable forms put it there.

#include "core/base/error.hpp"
#include "core/base/result.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/executor.hpp"
#include "core/units/failure_kind.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::process {

// Which listener to look for.
enum class PortProtocol : std::uint8_t { Tcp, Udp };

// How `lsof` is run. Production code uses the defaults; tests point
// `program` at a fake and shorten the limit.
struct LsofOptions {
    // A name searched in PATH, or a path.
    std::string program = "lsof";
    // Per run; a run that takes longer is killed and counts as no answer.
    std::chrono::milliseconds time_limit = std::chrono::seconds(2);
};

// Runs the listener query ("-iTCP:{port}", "-sTCP:LISTEN", "-P", "-n", or
// "-iUDP:{port}", "-P", "-n") and returns its standard output. Fails when
// the program cannot be started, or with IoError::timed_out when the time
// limit passed (the child is then killed and reaped). Blocks the calling
// thread for at most about the time limit.
Result<std::string, IoError> run_lsof_for_port(std::uint16_t port, PortProtocol protocol,
                                               const LsofOptions& options = {});

// Runs the executable query ("-p{pid}", "-a", "-d", "txt", "-F", "fn");
// results and limits as run_lsof_for_port.
Result<std::string, IoError> run_lsof_for_exec_path(std::uint32_t pid,
                                                    const LsofOptions& options = {});

// The holder from the listener table (a header with "COMMAND" and "PID",
// then one row per file): the first row whose 5th column is "IPv4", else the
// first row; command, pid and user from columns 1, 2 and 3. None when the
// table is missing, a row is too short or the pid is not a u32. The hint is
// Unknown.
std::optional<units::PortHolder> parse_listener_row(std::string_view output);

// The path after the first "n" line that follows an "ftxt" line.
std::optional<std::string> parse_exec_path(std::string_view output);

// Homebrew for paths under /opt/homebrew/ or /usr/local/Cellar/;
// DockerDesktop for paths containing "/Docker.app/" or "/com.docker.", or
// for the command com.docker.backend (any ASCII case) or com.docker.*;
// otherwise Unknown.
units::PortHolderSourceHint classify_source_hint(std::string_view command,
                                          const std::optional<std::string>& path);

// The whole probe on the calling thread: at most two `lsof` runs of at most
// `options.time_limit` each.
std::optional<units::PortHolder> probe_port_blocking(std::uint16_t port, PortProtocol protocol,
                                              const LsofOptions& options = {});

// The probe as a task: runs probe_port_blocking on `pool` and resumes on the
// caller's executor. Never fails; the absence of an answer is the answer.
rt::Awaitable<std::optional<units::PortHolder>> probe_port_proto(rt::BlockingPool& pool,
                                                          std::uint16_t port,
                                                          PortProtocol protocol,
                                                          LsofOptions options);
// The same with the default lsof options.
inline rt::Awaitable<std::optional<units::PortHolder>> probe_port_proto(rt::BlockingPool& pool, std::uint16_t port,
                                                                        PortProtocol protocol) {
    LsofOptions options;
    return probe_port_proto(pool, port, protocol, std::move(options));
}

// probe_port_proto with PortProtocol::Tcp.
rt::Awaitable<std::optional<units::PortHolder>> probe_port(rt::BlockingPool& pool, std::uint16_t port);

// Whether TCP `port` of localhost is taken, whoever holds it: a bind of
// 127.0.0.1:`port`, or of [::1]:`port`, fails with EADDRINUSE while a
// listener is there or on the wildcard (of any user; the kernel sees every
// socket, where `lsof` run as a user sees only that user's). The probe
// sets SO_REUSEADDR, as every server does, so that connections ending in
// TIME_WAIT do not count; it holds nothing after the answer. Any other
// failure of the bind is no answer, and counts as free.
bool is_loopback_tcp_port_taken(std::uint16_t port);

// A taken port, with its holder where `lsof` can name one.
struct TakenPort {
    std::optional<units::PortHolder> holder;
};

// is_loopback_tcp_port_taken and then, for a taken port, the holder probe,
// on `pool`. None when the port is free.
rt::Awaitable<std::optional<TakenPort>> probe_taken_port(rt::BlockingPool& pool, std::uint16_t port);

// Whether a DNS server could listen on `port`: a UDP socket and then a TCP
// listener bind 0.0.0.0 at it, each closed before the answer (nothing is
// held).
bool is_dns_port_free(std::uint16_t port);

} // namespace tolvex::process
