#pragma once

// Clients in the network namespace of a helper that has one of its own (see
// HelperProcess), for the tests of the listening sockets it hands out.

#include "core/base/fd.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace tolvex::test {

// Runs `body` on a thread that has joined the network namespace of `pid`.
template <class F>
inline void in_network_of(pid_t pid, F body) {
    std::thread([&] {
        UniqueFd ns(::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(ns.valid());
        ASSERT_EQ(::setns(ns.get(), CLONE_NEWNET), 0) << std::strerror(errno);
        body();
    }).join();
}

// Whether a client of `family` connects to the loopback address on `port`.
inline bool connects(int family, std::uint16_t port) {
    UniqueFd c(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    return ::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
}

} // namespace tolvex::test
