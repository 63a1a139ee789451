#pragma once

// The kernel's record of the process on the other end of a connected Unix
// socket (SO_PEERCRED): who connected, as of the connect.

#include "core/base/error.hpp"
#include "core/base/result.hpp"

#include <cstdint>

namespace tolvex::platform {

struct SocketPeer {
    std::uint32_t pid = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
};

// The credentials of the peer of `fd`. Fails with the OS error of the
// getsockopt, or when the kernel answers with a record of another size.
Result<SocketPeer, IoError> socket_peer_credentials(int fd);

} // namespace tolvex::platform
