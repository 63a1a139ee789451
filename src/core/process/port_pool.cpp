#include "core/process/port_pool.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tolvex::process {

bool is_port_free_on(std::uint16_t port, bool all_interfaces) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(all_interfaces ? INADDR_ANY : INADDR_LOOPBACK);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return ok;
}

PortPool PortPool::from_range_start(std::uint16_t port_range_start) {
    const unsigned end = std::min<unsigned>(static_cast<unsigned>(port_range_start) + 100, 65535);
    return PortPool(port_range_start, static_cast<std::uint16_t>(end));
}

std::optional<std::uint16_t> PortPool::first_free(bool all_interfaces,
                                                  const std::unordered_set<std::uint16_t>* exclude) const {
    for (unsigned port = start_; port < end_; ++port) {
        const auto p = static_cast<std::uint16_t>(port);
        if (reserved_.contains(p) || (exclude != nullptr && exclude->contains(p))) {
            continue;
        }
        if (is_port_free_on(p, all_interfaces)) {
            return p;
        }
    }
    return std::nullopt;
}

Result<std::uint16_t, ProcessError> PortPool::allocate_with(const std::unordered_set<std::uint16_t>& exclude) {
    auto port = first_free(false, &exclude);
    if (!port) {
        return Err(exhausted());
    }
    reserved_.insert(*port);
    return *port;
}

Result<std::uint16_t, ProcessError> PortPool::allocate_direct_with(std::uint16_t preferred, bool all_interfaces) {
    std::optional<std::uint16_t> port;
    if (!reserved_.contains(preferred) && is_port_free_on(preferred, all_interfaces)) {
        port = preferred;
    } else {
        port = first_free(all_interfaces, nullptr);
    }
    if (!port) {
        return Err(exhausted());
    }
    reserved_.insert(*port);
    return *port;
}

Result<StartPorts, ProcessError> PortPool::reserve_start_ports(std::optional<std::uint16_t> front_port,
                                                               std::uint16_t preferred, bool capture,
                                                               bool all_interfaces) {
    if (front_port) {
        reserved_.insert(*front_port);
    }
    if (capture) {
        std::optional<std::uint16_t> middleware;
        if (!reserved_.contains(preferred) && is_port_free_on(preferred, all_interfaces)) {
            middleware = preferred;
        } else {
            middleware = first_free(all_interfaces, nullptr);
        }
        if (middleware) {
            reserved_.insert(*middleware);
            if (auto dev = first_free(all_interfaces, nullptr)) {
                reserved_.insert(*dev);
                return StartPorts{front_port, middleware, *dev};
            }
            reserved_.erase(*middleware);
        }
        // Without a pair the start goes on without capture.
    }
    auto dev = allocate_direct_with(preferred, all_interfaces);
    if (!dev) {
        if (front_port) {
            reserved_.erase(*front_port);
        }
        return Err(std::move(dev).error());
    }
    return StartPorts{front_port, std::nullopt, *dev};
}

void PortPool::release_start_ports(const StartPorts& ports) {
    reserved_.erase(ports.dev_port);
    if (ports.middleware_port) {
        reserved_.erase(*ports.middleware_port);
    }
    if (ports.front_port) {
        reserved_.erase(*ports.front_port);
    }
}

void PortPool::release(std::uint16_t port) { reserved_.erase(port); }

} // namespace tolvex::process
