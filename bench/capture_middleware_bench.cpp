// What the capture middleware adds to a request: a keep-alive HTTP server
// standing in for a dev server, reached straight and through a capture
// listener (its events stored in a temporary capture store).
//
//   BM_DirectRequest     GET / straight to the dev server
//   BM_CaptureRequest    the same GET through the middleware (a fetch: no
//                        injection; one access event stored)
//   BM_CapturePageLoad   a document load through the middleware (the agent's
//                        tag inserted into the page)
// Each benchmark reports p50_us and p99_us of its own run.

#include "core/capture/store.hpp"
#include "core/proxy/middleware/manager.hpp"
#include "loopback_dev_server.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

// The add in Stack's constructor and the remove in its destructor must name the same project.
constexpr Uuid kBenchProject = Uuid::from_literal("b0b0b0b0-0000-4000-8000-000000000001");

// Client::get looks for "hello" in the body, so the page must keep that word.
const char* const kDevPage = "<!doctype html><html><head><title>dev</title></head><p>hello</p></html>";

// A blocking client on one connection. Its io_context is never run, since only synchronous calls
// are made; it is declared before the socket that is built on it.
class Client {
public:
    explicit Client(std::uint16_t port) : socket_(io_) {
        socket_.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
        socket_.set_option(tcp::no_delay(true));
    }
    bool get(bool document) {
        http::request<http::empty_body> request(http::verb::get, "/", 11);
        request.set(http::field::host, "a.test");
        // This header is the only difference between the page load and the plain fetch.
        request.set("sec-fetch-dest", document ? "document" : "empty");
        request.keep_alive(true);
        http::write(socket_, request);
        http::response<http::string_body> response;
        // The buffer is a member because a read may take in more bytes than one response needs;
        // the surplus must be there for the next call.
        http::read(socket_, buffer_, response);
        // A substring search still succeeds when the middleware has inserted its tag into the
        // page. The status code is not looked at.
        return response.body().find("hello") != std::string::npos;
    }

private:
    boost::asio::io_context io_;
    tcp::socket socket_;
    beast::flat_buffer buffer_;
};

std::uint16_t free_loopback_port() {
    boost::asio::io_context io;
    // Port 0 lets the system pick an unused port. The probe closes on return, which frees the
    // number for the listener.
    tcp::acceptor probe(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    return probe.local_endpoint().port();
}

struct Stack {
    Stack() {
        root = std::filesystem::temp_directory_path() / ("tolvex-capture-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(root);
        auto opened = capture::EventStoreHandle::spawn(root, capture::kDaemonRowCap, capture::kDaemonByteCap);
        store.emplace(std::move(*opened));
        manager = std::make_shared<proxy::middleware::CaptureMiddlewareManager>(io.get_executor(), *store);
        // The daemon runs its context on every core; TOLVEX_BENCH_THREADS
        // narrows that down to see what the hand-offs between threads cost.
        const char* wanted = std::getenv("TOLVEX_BENCH_THREADS");
        // Unset gives 2 threads and "4" gives 4. Text that is no number reads as 0 and is raised
        // to 1, as without a thread the wait for the listener below would never end.
        const int count = wanted != nullptr ? std::max(1, std::atoi(wanted)) : 2;
        for (int i = 0; i < count; ++i) {
            threads.emplace_back([this] { io.run(); });
        }
        listen_port = free_loopback_port();
        std::promise<bool> added;
        // The future is taken first because the promise is then moved into the coroutine, which
        // fulfils it from a context thread.
        auto result = added.get_future();
        (void)rt::spawn(io.get_executor(), [](std::shared_ptr<proxy::middleware::CaptureMiddlewareManager> m,
                                              std::uint16_t port, std::uint16_t upstream,
                                              std::promise<bool> done) -> rt::Awaitable<void> {
            auto r = co_await m->add(kBenchProject, port, upstream, false, {});
            done.set_value(r.has_value());
        }(manager, listen_port, dev.port(), std::move(added)));
        // Blocks until the add has finished, so both ok and the listener are settled before any
        // benchmark reads them.
        ok = result.get();
    }
    ~Stack() {
        // The listener and the store go while the context still runs their
        // tasks and replies.
        std::promise<void> closed;
        auto done = closed.get_future();
        (void)rt::spawn(io.get_executor(), [](std::shared_ptr<proxy::middleware::CaptureMiddlewareManager> m,
                                              capture::EventStoreHandle events,
                                              std::promise<void> finished) -> rt::Awaitable<void> {
            // The listener goes first, so the store it feeds is still open while it is being
            // removed.
            co_await m->remove(kBenchProject);
            co_await events.shutdown();
            finished.set_value();
        }(manager, *store, std::move(closed)));
        (void)done.wait_for(std::chrono::seconds(10));
        // Dropping the guard and stopping the context makes every run() return. The joins must
        // follow, because destroying a joinable std::thread terminates the program.
        work.reset();
        io.stop();
        for (auto& t : threads) {
            t.join();
        }
        std::error_code ec;
        // The error_code overload reports a failed removal without throwing out of the destructor.
        std::filesystem::remove_all(root, ec);
    }

    // Members are built in this order and destroyed in reverse: the dev server is up before the
    // constructor body asks for its port, and the context outlives the guard, store handle and
    // manager declared after it.
    bench::LoopbackDevServer dev{kDevPage};
    std::filesystem::path root;
    boost::asio::io_context io;
    // Keeps run() from returning while nothing is queued; the threads start before the first task
    // is spawned.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
        boost::asio::make_work_guard(io);
    std::optional<capture::EventStoreHandle> store;
    std::shared_ptr<proxy::middleware::CaptureMiddlewareManager> manager;
    std::vector<std::thread> threads;
    std::uint16_t listen_port = 0;
    bool ok = false;
};

Stack& stack() {
    // Built on first use and shared by all three benchmarks, so the direct requests are measured
    // with the same threads and listener present. It is torn down at program exit.
    static Stack st;
    return st;
}

void report_percentiles(benchmark::State& state, std::vector<double>& samples) {
    if (samples.empty()) {
        return;
    }
    // Sorts the caller's samples in place, then picks by index without interpolating: with 5000
    // samples p50 is index 2500 and p99 index 4950. A single sample gives index 0 for both.
    std::sort(samples.begin(), samples.end());
    state.counters["p50_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

void run_requests(benchmark::State& state, std::uint16_t port, bool document) {
    // Connecting happens before the loop, so connection setup is in neither the samples nor the
    // benchmark's time.
    Client client(port);
    std::vector<double> samples;
    for (auto _ : state) {
        const auto begun = std::chrono::steady_clock::now();
        if (!client.get(document)) {
            state.SkipWithError("the page did not come back");
            // A failed request ends the run before the percentiles are reported, so no figures
            // come from a partial sample.
            return;
        }
        samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begun).count());
    }
    report_percentiles(state, samples);
}

void BM_DirectRequest(benchmark::State& state) {
    // Needs no check of ok, since this path does not touch the capture listener.
    run_requests(state, stack().dev.port(), false);
}
// The fixed count gives each benchmark the same number of samples, leaving 49 above the p99 index.
BENCHMARK(BM_DirectRequest)->Iterations(5000);

void BM_CaptureRequest(benchmark::State& state) {
    if (!stack().ok) {
        state.SkipWithError("the capture listener could not be added");
        return;
    }
    run_requests(state, stack().listen_port, false);
}
BENCHMARK(BM_CaptureRequest)->Iterations(5000);

void BM_CapturePageLoad(benchmark::State& state) {
    if (!stack().ok) {
        state.SkipWithError("the capture listener could not be added");
        return;
    }
    run_requests(state, stack().listen_port, true);
}
BENCHMARK(BM_CapturePageLoad)->Iterations(5000);

} // namespace
