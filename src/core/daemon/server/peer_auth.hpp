#pragma once

// Who is on the other end of a daemon connection.
//
// The daemon's socket is reachable by every process that can open the data
// directory, so each connection's peer is checked once, before its requests
// are served: the kernel's credentials of the connecting process
// (SO_PEERCRED) must carry the daemon's own effective uid. A peer that fails
// is not disconnected; the request loop refuses each of its requests.
//
// Verdicts are cached per process instance, keyed by (pid, start time in
// clock ticks since boot), so a reused pid never inherits a verdict: a
// rejected process stays rejected ("previously failed"), and the cache holds
// at most 256 entries, cleared whole when a new verdict would exceed that. A
// cached acceptance is never trusted blindly: the connection's own
// credentials, which are read for every connection anyway, must still match,
// so a verdict stored under a key whose pid was reused between the
// credential read and the start-time read cannot let another user in.
//
// Every failure rejects (fail closed): unreadable credentials, pid 0 (the
// peer is in another pid namespace), an unreadable start time (the peer has
// already exited) -- these three are not cached -- and a uid mismatch.
//
// authenticate_fd blocks (a getsockopt and a read of /proc): run it on the
// blocking pool. Thread-safe: many connections may check at once; the cache
// lock is held only for the lookup and the insert.

#include "core/base/error.hpp"
#include "core/base/result.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tolvex::daemon {

// "socket peer is not a trusted Tolvex build: {message}".
class PeerAuthError {
public:
    explicit PeerAuthError(std::string message) : message_(std::move(message)) {}
    const std::string& message() const noexcept { return message_; }
    std::string display() const { return "socket peer is not a trusted Tolvex build: " + message_; }
    friend bool operator==(const PeerAuthError&, const PeerAuthError&) = default;

private:
    std::string message_;
};

// The kernel's record of the connecting process.
struct PeerCredentials {
    std::uint32_t pid = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
};

// Where the authenticator learns about a peer; the defaults ask the kernel.
// Tests replace them to stand in for many processes.
struct PeerIdentitySource {
    // SO_PEERCRED of the socket.
    std::function<Result<PeerCredentials, IoError>(int fd)> credentials;
    // The process's start time in clock ticks since boot; absent when it
    // cannot be read (the process is gone).
    std::function<std::optional<std::uint64_t>(std::uint32_t pid)> start_ticks;

    static PeerIdentitySource kernel();
};

class PeerAuthenticator {
public:
    // The most verdicts kept before the cache is cleared.
    static constexpr std::size_t kCacheCapacity = 256;

    // Accepts peers whose uid is `required_uid`; without one every peer is
    // trusted and nothing is read.
    explicit PeerAuthenticator(std::optional<std::uint32_t> required_uid,
                               PeerIdentitySource source = PeerIdentitySource::kernel());

    // The daemon's policy: the process's effective uid.
    static std::shared_ptr<PeerAuthenticator> same_user();

    bool has_requirement() const noexcept { return required_uid_.has_value(); }

    // The verdict for the peer of the connected socket `fd`. Blocks.
    Result<void, PeerAuthError> authenticate_fd(int fd);

    // Verdicts cached right now.
    std::size_t cached_verdicts() const;

private:
    using Key = std::pair<std::uint32_t, std::uint64_t>;

    std::optional<std::uint32_t> required_uid_;
    PeerIdentitySource source_;
    mutable std::mutex mutex_;
    std::map<Key, bool> verdicts_;
};

} // namespace tolvex::daemon
