#pragma once

// A loopback TCP port nothing listens on right now: the kernel's choice,
// released again at once. Another process may take it before the test does;
// tests that cannot bear that keep the socket: `listen_on_loopback`.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace tolvex::test {

inline std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A close-on-exec TCP socket listening on 127.0.0.1 at a port of the
// kernel's choosing, with `backlog`, for a server under test to take over
// (whoever gets `fd` closes it). `fd` is -1 when it could not be made.
struct LoopbackListener {
    int fd = -1;
    std::uint16_t port = 0;
};

inline LoopbackListener listen_on_loopback(int backlog) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return {};
    }
    return {fd, ntohs(addr.sin_port)};
}

} // namespace tolvex::test
