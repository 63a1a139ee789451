/*
 * Makes one blocking HTTP request over a raw socket and hands back the bytes of the reply, headers
 * included and unparsed. The public functions are thin wrappers around one helper, whose flag
 * chooses between reading to the end of the stream and stopping once a first line has arrived.
 */
#include "support/loopback_get.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace tolvex::test {

namespace {

std::string get_from_loopback(std::uint16_t port, bool whole, std::string_view path = "/") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval deadline{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string get =
            "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        (void)::write(fd, get.data(), get.size());
        char buf[4096];
        for (ssize_t n = 0; (n = ::read(fd, buf, sizeof buf)) > 0;) {
            out.append(buf, static_cast<std::size_t>(n));
            // Searches all that has arrived, not just this chunk, so a line end split between two
            // reads is still found.
            if (!whole && out.find("\r\n") != std::string::npos) {
                break;
            }
        }
    }
    ::close(fd);
    return out;
}

} // namespace

std::string loopback_get(std::uint16_t port) { return get_from_loopback(port, true); }

std::string loopback_get(std::uint16_t port, std::string_view path) { return get_from_loopback(port, true, path); }

std::string loopback_status_line(std::uint16_t port) {
    const std::string answer = get_from_loopback(port, false);
    // Without a line end, find gives npos and the whole answer is returned.
    return answer.substr(0, answer.find("\r\n"));
}

} // namespace tolvex::test
