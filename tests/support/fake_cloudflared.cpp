// A stand-in for the tunnel program in tests. It accepts exactly the
// arguments the daemon starts a share with:
//   tunnel --protocol auto --url <http|https>://localhost:<port>
//          --http-host-header localhost:<port> [--no-tls-verify]
// and anything else exits 2 with a usage line. It writes its arguments to
// $FAKE_TUNNEL_STATE/argv, listens on 127.0.0.1:0 and relays each TCP
// connection to the --url target (its port in $FAKE_TUNNEL_STATE/port), and
// prints a banner holding https://<random label>.trycloudflare.com on
// standard error (FAKE_TUNNEL_DOMAIN replaces the domain).
//
// Controls: FAKE_TUNNEL_EXIT_AFTER_MS with FAKE_TUNNEL_EXIT_CODE (exit by
// itself), FAKE_TUNNEL_IGNORE_TERM (survive SIGTERM), FAKE_TUNNEL_NO_URL
// (never print the URL).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

int usage() {
    std::fprintf(stderr, "usage: cloudflared tunnel --protocol auto --url <http|https>://localhost:<port> "
                         "--http-host-header localhost:<port> [--no-tls-verify]\n");
    return 2;
}

// A variable that is set but empty counts as unset.
std::string env_or(const char* name, std::string fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

// Does nothing without a state directory. The text goes to a temporary name first and is then
// renamed over the real one, so a test polling for the file finds either no new file or the
// complete text.
void write_state(const std::string& name, const std::string& text) {
    const char* dir = std::getenv("FAKE_TUNNEL_STATE");
    if (dir == nullptr || *dir == '\0') {
        return;
    }
    const std::string path = std::string(dir) + "/" + name;
    const std::string tmp = path + ".tmp";
    {
        // The inner scope closes the stream, and so flushes it, before the rename.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::rename(tmp.c_str(), path.c_str());
}

// Copies one direction until the input ends. It then shuts down just the write side of `to`, so
// the receiver sees the end of the data while the opposite direction can go on.
void pump(int from, int to) {
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(from, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        // write() may take less than it was given: if it accepts 600 of 1000 bytes, the next round
        // sends the remaining 400 from offset 600.
        ssize_t off = 0;
        while (off < n) {
            const ssize_t w = ::write(to, buf + off, static_cast<std::size_t>(n - off));
            if (w <= 0) {
                ::shutdown(from, SHUT_RDWR);
                return;
            }
            off += w;
        }
    }
    ::shutdown(to, SHUT_WR);
}

// Owns `client` and closes it on both ways out. When the target does not accept the connection,
// the client just sees its own connection close.
void relay(int client, int upstream_port) {
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(upstream_port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(client);
        if (upstream >= 0) {
            ::close(upstream);
        }
        return;
    }
    // The two directions must run at the same time, since either side may talk first. Both pumps
    // have ended before the descriptors are closed, so neither can touch a number the system has
    // handed out again.
    std::thread back([client, upstream] { pump(upstream, client); });
    pump(client, upstream);
    back.join();
    ::close(client);
    ::close(upstream);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string all;
    for (const auto& a : args) {
        all += a + "\n";
    }
    // Recorded before the checks, so a test can also look at a command line that is refused.
    write_state("argv", all);

    // Seven arguments without --no-tls-verify, eight with it.
    if (args.size() != 7 && args.size() != 8) {
        return usage();
    }
    if (args[0] != "tunnel" || args[1] != "--protocol" || args[2] != "auto" || args[3] != "--url" ||
        args[5] != "--http-host-header") {
        return usage();
    }
    const std::string& url = args[4];
    std::string rest;
    if (url.rfind("http://localhost:", 0) == 0) {
        rest = url.substr(17);
    } else if (url.rfind("https://localhost:", 0) == 0) {
        rest = url.substr(18);
    } else {
        return usage();
    }
    // The host header has to repeat the text after the URL's colon exactly: with `rest` "8080",
    // "localhost:8081" is refused.
    if (args[6] != "localhost:" + rest || (args.size() == 8 && args[7] != "--no-tls-verify")) {
        return usage();
    }
    // atoi() gives 0 for text that does not start with a number, so the range check refuses that
    // together with port 0 and, say, 65536.
    const int upstream_port = std::atoi(rest.c_str());
    if (upstream_port <= 0 || upstream_port > 65535) {
        return usage();
    }

    // Presence alone counts here, so even an empty value makes the process ignore SIGTERM.
    if (std::getenv("FAKE_TUNNEL_IGNORE_TERM") != nullptr) {
        std::signal(SIGTERM, SIG_IGN);
    }

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0 from the initialisation, which lets the system choose a free one;
    // getsockname() reads the choice back into `addr` further down.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 64) != 0) {
        std::perror("listen");
        return 1;
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    // Written after listen() has succeeded, so whoever reads the port can connect at once.
    write_state("port", std::to_string(ntohs(addr.sin_port)));

    std::fprintf(stderr, "INF Starting tunnel tunnelID=\n");
    if (std::getenv("FAKE_TUNNEL_NO_URL") == nullptr) {
        std::mt19937_64 rng(std::random_device{}());
        static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz";
        std::string label;
        // Gives three words of six letters joined by hyphens, in the shape of
        // "abcdef-ghijkl-mnopqr".
        for (int word = 0; word < 3; ++word) {
            if (word > 0) {
                label += '-';
            }
            for (int i = 0; i < 6; ++i) {
                label += kLetters[rng() % 26];
            }
        }
        const std::string domain = env_or("FAKE_TUNNEL_DOMAIN", "trycloudflare.com");
        std::fprintf(stderr, "INF |  Your quick Tunnel has been created! Visit it at (it may take some time to be "
                             "reachable):  |\n");
        std::fprintf(stderr, "INF |  https://%s.%s  |\n", label.c_str(), domain.c_str());
        std::fflush(stderr);
    }

    if (const char* after = std::getenv("FAKE_TUNNEL_EXIT_AFTER_MS")) {
        const int code = std::atoi(env_or("FAKE_TUNNEL_EXIT_CODE", "1").c_str());
        const long ms = std::atol(after);
        // Needs its own thread because the main one stays in the accept loop. _Exit() ends the
        // process with `code` without running static destructors or exit handlers, which relay
        // threads still at work could otherwise collide with.
        std::thread([ms, code] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            std::fprintf(stderr, "ERR tunnel connection lost\n");
            std::fflush(stderr);
            std::_Exit(code);
        }).detach();
    }

    // The loop has no way out of its own: the process ends by a signal or by the timer thread
    // above.
    for (;;) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        // Nobody joins these threads; relay() gets its arguments by value and closes the client
        // itself.
        std::thread(relay, client, upstream_port).detach();
    }
}
