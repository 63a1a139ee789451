#pragma once

// The helper's socket: where it comes from, and the loop that serves it.
//
// Each connection carries one call and is served on a thread of its own, so
// a slow or silent client never holds up the next one: a request must
// arrive within kRequestTimeout of the connect and the reply must be taken
// within kReplyTimeout, else the connection is dropped. Who is calling is
// decided once, on the thread that accepts (People): a caller the helper
// does not serve is told why and closed there, and a connection of root's
// or a member's takes a slot of its person's (ConnectionSlots) or is told
// the helper is busy and closed. The slots together are bounded below the
// descriptors the helper may hold (RLIMIT_NOFILE, its soft limit raised to
// the hard one at start), so no flood, from however many uids, leaves the
// helper without them.

#include "core/base/error.hpp"
#include "core/base/fd.hpp"
#include "core/base/result.hpp"
#include "helper/helper.hpp"

#include <chrono>
#include <filesystem>

#include <sys/resource.h>

namespace tolvex::helper {

inline constexpr std::chrono::milliseconds kRequestTimeout{5000};
inline constexpr std::chrono::milliseconds kReplyTimeout{5000};

// What one connection served may hold at most besides itself: the socket
// it hands over, the files and directories an operation opens, the pipes of
// a tool it runs. The helper keeps kReservedDescriptors for its own (the
// listener, its log, the standard streams), and serves at most
// kMaxConnections at once however many descriptors it has.
inline constexpr rlim_t kDescriptorsPerConnection = 16;
inline constexpr rlim_t kReservedDescriptors = 64;
inline constexpr int kMaxConnections = 256;

// Raises the soft limit of descriptors to the hard one; the soft limit in
// effect.
rlim_t raise_descriptor_limit();
// How many connections are served at once with `descriptors` to hold.
int connection_bound(rlim_t descriptors);

// The listening socket: the one systemd passed (LISTEN_PID/LISTEN_FDS, which
// are then cleared) when there is one, else a SOCK_SEQPACKET socket bound at
// `path` (its directory created 0755, a stale socket there replaced; one
// that a process still listens on is not: EADDRINUSE), owned
// by root and the group "tolvex" of `paths`' group database with mode 0660,
// so that only root and the group's members can connect. Without that
// group the socket stays root's alone (0660 root:root) and `warning` says
// so. Fails with the OS error of the first failing step, or InvalidInput
// when the passed descriptor is not a sequenced-packet socket or something
// other than a socket sits at `path`.
Result<UniqueFd, IoError> open_helper_socket(const std::filesystem::path& path, const SystemPaths& paths,
                                             std::string* warning = nullptr);

// Accepts and serves connections on `listener` until accept fails for good,
// with the descriptor limit raised as far as it goes. Blocks.
void serve(int listener, HelperImpl& impl);

// Serves the one call of the connected socket `conn` (used by serve on the
// connection's own thread), from `caller` (by default the peer's
// credentials).
void serve_connection(UniqueFd conn, HelperImpl& impl);
void serve_connection(UniqueFd conn, HelperImpl& impl, const Caller& caller);

} // namespace tolvex::helper
