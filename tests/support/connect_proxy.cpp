/*
 * Accepts loopback connections on one thread and gives each its own thread, which reads a CONNECT
 * head, notes the requested address, dials the fixed target port and copies bytes both ways. State
 * that running threads change is guarded by one mutex; the listener and ports are set before the
 * acceptor starts. To stop, the destructor raises a flag, shuts the sockets down to wake blocked
 * threads, and joins the acceptor before the connection threads.
 */
#include "support/connect_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace tolvex::test {

namespace {

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed peer
// into an error return instead of a SIGPIPE that would by default kill the test process.
bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        return fd;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return -1;
}

} // namespace

struct ConnectProxy::Impl {
    std::uint16_t target = 0;
    std::uint16_t port = 0;
    int listen_fd = -1;
    mutable std::mutex mu;
    bool stopping = false;
    std::set<int> open_fds;
    std::vector<std::string> connects;
    std::vector<std::thread> threads;
    std::thread acceptor;

    // Checks the flag and registers the socket under one lock, so a socket is either seen by the
    // destructor's shutdown pass or refused here. On false the caller still owns `fd` and must
    // close it.
    bool track(int fd) {
        std::lock_guard lock(mu);
        if (stopping) {
            return false;
        }
        open_fds.insert(fd);
        return true;
    }
    // Forgets the descriptor before closing it: once closed, its number can be reused, and the
    // destructor could otherwise shut down an unrelated socket.
    void close_fd(int fd) {
        {
            std::lock_guard lock(mu);
            open_fds.erase(fd);
        }
        ::close(fd);
    }

    void accept_loop() {
        while (true) {
            const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) {
                    continue;
                }
                return;
            }
            std::lock_guard lock(mu);
            if (stopping) {
                ::close(fd);
                return;
            }
            open_fds.insert(fd);
            threads.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int client) {
        // The request head, up to its blank line.
        std::string head;
        char c = 0;
        while (head.size() < 8192 && !head.ends_with("\r\n\r\n")) {
            // One byte per call, so nothing past the blank line is consumed: bytes the client
            // sends early stay in the socket for the relay.
            if (::recv(client, &c, 1, 0) != 1) {
                close_fd(client);
                return;
            }
            head.push_back(c);
        }
        // For "CONNECT host:443 HTTP/1.1" the spaces are at 7 and 16, so the address is the 8
        // characters from 8. With no space at all, npos + 1 wraps to 0, the second search also
        // fails and the request is refused.
        const auto first_space = head.find(' ');
        const auto second_space = head.find(' ', first_space + 1);
        if (!head.starts_with("CONNECT ") || second_space == std::string::npos) {
            const std::string refused = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
            send_all(client, refused.data(), refused.size());
            close_fd(client);
            return;
        }
        {
            std::lock_guard lock(mu);
            // Noted before dialling, so a request that ends in 502 is listed too, and a client
            // that has its answer finds its entry already there.
            connects.push_back(head.substr(first_space + 1, second_space - first_space - 1));
        }
        const int upstream = connect_loopback(target);
        if (upstream < 0 || !track(upstream)) {
            const std::string failed = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
            send_all(client, failed.data(), failed.size());
            if (upstream >= 0) {
                ::close(upstream);
            }
            close_fd(client);
            return;
        }
        const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
        if (send_all(client, established.data(), established.size())) {
            relay(client, upstream);
        }
        close_fd(upstream);
        close_fd(client);
    }

    // Copies both ways until either side ends.
    static void relay(int a, int b) {
        char buffer[16384];
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        // No timeout: an idle tunnel waits until a peer ends or the destructor's shutdown makes
        // recv return 0.
        while (::poll(fds, 2, -1) > 0) {
            for (int i = 0; i < 2; ++i) {
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                    continue;
                }
                const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                if (n <= 0 || !send_all(fds[1 - i].fd, buffer, static_cast<std::size_t>(n))) {
                    return;
                }
            }
        }
    }
};

ConnectProxy::ConnectProxy(std::uint16_t target_port) : impl_(std::make_unique<Impl>()) {
    impl_->target = target_port;
    impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port left at 0 by the zeroed address lets the system choose one; getsockname then
    // overwrites `addr` with the result.
    if (impl_->listen_fd < 0 || ::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(impl_->listen_fd, 64) != 0 ||
        ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("connect proxy: cannot listen on loopback");
    }
    impl_->port = ntohs(addr.sin_port);
    impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

ConnectProxy::~ConnectProxy() {
    {
        std::lock_guard lock(impl_->mu);
        impl_->stopping = true;
        for (const int fd : impl_->open_fds) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    ::shutdown(impl_->listen_fd, SHUT_RDWR);
    impl_->acceptor.join();
    ::close(impl_->listen_fd);
    // No thread is added once the acceptor has ended.
    for (auto& thread : impl_->threads) {
        thread.join();
    }
}

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<std::string> ConnectProxy::connects() const {
    std::lock_guard lock(impl_->mu);
    return impl_->connects;
}

} // namespace tolvex::test
