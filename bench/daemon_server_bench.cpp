// The daemon's server over its real Unix socket, against the built program
// running `daemon run` as this process's child on a temporary data directory:
//
//   BM_Requests/<method>/<connections>
//                         requests answered per second (counter
//                         requests_per_second), each connection sending its
//                         requests back to back, one answer awaited before
//                         the next request
//   BM_PingRoundTrip      one `ping` round trip beside the same line echoed
//                         by a bare Unix-socket echo thread, interleaved in
//                         one loop: p50 and p99 of each in microseconds and
//                         their ratios (goal: the daemon within 2x the echo)
//   BM_IdleRss/<projects> the daemon's resident memory once it has settled,
//                         with that many projects registered (goal with 20:
//                         10 MB or less)
//   BM_BurstRss           the daemon's resident memory before and after 200
//                         clients at once each send a `ping`, a malformed
//                         line, a line of 8 MiB + 1 byte and a subscription,
//                         the growth (what of it the daemon allocated and
//                         what it mapped from its program), the growth after
//                         a second such burst, the peak, the descriptors the daemon
//                         holds before and after (so that memory held by
//                         connections left open is told apart from memory
//                         the allocator keeps), how many clients did not
//                         get every answer right, and how long the requests
//                         of `tolvex status` (a connection, `list_units`,
//                         `list_snapshots`) took during the first burst, p50
//                         and slowest (goal: back at the idle level, a peak
//                         under 100 MB, status under 50 ms, no failed client)
//
// The daemon does not answer `add_project` yet, so projects are registered
// the way the daemon finds them on disk: real project directories detected
// by the framework registry and written to the data directory's
// projects.json before the daemon boots.
//
// Figures are counters; nothing here asserts on time.

#include "core/daemon/protocol.hpp"
#include "core/frameworks/dev/registry.hpp"
#include "core/projects/registry.hpp"
#include "core/wrangler/project_reader.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string request_line(const std::string& method, long id) {
    return R"({"jsonrpc":"2.0","method":")" + method + R"(","params":null,"id":)" + std::to_string(id) +
           R"(,"protocol_version":)" + std::to_string(tolvex::daemon::PROTOCOL_VERSION) + "}\n";
}

nlohmann::json parse(const std::string& line) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    return j.is_discarded() || !j.is_object() ? nlohmann::json::object() : j;
}

// One blocking client connection with send and receive deadlines.
class Conn {
public:
    explicit Conn(const std::string& socket) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
        timeval deadline{120, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &deadline, sizeof deadline);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Conn() { ::close(fd_); }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    bool connected() const { return connected_; }

    bool send(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The next line without its line feed; none at the end of the stream or
    // when nothing came in time.
    std::optional<std::string> line() {
        for (;;) {
            if (auto nl = buffer_.find('\n', scanned_); nl != std::string::npos) {
                std::string out = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                scanned_ = 0;
                return out;
            }
            scanned_ = buffer_.size();
            char chunk[65536];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                return std::nullopt;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Sends `request` and reads one line back.
    std::optional<std::string> round_trip(const std::string& request) {
        if (!send(request)) {
            return std::nullopt;
        }
        return line();
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string buffer_;
    std::size_t scanned_ = 0;
};

// Resident memory of `pid` from /proc (VmRSS, or VmHWM for the peak), in KiB;
// 0 when it cannot be read.
long proc_status_kib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
        }
    }
    return 0;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// A short temporary root (the socket path limit), a HOME and a PATH whose
// first entry holds a stand-in `systemctl` answering the login agent check.
class Scratch {
public:
    Scratch() {
        char templ[] = "/tmp/txb-XXXXXX";
        if (::mkdtemp(templ) == nullptr) {
            std::abort();
        }
        root_ = templ;
        fs::create_directories(root_ / "bin");
        fs::create_directories(root_ / "home");
        fs::create_directories(data());
        const auto systemctl = root_ / "bin" / "systemctl";
        std::ofstream(systemctl) << "#!/bin/sh\nexit 1\n";
        fs::permissions(systemctl, fs::perms::owner_all);
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const fs::path& root() const { return root_; }
    fs::path data() const { return root_ / "d"; }
    std::string socket() const { return (data() / "tolvex.sock").string(); }

private:
    fs::path root_;
};

// Registers `count` small Vite projects in the data directory's
// projects.json, as the daemon will find them at boot; how many it holds.
std::size_t register_projects(const Scratch& scratch, int count) {
    const tolvex::frameworks::FrameworkRegistry detector;
    const tolvex::wrangler::WranglerFileReader wrangler;
    tolvex::projects::ProjectRegistry registry;
    for (int i = 0; i < count; ++i) {
        const auto dir = scratch.root() / "projects" / ("site-" + std::to_string(i));
        fs::create_directories(dir / "src");
        std::ofstream(dir / "package.json")
            << R"({"name":"site-)" << i
            << R"(","private":true,"scripts":{"dev":"vite"},"devDependencies":{"vite":"^5.4.0"}})";
        std::ofstream(dir / "index.html") << "<!doctype html><script type=\"module\" src=\"/src/main.js\"></script>\n";
        std::ofstream(dir / "src" / "main.js") << "document.body.textContent = 'hello';\n";
        const auto detection = detector.detect(dir);
        if (!detection || !registry.add(dir, *detection, std::nullopt, wrangler)) {
            return registry.projects.size();
        }
    }
    if (count > 0 && !registry.save(scratch.data() / "projects.json")) {
        return 0;
    }
    return registry.projects.size();
}

// `tolvex --data-dir <data> daemon run` as this process's child, standard
// error to a file beside the data directory; stopped with SIGTERM at the end.
class DaemonProcess {
public:
    explicit DaemonProcess(const Scratch& scratch) : socket_(scratch.socket()) {
        std::vector<std::string> argv_s{TOLVEX_PATH, "--data-dir", scratch.data().string(), "daemon", "run"};
        std::vector<char*> argv;
        for (auto& a : argv_s) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        const char* path = std::getenv("PATH");
        std::vector<std::string> env_s{
            "HOME=" + (scratch.root() / "home").string(),
            "PATH=" + (scratch.root() / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")};
        // Allocator settings pass through, to compare how memory comes back.
        if (const char* tunables = std::getenv("GLIBC_TUNABLES"); tunables != nullptr) {
            env_s.push_back(std::string("GLIBC_TUNABLES=") + tunables);
        }
        std::vector<char*> envp;
        for (auto& e : env_s) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        const auto err = (scratch.root() / "daemon.err").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        // The socket file exists a moment before the daemon listens on it:
        // an answered ping says it serves.
        const auto deadline = Clock::now() + 60s;
        while (pid_ > 0 && Clock::now() < deadline && !serving()) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        ok_ = pid_ > 0 && serving();
    }
    ~DaemonProcess() {
        if (pid_ <= 0) {
            return;
        }
        ::kill(pid_, SIGTERM);
        const auto deadline = Clock::now() + 30s;
        while (::waitpid(pid_, nullptr, WNOHANG) != pid_) {
            if (Clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    bool ok() const { return ok_; }
    pid_t pid() const { return pid_; }
    const std::string& socket() const { return socket_; }

    long rss_kib() const { return proc_status_kib(pid_, "VmRSS"); }
    long peak_kib() const { return proc_status_kib(pid_, "VmHWM"); }

    // Resident memory once it has stopped falling: sampled every 250 ms
    // until five samples in a row lie within 64 KiB of each other (at most
    // 30 s).
    long settled_rss_kib() const {
        long last = rss_kib();
        int steady = 0;
        const auto deadline = Clock::now() + 30s;
        while (Clock::now() < deadline && steady < 4) {
            std::this_thread::sleep_for(250ms);
            const long now = rss_kib();
            steady = std::labs(now - last) < 64 ? steady + 1 : 0;
            last = now;
        }
        return last;
    }

    // How many descriptors the daemon holds open: what is left of
    // connections it has not closed.
    long open_fds() const {
        long n = 0;
        std::error_code ec;
        for (fs::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec), end; !ec && it != end;
             it.increment(ec)) {
            ++n;
        }
        return n;
    }

private:
    bool serving() const {
        Conn conn(socket_);
        if (!conn.connected()) {
            return false;
        }
        const auto answer = conn.round_trip(request_line("ping", 1));
        return answer && parse(*answer).contains("result");
    }

    std::string socket_;
    pid_t pid_ = -1;
    bool ok_ = false;
};

// One daemon on an empty data directory for the throughput and latency
// benchmarks, stopped when the program ends.
DaemonProcess& shared_daemon() {
    static Scratch scratch;
    static DaemonProcess daemon(scratch);
    return daemon;
}

void BM_Requests(benchmark::State& state, const std::string& method) {
    ::signal(SIGPIPE, SIG_IGN);
    auto& daemon = shared_daemon();
    if (!daemon.ok()) {
        state.SkipWithError("the daemon did not start");
        return;
    }
    const auto connections = static_cast<std::size_t>(state.range(0));
    constexpr int kPerConnection = 200;
    std::vector<std::unique_ptr<Conn>> conns;
    for (std::size_t i = 0; i < connections; ++i) {
        conns.push_back(std::make_unique<Conn>(daemon.socket()));
        if (!conns.back()->connected()) {
            state.SkipWithError("cannot connect");
            return;
        }
    }
    const std::string line = request_line(method, 1);
    std::atomic<long> failed{0};
    double seconds = 0;
    for (auto _ : state) {
        // Every connection's thread is started and waiting before the clock
        // starts, so only the requests are timed.
        std::atomic<std::size_t> ready{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < connections; ++i) {
            threads.emplace_back([&, conn = conns[i].get()] {
                ready.fetch_add(1);
                while (!go.load(std::memory_order_acquire)) {
                    std::this_thread::yield();
                }
                for (int r = 0; r < kPerConnection; ++r) {
                    const auto answer = conn->round_trip(line);
                    if (!answer || answer->find("\"result\"") == std::string::npos) {
                        failed.fetch_add(1);
                    }
                }
            });
        }
        while (ready.load() < connections) {
            std::this_thread::yield();
        }
        const auto start = Clock::now();
        go.store(true, std::memory_order_release);
        for (auto& t : threads) {
            t.join();
        }
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        seconds += elapsed;
        state.SetIterationTime(elapsed);
    }
    const double requests = static_cast<double>(state.iterations()) * static_cast<double>(connections) * kPerConnection;
    state.counters["requests_per_second"] = requests / seconds;
    state.counters["failed_requests"] = static_cast<double>(failed.load());
}
BENCHMARK_CAPTURE(BM_Requests, ping, std::string("ping"))
    ->ArgName("connections")
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Requests, list_units, std::string("list_units"))
    ->ArgName("connections")
    ->Arg(1)
    ->Arg(4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A bare line echo on a Unix socket: one thread accepts one connection at a
// time and writes every line it reads back unchanged.
class EchoServer {
public:
    explicit EchoServer(const fs::path& path) : path_(path.string()) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        ok_ = ::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
              ::listen(listener_, 8) == 0;
        if (ok_) {
            thread_ = std::thread([this] { serve(); });
        }
    }
    ~EchoServer() {
        ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) {
            thread_.join();
        }
        ::close(listener_);
        ::unlink(path_.c_str());
    }
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;

    bool ok() const { return ok_; }
    const std::string& path() const { return path_; }

private:
    void serve() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                return;
            }
            std::string buffer;
            char chunk[65536];
            for (;;) {
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) {
                    break;
                }
                buffer.append(chunk, static_cast<std::size_t>(n));
                const auto end = buffer.rfind('\n');
                if (end == std::string::npos) {
                    continue;
                }
                if (::send(fd, buffer.data(), end + 1, MSG_NOSIGNAL) != static_cast<ssize_t>(end + 1)) {
                    break;
                }
                buffer.erase(0, end + 1);
            }
            ::close(fd);
        }
    }

    std::string path_;
    int listener_ = -1;
    bool ok_ = false;
    std::thread thread_;
};

double percentile_us(std::vector<double>& samples, double p) {
    if (samples.empty()) {
        return 0;
    }
    const auto at = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1));
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(at), samples.end());
    return samples[at];
}

void BM_PingRoundTrip(benchmark::State& state) {
    ::signal(SIGPIPE, SIG_IGN);
    auto& daemon = shared_daemon();
    if (!daemon.ok()) {
        state.SkipWithError("the daemon did not start");
        return;
    }
    const Scratch scratch;
    EchoServer echo(scratch.root() / "echo.sock");
    Conn to_daemon(daemon.socket());
    Conn to_echo(echo.path());
    if (!echo.ok() || !to_daemon.connected() || !to_echo.connected()) {
        state.SkipWithError("cannot connect");
        return;
    }
    const std::string line = request_line("ping", 1);
    std::vector<double> daemon_us;
    std::vector<double> echo_us;
    long failed = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const auto answer = to_daemon.round_trip(line);
        const auto t1 = Clock::now();
        const auto echoed = to_echo.round_trip(line);
        const auto t2 = Clock::now();
        if (!answer || answer->find("\"result\"") == std::string::npos || !echoed) {
            ++failed;
        }
        const double ping = std::chrono::duration<double, std::micro>(t1 - t0).count();
        daemon_us.push_back(ping);
        echo_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
        state.SetIterationTime(ping / 1e6);
    }
    const double ping_p50 = percentile_us(daemon_us, 0.50);
    const double ping_p99 = percentile_us(daemon_us, 0.99);
    const double echo_p50 = percentile_us(echo_us, 0.50);
    const double echo_p99 = percentile_us(echo_us, 0.99);
    state.counters["ping_p50_us"] = ping_p50;
    state.counters["ping_p99_us"] = ping_p99;
    state.counters["echo_p50_us"] = echo_p50;
    state.counters["echo_p99_us"] = echo_p99;
    state.counters["p50_ratio"] = echo_p50 > 0 ? ping_p50 / echo_p50 : 0;
    state.counters["p99_ratio"] = echo_p99 > 0 ? ping_p99 / echo_p99 : 0;
    state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_PingRoundTrip)->Iterations(20000)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_IdleRss(benchmark::State& state) {
    const Scratch scratch;
    const auto registered = register_projects(scratch, static_cast<int>(state.range(0)));
    DaemonProcess daemon(scratch);
    if (!daemon.ok()) {
        state.SkipWithError("the daemon did not start");
        return;
    }
    long rss = 0;
    for (auto _ : state) {
        rss = daemon.settled_rss_kib();
    }
    state.counters["projects_registered"] = static_cast<double>(registered);
    state.counters["idle_rss_MiB"] = mib(rss);
    // Of it, what the daemon allocated and what is mapped from files (the
    // program and its libraries).
    state.counters["idle_rss_anon_MiB"] = mib(proc_status_kib(daemon.pid(), "RssAnon"));
    state.counters["idle_rss_file_MiB"] = mib(proc_status_kib(daemon.pid(), "RssFile"));
    state.counters["peak_rss_MiB"] = mib(daemon.peak_kib());
}
BENCHMARK(BM_IdleRss)->ArgName("projects")->Arg(0)->Arg(20)->Iterations(1)->Unit(benchmark::kMillisecond);

// What one client of the burst sends, on two connections: a `ping`, a
// malformed line and an oversized line on the first (which the daemon then
// closes), a subscription on the second. Whether every answer was right.
bool one_client(const std::string& socket, int id, const std::string& oversized) {
    Conn requests(socket);
    Conn stream(socket);
    if (!requests.connected() || !stream.connected()) {
        return false;
    }
    const auto pong = requests.round_trip(request_line("ping", id));
    if (!pong || parse(*pong)["id"] != id) {
        return false;
    }
    const auto refused = requests.round_trip("hello\n");
    if (!refused || parse(*refused)["error"]["code"] != -32602) {
        return false;
    }
    const auto subscribed = stream.round_trip(request_line("subscribe_unit_events", id));
    if (!subscribed || parse(*subscribed)["id"] != id) {
        return false;
    }
    const auto event = stream.line();
    if (!event || parse(*event)["method"] != "units.event") {
        return false;
    }
    // The daemon may close while the tail of the line is still on its way.
    (void)requests.send(oversized);
    const auto too_long = requests.line();
    if (!too_long || parse(*too_long)["error"]["code"] != -32058) {
        return false;
    }
    return !requests.line().has_value();
}

// What `tolvex status` asks the daemon, on a connection of its own: the
// units and the snapshots. How long the answers took in milliseconds; none
// when one was missing.
std::optional<double> status_round_trip_ms(const std::string& socket) {
    const auto start = Clock::now();
    Conn conn(socket);
    for (const char* method : {"list_units", "list_snapshots"}) {
        const auto answer = conn.round_trip(request_line(method, 1));
        if (!answer || !parse(*answer).contains("result")) {
            return std::nullopt;
        }
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The daemon's memory before a burst, after it and after a second one: the
// first burst also maps code and fills caches a fresh daemon has not used
// yet; the second shows whether a burst leaves anything behind.
struct Footprint {
    long rss = 0;
    long anon = 0;
    long file = 0;
};

void BM_BurstRss(benchmark::State& state) {
    ::signal(SIGPIPE, SIG_IGN);
    const Scratch scratch;
    DaemonProcess daemon(scratch);
    if (!daemon.ok()) {
        state.SkipWithError("the daemon did not start");
        return;
    }
    constexpr int kClients = 200;
    // One byte over the limit with its line feed.
    const std::string oversized = std::string(tolvex::daemon::kMaxRequestLineBytes, 'x') + "\n";
    auto footprint = [&] {
        Footprint f;
        f.rss = daemon.settled_rss_kib();
        f.anon = proc_status_kib(daemon.pid(), "RssAnon");
        f.file = proc_status_kib(daemon.pid(), "RssFile");
        return f;
    };
    // Status requests made while the burst lasts, one every 20 ms; a failed
    // one counts as a failed client.
    std::vector<double> status_ms;
    auto burst = [&](std::atomic<int>& failed) {
        std::vector<std::thread> clients;
        clients.reserve(kClients);
        for (int i = 0; i < kClients; ++i) {
            clients.emplace_back([&, i] {
                if (!one_client(daemon.socket(), i + 1, oversized)) {
                    failed.fetch_add(1);
                }
            });
        }
        std::atomic<bool> over{false};
        std::thread status_probe([&] {
            status_ms.clear();
            while (!over.load()) {
                if (const auto ms = status_round_trip_ms(daemon.socket())) {
                    status_ms.push_back(*ms);
                } else {
                    failed.fetch_add(1);
                }
                std::this_thread::sleep_for(20ms);
            }
        });
        for (auto& c : clients) {
            c.join();
        }
        over.store(true);
        status_probe.join();
    };
    Footprint before;
    Footprint after;
    Footprint again;
    long fds_before = 0;
    long fds_after = 0;
    std::atomic<int> failed{0};
    std::vector<double> first_status_ms;
    for (auto _ : state) {
        state.PauseTiming();
        before = footprint();
        fds_before = daemon.open_fds();
        state.ResumeTiming();
        burst(failed);
        state.PauseTiming();
        first_status_ms = status_ms;
        after = footprint();
        fds_after = daemon.open_fds();
        burst(failed);
        again = footprint();
        state.ResumeTiming();
    }
    state.counters["rss_before_MiB"] = mib(before.rss);
    state.counters["rss_after_MiB"] = mib(after.rss);
    state.counters["rss_growth_MiB"] = mib(after.rss - before.rss);
    state.counters["anon_growth_MiB"] = mib(after.anon - before.anon);
    state.counters["file_growth_MiB"] = mib(after.file - before.file);
    state.counters["second_burst_growth_MiB"] = mib(again.rss - after.rss);
    state.counters["rss_peak_MiB"] = mib(daemon.peak_kib());
    state.counters["open_fds_before"] = static_cast<double>(fds_before);
    state.counters["open_fds_after"] = static_cast<double>(fds_after);
    state.counters["failed_clients"] = failed.load();
    state.counters["status_requests"] = static_cast<double>(first_status_ms.size());
    state.counters["status_p50_ms"] = percentile_us(first_status_ms, 0.50);
    state.counters["status_max_ms"] = percentile_us(first_status_ms, 1.0);
}
BENCHMARK(BM_BurstRss)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
