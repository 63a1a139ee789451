/*
 * Asks the kernel who is at the other end of a socket and copies the answer into fixed-width
 * fields.
 */
#include "core/platform/peer_credentials.hpp"

#include <string>

#include <sys/socket.h>

namespace tolvex::platform {

Result<SocketPeer, IoError> socket_peer_credentials(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        return Err(IoError::last_os_error());
    }
    // The call stores the written size in len. Fields a short record left out would still be zero,
    // and uid 0 reads as root.
    if (len != sizeof(cred)) {
        return Err(IoError::other("SO_PEERCRED returned " + std::to_string(len) + " bytes, expected " +
                                  std::to_string(sizeof(cred))));
    }
    return SocketPeer{static_cast<std::uint32_t>(cred.pid), static_cast<std::uint32_t>(cred.uid),
                      static_cast<std::uint32_t>(cred.gid)};
}

} // namespace tolvex::platform
