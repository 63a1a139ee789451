// A stand-in for the service programs that are not packaged here (the object
// store, the mail catcher and the three search engines). Installed under the
// program's own name (bin/minio, bin/mailpit, ...), it:
//   - writes its arguments and environment to the file named by
//     FAKE_SERVICE_RECORD (one per line: "arg=...", then "env=NAME=VALUE");
//   - listens on 127.0.0.1 on every port its arguments name (the forms
//     "127.0.0.1:N", "--...-port=N" and "....port=N");
//   - prints the program's ready line on standard output;
//   - answers an HTTP GET of the program's health path with 200 and any
//     other path with 404, on every port, until it is killed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

// The ports come back in argument order with duplicates kept, and main relies on that order when
// it puts the first or the last one in the ready line.
std::vector<int> ports_in(const std::vector<std::string>& args) {
    std::vector<int> ports;
    const auto number_after = [&](const std::string& arg, std::size_t pos) {
        const std::string digits = arg.substr(pos);
        if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos) {
            ports.push_back(std::atoi(digits.c_str()));
        }
    };
    for (const auto& arg : args) {
        if (const auto at = arg.find("127.0.0.1:"); at != std::string::npos) {
            number_after(arg, at + 10);
        } else if (const auto eq = arg.find("port="); eq != std::string::npos) {
            number_after(arg, eq + 5);
        }
    }
    return ports;
}

int listen_on(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets a restarted program bind a port that still has closed connections in TIME_WAIT, which
    // answer() leaves behind by closing first.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed socket() ends here too, because bind() on -1 fails, so the caller only gets
    // descriptors that listen.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        std::perror("fake_service: bind");
        std::exit(3);
    }
    return fd;
}

void answer(int client, const std::vector<std::string>& health) {
    std::string request;
    char buf[1024];
    // The blank line ending the headers may be split over two reads, so the search covers
    // everything received; end of input or an error also stops it.
    while (request.find("\r\n\r\n") == std::string::npos) {
        const auto n = ::read(client, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        request.append(buf, static_cast<std::size_t>(n));
    }
    // For "GET /health HTTP/1.1" the spaces are at 3 and 11, so the path is the 7 characters from
    // 4. Without two spaces the path stays empty and gets the 404.
    const auto sp1 = request.find(' ');
    const auto sp2 = request.find(' ', sp1 + 1);
    const std::string path =
        sp1 != std::string::npos && sp2 != std::string::npos ? request.substr(sp1 + 1, sp2 - sp1 - 1) : "";
    bool ok = false;
    for (const auto& h : health) {
        ok = ok || path == h;
    }
    const std::string reply = ok ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"
                                 : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!::write(client, reply.data(), reply.size());
    ::close(client);
}

} // namespace

int main(int argc, char** argv) {
    std::string program = argv[0];
    // Without a slash, rfind gives npos and adding 1 wraps to 0, which keeps the whole name.
    program = program.substr(program.rfind('/') + 1);
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Written and closed before the ready line is printed, so a test that has seen that line can
    // read the complete record.
    if (const char* record = std::getenv("FAKE_SERVICE_RECORD")) {
        std::ofstream out(record);
        for (const auto& a : args) {
            out << "arg=" << a << "\n";
        }
        for (char** e = environ; *e != nullptr; ++e) {
            out << "env=" << *e << "\n";
        }
    }
    const auto ports = ports_in(args);
    if (ports.empty()) {
        std::cerr << "fake_service: no port in the arguments\n";
        return 2;
    }
    std::vector<pollfd> listeners;
    for (const int port : ports) {
        // Every port is listening before the ready line goes out, so a client that waits for it
        // can connect to any of them.
        listeners.push_back(pollfd{listen_on(port), POLLIN, 0});
    }
    const std::string first = std::to_string(ports.front());
    std::string ready;
    std::vector<std::string> health;
    if (program == "minio") {
        ready = "API: http://127.0.0.1:" + first;
        health = {"/minio/health/live"};
    } else if (program == "mailpit") {
        // This program reports its last port, not its first: with ports 1025 and 8025 the line
        // names 8025.
        ready = "[http] accessible via http://127.0.0.1:" + std::to_string(ports.back()) + "/";
        health = {"/readyz"};
    } else if (program == "typesense-server") {
        ready = "Typesense has started listening on port " + first;
        health = {"/health"};
    } else if (program == "meilisearch") {
        ready = "Server listening on: \"http://127.0.0.1:" + first + "\"";
        health = {"/health"};
    } else if (program == "opensearch") {
        ready = "[INFO ][o.o.n.Node               ] [fake] started";
        health = {"/_cluster/health"};
    } else {
        std::cerr << "fake_service: unknown program " << program << "\n";
        return 2;
    }
    // endl flushes, which matters because the loop below never returns and a piped stdout would
    // otherwise hold the line back.
    std::cout << ready << std::endl;
    while (true) {
        // After a failed poll, such as one interrupted by a signal, revents tells nothing new, so
        // the wait starts again.
        if (::poll(listeners.data(), listeners.size(), -1) < 0) {
            continue;
        }
        for (auto& l : listeners) {
            if ((l.revents & POLLIN) != 0) {
                const int client = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) {
                    answer(client, health);
                }
            }
        }
    }
}
