// fake_tolvex: a stand-in for the `tolvex` program in daemon-control tests.
// Tests link it under the name `tolvex` (so that `ps -o comm=` shows that
// name) and let the code under test start it as
//
//   tolvex daemon run --data-dir DIR
//
// It then behaves like a small daemon: it writes DIR/daemon.pid, listens on
// DIR/tolvex.sock and answers JSON-RPC lines, one connection per thread.
// What it does is read from DIR.fake/fake.conf, beside the data directory,
// so that the data directory holds only what a daemon writes there
// (key=value lines, all optional):
//
//   protocol=38,39    the protocol version server_info reports, by start:
//                     the first start of this data directory reports the
//                     first number, the second start the second, and so on
//                     (the last one repeats); "none" answers server_info
//                     with -32601 like a daemon older than that method
//   socket=never      never create the socket (the pid file is still written)
//   shutdown=ignore   answer "shutdown" but keep running
//   sigterm=ignore    ignore SIGTERM (SIGKILL still ends it)
//   lifetime=N        exit after N seconds whatever happens (default 60), so
//                     that a failed test never leaves it behind
//
// Every start and every request is appended to DIR.fake/fake-events.log, one line
// each:  "start pid=.. ppid=.. pgid=.. sid=.."  and  "request <line>".
// It writes one line to stdout and one to stderr at start (they end up in
// daemon.log). On "shutdown" (unless ignored) and on SIGTERM (unless
// ignored) it removes its socket and pid file and exits 0; other methods
// get the result null.

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string g_dir;
std::string g_fake_dir; // the test's files: DIR.fake
std::string g_socket;
std::string g_pidfile;
std::map<std::string, std::string> g_conf;
std::mutex g_log_mutex;

void append_event(const std::string& line) {
    std::lock_guard lock(g_log_mutex);
    const std::string path = g_fake_dir + "/fake-events.log";
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    const std::string text = line + "\n";
    [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
    ::close(fd);
}

int count_starts() {
    std::ifstream in(g_fake_dir + "/fake-events.log");
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        if (line.rfind("start ", 0) == 0) {
            ++n;
        }
    }
    return n;
}

void read_conf() {
    std::ifstream in(g_fake_dir + "/fake.conf");
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) {
            g_conf[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
}

std::string conf(const std::string& key, const std::string& fallback = "") {
    auto it = g_conf.find(key);
    return it == g_conf.end() ? fallback : it->second;
}

// Async-signal-safe: also run from the SIGTERM handler.
void remove_files_and_exit() {
    ::unlink(g_socket.c_str());
    ::unlink(g_pidfile.c_str());
    ::_exit(0);
}

void on_sigterm(int) {
    remove_files_and_exit();
}

void write_pid_file() {
    const std::string tmp = g_dir + "/.daemon.pid.fake.tmp";
    const std::string text = std::to_string(::getpid());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
    ::close(fd);
    ::rename(tmp.c_str(), g_pidfile.c_str());
}

bool send_line(int fd, const nlohmann::json& value) {
    const std::string text = value.dump() + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void serve(int fd, const std::string& protocol) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
        const auto newline = buffer.find('\n');
        if (newline == std::string::npos) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) {
                break;
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        const std::string line = buffer.substr(0, newline);
        buffer.erase(0, newline + 1);
        append_event("request " + line);
        auto request = nlohmann::json::parse(line, nullptr, false);
        if (!request.is_object()) {
            continue;
        }
        nlohmann::json reply = {{"jsonrpc", "2.0"}, {"id", request.value("id", nlohmann::json())}};
        const std::string method = request.value("method", "");
        if (method == "server_info") {
            if (protocol == "none") {
                reply["error"] = {{"code", -32601}, {"message", "unknown method: server_info"}};
            } else {
                reply["result"] = {{"protocol_version", std::stoul(protocol)},
                                   {"daemon_version", "fake"},
                                   {"pid", ::getpid()}};
            }
        } else {
            reply["result"] = nullptr;
        }
        const bool sent = send_line(fd, reply);
        if (method == "shutdown" && conf("shutdown") != "ignore") {
            remove_files_and_exit();
        }
        if (!sent) {
            break;
        }
    }
    ::close(fd);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5 || std::strcmp(argv[1], "daemon") != 0 || std::strcmp(argv[2], "run") != 0 ||
        std::strcmp(argv[3], "--data-dir") != 0) {
        std::fprintf(stderr, "fake_tolvex: unexpected arguments\n");
        return 2;
    }
    g_dir = argv[4];
    g_fake_dir = g_dir + ".fake";
    g_socket = g_dir + "/tolvex.sock";
    g_pidfile = g_dir + "/daemon.pid";
    read_conf();
    ::alarm(static_cast<unsigned>(std::stoul(conf("lifetime", "60"))));

    if (conf("sigterm") == "ignore") {
        ::signal(SIGTERM, SIG_IGN);
    } else {
        ::signal(SIGTERM, on_sigterm);
    }

    const int start = count_starts();
    std::vector<std::string> protocols;
    {
        std::stringstream list(conf("protocol", "39"));
        std::string item;
        while (std::getline(list, item, ',')) {
            protocols.push_back(item);
        }
    }
    const std::string protocol =
        protocols.empty() ? "39" : protocols[std::min<std::size_t>(start, protocols.size() - 1)];

    append_event("start pid=" + std::to_string(::getpid()) + " ppid=" + std::to_string(::getppid()) +
                 " pgid=" + std::to_string(::getpgrp()) + " sid=" + std::to_string(::getsid(0)));
    std::printf("fake daemon %d starting\n", ::getpid());
    std::fflush(stdout);
    std::fprintf(stderr, "fake daemon %d stderr\n", ::getpid());

    write_pid_file();
    if (conf("socket") == "never") {
        for (;;) {
            ::pause();
        }
    }

    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, g_socket.c_str(), sizeof addr.sun_path - 1);
    ::unlink(g_socket.c_str());
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 64) != 0) {
        std::fprintf(stderr, "fake_tolvex: cannot listen: %s\n", std::strerror(errno));
        return 1;
    }
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) {
                continue;
            }
            return 1;
        }
        std::thread(serve, fd, protocol).detach();
    }
}
