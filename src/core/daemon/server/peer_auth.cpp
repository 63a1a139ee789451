#include "core/daemon/server/peer_auth.hpp"

#include "core/platform/peer_credentials.hpp"
#include "core/platform/proc_info.hpp"

#include <unistd.h>

namespace tolvex::daemon {

PeerIdentitySource PeerIdentitySource::kernel() {
    PeerIdentitySource source;
    source.credentials = [](int fd) -> Result<PeerCredentials, IoError> {
        auto peer = TRY(platform::socket_peer_credentials(fd));
        return PeerCredentials{peer.pid, peer.uid, peer.gid};
    };
    source.start_ticks = [](std::uint32_t pid) { return platform::process_start_ticks(pid); };
    return source;
}

PeerAuthenticator::PeerAuthenticator(std::optional<std::uint32_t> required_uid, PeerIdentitySource source)
    : required_uid_(required_uid), source_(std::move(source)) {}

std::shared_ptr<PeerAuthenticator> PeerAuthenticator::same_user() {
    return std::make_shared<PeerAuthenticator>(static_cast<std::uint32_t>(::geteuid()));
}

Result<void, PeerAuthError> PeerAuthenticator::authenticate_fd(int fd) {
    if (!required_uid_) {
        return {};
    }
    auto creds = source_.credentials(fd);
    if (!creds) {
        return Err(PeerAuthError("could not read peer credentials: " + creds.error().display()));
    }
    const bool uid_matches = creds->uid == *required_uid_;
    auto mismatch = [&] {
        return PeerAuthError("peer uid " + std::to_string(creds->uid) + " is not the daemon's uid " +
                             std::to_string(*required_uid_));
    };
    // Without a process identity there is nothing to key a verdict by: judge
    // this connection alone and remember nothing.
    if (creds->pid == 0) {
        return Err(PeerAuthError("could not read peer credentials: peer has no process id in this namespace"));
    }
    const auto start = source_.start_ticks(creds->pid);
    if (!start) {
        return Err(PeerAuthError("could not read peer credentials: start time of process " +
                                 std::to_string(creds->pid) + " is unreadable"));
    }
    const Key key{creds->pid, *start};
    std::lock_guard lock(mutex_);
    auto found = verdicts_.find(key);
    if (found != verdicts_.end() && !found->second) {
        return Err(PeerAuthError("peer previously failed code-identity verification"));
    }
    if (found == verdicts_.end()) {
        if (verdicts_.size() >= kCacheCapacity) {
            verdicts_.clear();
        }
        verdicts_.emplace(key, uid_matches);
    }
    if (!uid_matches) {
        return Err(mismatch());
    }
    return {};
}

std::size_t PeerAuthenticator::cached_verdicts() const {
    std::lock_guard lock(mutex_);
    return verdicts_.size();
}

} // namespace tolvex::daemon
