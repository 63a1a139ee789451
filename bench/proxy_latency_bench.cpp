// What the reverse proxy costs a request, and how soon a route change is
// served: Caddy run by the proxy manager the way the daemon runs it (binding
// its own ports, so inside a private network namespace; needs root), in
// front of a small keep-alive HTTP server standing in for a dev server, and
// the capture listener of a project with capture on (its access events
// stored in a real capture store, on a runtime of its own threads as in the
// daemon).
//
//   BM_DirectRequest     GET / straight to the dev server
//   BM_ProxiedRequest    the same GET through Caddy (Host: a.test)
//   BM_PairedFront       per iteration the same GET three ways, in turn and
//                        in a rotating order: direct, through Caddy alone
//                        (a.test) and through Caddy and the capture listener
//                        (c.test, the daemon's route for a captured
//                        project). Reports p50/p99 of each path, the
//                        listener's share (front minus Caddy alone) and the
//                        whole front's (front minus direct), and p99 of the
//                        front over p99 of Caddy alone.
//   BM_RouteChangeToServing
//                        from set_routes with a new project until Caddy
//                        answers for its host with the page
// Each request benchmark reports p50_us and p99_us of its own run.
//
// TOLVEX_BENCH_THREADS sets the capture runtime's threads (default 2).

#include "core/capture/store.hpp"
#include "core/proxy/actor.hpp"
#include "core/proxy/manager.hpp"
#include "core/proxy/middleware/manager.hpp"
#include "core/runtime/blocking.hpp"
#include "loopback_dev_server.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace tolvex;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

const char* const kDevPage = "<!doctype html><title>dev</title><p>hello</p>";
constexpr Uuid kCapturedProject = Uuid::from_literal("b0b0b0b0-0000-4000-8000-0000000000c1");

std::uint16_t free_loopback_port() {
    boost::asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    return probe.local_endpoint().port();
}

// The capture store and the project's capture listener in front of the dev
// server, served by their own threads as the daemon's runtime serves them.
struct CaptureFront {
    CaptureFront(const std::filesystem::path& root, std::uint16_t upstream) {
        auto opened = capture::EventStoreHandle::spawn(root / "logs", capture::kDaemonRowCap, capture::kDaemonByteCap);
        if (!opened) {
            return;
        }
        store.emplace(std::move(*opened));
        manager = std::make_shared<proxy::middleware::CaptureMiddlewareManager>(io.get_executor(), *store);
        const char* wanted = std::getenv("TOLVEX_BENCH_THREADS");
        const int count = wanted != nullptr ? std::max(1, std::atoi(wanted)) : 2;
        for (int i = 0; i < count; ++i) {
            threads.emplace_back([this] { io.run(); });
        }
        port = free_loopback_port();
        std::promise<bool> added;
        auto result = added.get_future();
        (void)rt::spawn(io.get_executor(), [](std::shared_ptr<proxy::middleware::CaptureMiddlewareManager> m,
                                              std::uint16_t listen, std::uint16_t dev,
                                              std::promise<bool> done) -> rt::Awaitable<void> {
            auto r = co_await m->add(kCapturedProject, listen, dev, false, {});
            done.set_value(r.has_value());
        }(manager, port, upstream, std::move(added)));
        ok = result.get();
    }
    ~CaptureFront() {
        if (manager) {
            std::promise<void> closed;
            auto done = closed.get_future();
            (void)rt::spawn(io.get_executor(), [](std::shared_ptr<proxy::middleware::CaptureMiddlewareManager> m,
                                                  capture::EventStoreHandle events,
                                                  std::promise<void> finished) -> rt::Awaitable<void> {
                co_await m->remove(kCapturedProject);
                co_await events.shutdown();
                finished.set_value();
            }(manager, *store, std::move(closed)));
            (void)done.wait_for(std::chrono::seconds(10));
        }
        work.reset();
        io.stop();
        for (auto& t : threads) {
            t.join();
        }
    }

    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
        boost::asio::make_work_guard(io);
    std::optional<capture::EventStoreHandle> store;
    std::shared_ptr<proxy::middleware::CaptureMiddlewareManager> manager;
    std::vector<std::thread> threads;
    std::uint16_t port = 0;
    bool ok = false;
};

// One keep-alive connection; returns the status of each GET.
class Client {
public:
    explicit Client(std::uint16_t port) : socket_(io_) {
        socket_.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
        socket_.set_option(tcp::no_delay(true));
    }
    // The status, and whether the body is the dev server's page (Caddy
    // answers a host it has no route for with an empty 200).
    std::pair<unsigned, bool> get(const std::string& host) {
        http::request<http::empty_body> request(http::verb::get, "/", 11);
        request.set(http::field::host, host);
        request.keep_alive(true);
        http::write(socket_, request);
        http::response<http::string_body> response;
        http::read(socket_, buffer_, response);
        return {response.result_int(), response.body().find("hello") != std::string::npos};
    }

private:
    boost::asio::io_context io_;
    tcp::socket socket_;
    beast::flat_buffer buffer_;
};

struct Stack {
    ~Stack() {
        if (actor) {
            (void)run(actor->stop());
        }
        actor.reset();
        capture.reset();
        if (!root.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(root, ec);
        }
    }

    std::filesystem::path root;
    std::unique_ptr<bench::LoopbackDevServer> dev;
    std::unique_ptr<CaptureFront> capture;
    boost::asio::io_context io;
    std::shared_ptr<proxy::ProxyActorTask> actor;
    std::optional<rt::Receiver<logs::LogEntry>> log_rx;
    std::string error;

    template <class T>
    T run(rt::Awaitable<T> task) {
        std::optional<T> out;
        rt::spawn(io.get_executor(), [](rt::Awaitable<T> t, std::optional<T>* o) -> rt::Awaitable<void> {
            o->emplace(co_await std::move(t));
        }(std::move(task), &out));
        io.restart();
        while (!out) {
            io.run_one_for(std::chrono::milliseconds(10));
            while (log_rx && log_rx->try_recv()) {
            }
        }
        return std::move(*out);
    }
};

proxy::ProxyRoute route(const std::string& name, std::uint16_t port) {
    proxy::ProxyRoute r;
    r.name = name;
    r.tld = "test";
    r.upstream_port = port;
    return r;
}

// Caddy on :80 of a private network namespace with one route to the dev
// server; `error` says why when it cannot be set up here. Destroyed at exit:
// the actor's task goes with the context, and with it Caddy.
Stack& stack() {
    static Stack st;
    static const bool ready = [] {
        if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
            st.error = "needs root for a private network namespace";
            return false;
        }
        char tmpl[] = "/tmp/tolvex-proxy-bench-XXXXXX";
        st.root = ::mkdtemp(tmpl);
        for (const char* sub : {"home", "config", "data", "cache"}) {
            std::filesystem::create_directories(st.root / sub);
        }
        st.dev = std::make_unique<bench::LoopbackDevServer>(kDevPage);
        st.capture = std::make_unique<CaptureFront>(st.root, st.dev->port());
        if (!st.capture->ok) {
            st.error = "the capture listener could not be added";
            return false;
        }
        auto [tx, rx] = rt::channel<logs::LogEntry>(4096);
        st.log_rx.emplace(std::move(rx));
        // Plain HTTP keeps TLS out of the figures; the routing is the same.
        // Caddy gets an empty environment and so keeps its state under its
        // working directory, the proxy directory in the temporary root.
        proxy::ProxyManager manager(st.root / "caddy", "/usr/bin/caddy", "test", false, std::move(tx), std::nullopt,
                                    nullptr);
        manager.set_routes({route("a", st.dev->port()), route("c", st.capture->port)});
        st.actor = proxy::spawn_proxy_actor(st.io.get_executor(), std::move(manager));
        auto started = st.run(st.actor->start({}));
        if (!started) {
            st.error = started.error().display();
        }
        return started.has_value();
    }();
    (void)ready;
    return st;
}

void report_percentiles(benchmark::State& state, std::vector<double>& samples) {
    if (samples.empty()) {
        return;
    }
    std::sort(samples.begin(), samples.end());
    state.counters["p50_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

void measure(benchmark::State& state, std::uint16_t port, const std::string& host) {
    Client client(port);
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (client.get(host) != std::pair<unsigned, bool>{200, true}) {
            state.SkipWithError("not answered with 200");
            return;
        }
        samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    report_percentiles(state, samples);
}

void BM_DirectRequest(benchmark::State& state) {
    Stack& s = stack();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    measure(state, s.dev->port(), "127.0.0.1");
}

void BM_ProxiedRequest(benchmark::State& state) {
    Stack& s = stack();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    measure(state, 80, "a.test");
}

double percentile(std::vector<double> samples, std::size_t per_hundred) {
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, samples.size() * per_hundred / 100)];
}

void BM_PairedFront(benchmark::State& state) {
    Stack& s = stack();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    Client direct(s.dev->port());
    Client caddy(80);
    Client front(80);
    std::vector<double> samples[3];
    std::uint64_t round = 0;
    const auto once = [&](int path) {
        Client& client = path == 0 ? direct : path == 1 ? caddy : front;
        const std::string host = path == 0 ? "127.0.0.1" : path == 1 ? "a.test" : "c.test";
        const auto start = std::chrono::steady_clock::now();
        const bool ok = client.get(host) == std::pair<unsigned, bool>{200, true};
        samples[path].push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        return ok;
    };
    for (auto _ : state) {
        // Each path goes first, second and third in turn, so that none
        // always finds the caches warm from the one before.
        for (int k = 0; k < 3; ++k) {
            if (!once(static_cast<int>((round + static_cast<std::uint64_t>(k)) % 3))) {
                state.SkipWithError("not answered with 200");
                return;
            }
        }
        ++round;
    }
    const double direct_p50 = percentile(samples[0], 50);
    const double caddy_p50 = percentile(samples[1], 50);
    const double front_p50 = percentile(samples[2], 50);
    const double direct_p99 = percentile(samples[0], 99);
    const double caddy_p99 = percentile(samples[1], 99);
    const double front_p99 = percentile(samples[2], 99);
    state.counters["direct_p50_us"] = direct_p50;
    state.counters["direct_p99_us"] = direct_p99;
    state.counters["caddy_p50_us"] = caddy_p50;
    state.counters["caddy_p99_us"] = caddy_p99;
    state.counters["front_p50_us"] = front_p50;
    state.counters["front_p99_us"] = front_p99;
    state.counters["listener_p50_us"] = front_p50 - caddy_p50;
    state.counters["listener_p99_us"] = front_p99 - caddy_p99;
    state.counters["front_over_direct_p50_us"] = front_p50 - direct_p50;
    state.counters["front_over_direct_p99_us"] = front_p99 - direct_p99;
    state.counters["front_over_caddy_p99_x"] = front_p99 / caddy_p99;
}

void BM_RouteChangeToServing(benchmark::State& state) {
    Stack& s = stack();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    int round = 0;
    for (auto _ : state) {
        const std::string name = "p" + std::to_string(round++);
        std::vector<proxy::ProxyRoute> routes{route("a", s.dev->port()), route("c", s.capture->port),
                                              route(name, s.dev->port())};
        auto applied = s.run(s.actor->set_routes(std::move(routes)));
        if (!applied) {
            state.SkipWithError(applied.error().display().c_str());
            return;
        }
        Client client(80);
        while (!client.get(name + ".test").second) {
        }
    }
}

BENCHMARK(BM_DirectRequest)->Unit(benchmark::kMicrosecond)->Iterations(5000);
BENCHMARK(BM_ProxiedRequest)->Unit(benchmark::kMicrosecond)->Iterations(5000);
BENCHMARK(BM_PairedFront)->Unit(benchmark::kMicrosecond)->Iterations(3000);
BENCHMARK(BM_RouteChangeToServing)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace
