#pragma once

// The helper's socket: where it comes from, and the loop that serves it.
//
// Each connection carries one call and is served on a thread of its own, so
// a slow or silent client never holds up the next one: a request must
// arrive within kRequestTimeout of the connect and the reply must be taken
// within kReplyTimeout, else the connection is dropped. Connections are
// counted per uid of the caller (ConnectionSlots of the caller policy): a
// connection beyond its uid's share is closed unanswered, and the others'
// shares are untouched. The thread that accepts reads only the peer's
// credentials: whether the caller is a member is looked up on the
// connection's own thread once its request arrived, so a flood's surplus
// leaves the backlog at once and a connection that sends nothing costs no
// lookup.

#include "core/base/error.hpp"
#include "core/base/fd.hpp"
#include "core/base/result.hpp"
#include "helper/helper.hpp"

#include <chrono>
#include <filesystem>

namespace tolvex::helper {

inline constexpr std::chrono::milliseconds kRequestTimeout{5000};
inline constexpr std::chrono::milliseconds kReplyTimeout{5000};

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

// Accepts and serves connections on `listener` until accept fails for good.
// Blocks.
void serve(int listener, HelperImpl& impl);

// Serves the one call of the connected socket `conn` (used by serve on the
// connection's own thread), from `caller` (by default the peer's
// credentials).
void serve_connection(UniqueFd conn, HelperImpl& impl);
void serve_connection(UniqueFd conn, HelperImpl& impl, const Caller& caller);

} // namespace tolvex::helper
