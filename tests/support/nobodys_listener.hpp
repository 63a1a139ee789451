#pragma once

// A server of another user: a child process running as nobody (uid and gid
// 65534) that listens on 127.0.0.1:<port> (0: a port of the system's
// choosing) until the object goes. The child makes only raw system calls
// between the fork and its end, so it is safe beside the test's threads.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

namespace tolvex::test {

class NobodysListener {
public:
    explicit NobodysListener(std::uint16_t port = 0) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            std::uint16_t bound = 0;
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof addr;
            if (::syscall(SYS_setgroups, 0, nullptr) == 0 && ::syscall(SYS_setresgid, 65534, 65534, 65534) == 0 &&
                ::syscall(SYS_setresuid, 65534, 65534, 65534) == 0 &&
                ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 8) == 0 &&
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
                bound = ntohs(addr.sin_port);
            }
            (void)::write(ready[1], &bound, sizeof bound);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        if (pid_ > 0 && ::read(ready[0], &port_, sizeof port_) != static_cast<ssize_t>(sizeof port_)) {
            port_ = 0;
        }
        ::close(ready[0]);
    }
    ~NobodysListener() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    NobodysListener(const NobodysListener&) = delete;
    NobodysListener& operator=(const NobodysListener&) = delete;

    // The port it listens on; 0 when it could not.
    std::uint16_t port() const { return port_; }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

} // namespace tolvex::test
