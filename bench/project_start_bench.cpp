// The start overhead of a project whose toolchain is in place: from the
// start request to the point where the dev server can be spawned, with the
// runtime installed and nothing to supply (goal: under 50 ms).
//
//   BM_ResolveStartToolchain   resolve_node_and_tool for an npm project
//                              pinned by .nvmrc, with three installed
//                              runtimes and the silent progress reporter
//   BM_StartPairedWithServer   `tolvex start` of a plain Node.js server
//                              against a warm daemon, beside the same
//                              project started by hand, in turn and in
//                              the same run: the dev script through the
//                              package manager (`npm run dev`, the command
//                              the daemon runs: script_ms, gap_script_ms)
//                              and the bare server (`node server.js`:
//                              node_ms, gap_node_ms), each timed to its
//                              first answer (goal: start within 50 ms of
//                              the dev script's own). The server prints
//                              nothing, so the start is seen by the
//                              health checks alone. Needs the test
//                              dependencies' Node.js (scripts/fetch-test-deps).

#include "core/node/manager.hpp"
#include "core/projects/runtime/start_resolution.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/executor.hpp"
#include "run_program.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tolvex;

std::filesystem::path start_bench_dir() {
    char tmpl[] = "/tmp/tolvex-start-bench-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (dir == nullptr) {
        std::abort();
    }
    return dir;
}

void BM_ResolveStartToolchain(benchmark::State& state) {
    const auto root = start_bench_dir();
    for (const char* version : {"v20.18.0", "v22.0.0", "v22.11.0"}) {
        const auto bin = root / "runtimes" / version / "bin";
        std::filesystem::create_directories(bin);
        std::ofstream(bin / "node") << "#!/bin/sh\n";
        ::chmod((bin / "node").c_str(), 0755);
    }
    std::filesystem::create_directories(root / "app");
    std::ofstream(root / "app/package.json") << R"({"name":"shop","scripts":{"dev":"vite"}})";
    std::ofstream(root / "app/.nvmrc") << "22\n";

    auto manager = node::NodeManager::create(root / "runtimes");
    if (!manager) {
        state.SkipWithError("no runtimes directory");
        return;
    }
    auto [log_tx, log_rx] = rt::channel<logs::LogEntry>(1024);
    projects::Project project;
    project.id = Uuid::new_v4();
    project.name = "shop";
    project.path = root / "app";
    auto installed = manager->list_installed();
    const projects::start_support::StartInputs inputs{
        project, std::nullopt, frameworks::DevCommandPlan{}, *manager, settings::AppSettings{},
        installed ? *installed : std::vector<node::InstalledNode>{}, log_tx,
        std::make_shared<const environment::ResolvedEnvironment>(), root / "data", std::nullopt};

    rt::BlockingPool pool(1);
    projects::SilentProgress progress;
    projects::ManagedToolsUnavailable installer;
    boost::asio::io_context io;
    for (auto _ : state) {
        bool ok = false;
        auto body = [&]() -> rt::Awaitable<void> {
            const projects::start_support::StartTools tools{&pool, &installer, nullptr};
            auto resolved = co_await projects::start_support::resolve_node_and_tool(inputs, progress, tools);
            ok = resolved.has_value();
        };
        auto task = body();
        rt::spawn(io.get_executor(), std::move(task));
        io.restart();
        io.run();
        if (!ok) {
            state.SkipWithError("the toolchain did not resolve");
            break;
        }
    }
    pool.join();
    std::filesystem::remove_all(root);
}

BENCHMARK(BM_ResolveStartToolchain)->Unit(benchmark::kMillisecond);

#ifdef TOLVEX_PATH

// A loopback port free at this moment.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

// Whether an HTTP request to `port` is answered now.
bool answers(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        static constexpr char kRequest[] = "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n";
        char buf[16];
        ok = ::write(fd, kRequest, sizeof kRequest - 1) > 0 && ::read(fd, buf, sizeof buf) > 0;
    }
    ::close(fd);
    return ok;
}

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

void BM_StartPairedWithServer(benchmark::State& state) {
    const char* home_env = std::getenv("HOME");
    const char* cache_env = std::getenv("TOLVEX_TEST_CACHE");
    const std::filesystem::path cache = cache_env != nullptr && *cache_env != '\0'
                                            ? std::filesystem::path(cache_env)
                                            : std::filesystem::path(home_env != nullptr ? home_env : "/root") /
                                                  ".cache" / "tolvex-test";
    const auto runtime = cache / "node" / "runtime";
    if (!std::filesystem::exists(runtime / "bin" / "node")) {
        state.SkipWithError("no test Node.js (run scripts/fetch-test-deps)");
        return;
    }
    char templ[] = "/tmp/tps-XXXXXX";
    if (::mkdtemp(templ) == nullptr) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::filesystem::path root = templ;
    const std::string data = (root / "d").string();
    const auto app = root / "web";
    std::filesystem::create_directories(root / "home");
    std::filesystem::create_directories(root / "d" / "runtimes" / "node");
    std::filesystem::create_directory_symlink(runtime, root / "d" / "runtimes" / "node" / "v22.23.5");
    std::filesystem::create_directories(app);
    std::ofstream(app / "package.json") << R"({"name": "web", "scripts": {"dev": "node server.js"}})";
    std::ofstream(app / "server.js") << "require('http').createServer((q, s) => s.end('up'))"
                                        ".listen(Number(process.env.PORT), '127.0.0.1');\n";
    const std::map<std::string, std::string> env{{"HOME", (root / "home").string()},
                                                 {"https_proxy", "http://127.0.0.1:1"},
                                                 {"HTTPS_PROXY", "http://127.0.0.1:1"}};
    const auto tolvex = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {TOLVEX_PATH, "--data-dir", data});
        return bench::run_program(std::move(args), {env, app});
    };
    const bool ready = tolvex({"daemon", "start"}) == 0 && tolvex({"project", "add", "."}) == 0 &&
                       tolvex({"start", "web"}) == 0 && tolvex({"stop", "web"}) == 0;
    const auto finish = [&] {
        tolvex({"daemon", "stop"});
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    };
    if (!ready) {
        state.SkipWithError("could not start a daemon with the project");
        finish();
        return;
    }
    // Milliseconds from the spawn of `argv` in its own group to the first
    // answer on PORT; the group is ended after. Negative when it never
    // answered.
    const auto by_hand = [&](std::vector<std::string> argv) {
        const int port = free_port();
        bench::SpawnOptions options{env, app, true};
        options.env["PORT"] = std::to_string(port);
        // As a user with this Node.js first on PATH would run it (the
        // package manager's script finds it there).
        const char* path = std::getenv("PATH");
        options.env["PATH"] = (runtime / "bin").string() + (path != nullptr ? std::string(":") + path : "");
        const auto t0 = std::chrono::steady_clock::now();
        const pid_t server = bench::spawn_program(std::move(argv), options);
        bool up = false;
        while (server > 0 && !(up = answers(port)) &&
               std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (server > 0) {
            ::killpg(server, SIGTERM);
            bench::reap(server);
        }
        return up ? ms : -1.0;
    };
    std::vector<double> node_ms;
    std::vector<double> script_ms;
    std::vector<double> start_ms;
    std::vector<double> gaps_node;
    std::vector<double> gaps_script;
    for (auto _ : state) {
        // The server itself, and the dev script through the package manager
        // as the daemon runs it, each by hand to its first answer.
        const double node = by_hand({(runtime / "bin" / "node").string(), "server.js"});
        const double script = by_hand({(runtime / "bin" / "npm").string(), "run", "dev"});
        // The same project through the daemon, to the command's return.
        const auto t0 = std::chrono::steady_clock::now();
        const bool started = tolvex({"start", "web"}) == 0;
        const double through = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (node < 0 || script < 0 || !started || tolvex({"stop", "web"}) != 0) {
            state.SkipWithError("a start failed");
            break;
        }
        node_ms.push_back(node);
        script_ms.push_back(script);
        start_ms.push_back(through);
        gaps_node.push_back(through - node);
        gaps_script.push_back(through - script);
    }
    finish();
    state.counters["node_ms"] = median(node_ms);
    state.counters["script_ms"] = median(script_ms);
    state.counters["start_ms"] = median(start_ms);
    state.counters["gap_node_ms"] = median(gaps_node);
    state.counters["gap_script_ms"] = median(gaps_script);
}
BENCHMARK(BM_StartPairedWithServer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15)->Repetitions(3);

#endif

} // namespace
