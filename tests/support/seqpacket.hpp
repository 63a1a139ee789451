#pragma once

// Local sequenced-packet sockets as the helper's tests make them: one bound
// to a path (the helper's listener, or a stand-in for it) and one connected
// to it (a caller).

#include "core/base/fd.hpp"

#include <filesystem>

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

namespace tolvex::test {

inline sockaddr_un seqpacket_address(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    return addr;
}

// A new socket on which `step` (bind or connect) was taken towards `path`;
// invalid when it failed.
template <class Step>
UniqueFd seqpacket_after(const std::filesystem::path& path, Step step) {
    UniqueFd sock(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    const sockaddr_un addr = seqpacket_address(path);
    if (!sock || step(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        return UniqueFd();
    }
    return sock;
}

// A socket bound to `path`, not yet listening; invalid when it cannot be
// bound.
inline UniqueFd bound_seqpacket(const std::filesystem::path& path) { return seqpacket_after(path, ::bind); }

// A socket connected to the listener at `path`; invalid when the connect
// fails.
inline UniqueFd connected_seqpacket(const std::filesystem::path& path) { return seqpacket_after(path, ::connect); }

} // namespace tolvex::test
