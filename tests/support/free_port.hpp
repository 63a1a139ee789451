#pragma once

// Loopback TCP ports for tests: free ones for a program under test to listen
// on, and listening sockets for a server under test to take over.

#include "core/process/port_pool.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace tolvex::test {

// Twenty thousand ports the kernel never hands out by itself: those below
// its range of ephemeral ports, or those above it when it starts too low. It
// gives ports of that range at any moment to any program's connections and
// to listeners on port 0, so a port of it found free may be gone before the
// program under test listens. The lower half is `free_port`'s, the upper
// half `PortRegion`'s.
inline std::pair<unsigned, unsigned> ports_outside_the_ephemeral_range() {
    unsigned low = 32768;
    unsigned high = 60999;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned read_low = 0;
    unsigned read_high = 0;
    if (range >> read_low >> read_high && read_low <= read_high && read_high <= 65535) {
        low = read_low;
        high = read_high;
    }
    if (low >= 21024) {
        return {low - 20000, low};
    }
    return {high + 1, 65536};
}

// A loopback TCP port nothing listens on, for a program under test to listen
// on. It is outside the kernel's ephemeral range, and no other test program
// of the suite is given it while this one runs: each port given is locked in
// a file of the user's for as long as the process lives. Tests that need the
// socket itself keep it: `listen_on_loopback`.
inline std::uint16_t free_port() {
    static std::mutex mutex;
    const std::lock_guard guard(mutex);
    // Kept open for the life of the process: its locks end with it.
    static const int lock_file = [] {
        const auto path = std::filesystem::temp_directory_path() /
                          ("tolvex-test-ports-" + std::to_string(::getuid()) + ".lock");
        return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    }();
    const auto [region_first, region_end] = ports_outside_the_ephemeral_range();
    const unsigned first = region_first;
    const unsigned end = first + (region_end - region_first) / 2;
    if (end == first) {
        throw std::runtime_error("the kernel's ephemeral range leaves no port for the tests");
    }
    // Test programs start apart in the range, so that they rarely try the
    // same ports.
    static unsigned next = first + static_cast<unsigned>(::getpid()) * 61U % (end - first);
    for (unsigned tried = 0; tried < end - first; ++tried) {
        const auto port = static_cast<std::uint16_t>(next);
        next = next + 1 == end ? first : next + 1;
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = port;
        lock.l_len = 1;
        if (lock_file >= 0 && ::fcntl(lock_file, F_OFD_SETLK, &lock) != 0) {
            continue; // another test program has it
        }
        if (process::is_port_free_on(port, false) && process::is_port_free_on(port, true)) {
            return port;
        }
    }
    throw std::runtime_error("no free port for the test");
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
