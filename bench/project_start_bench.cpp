// The start overhead of a project whose toolchain is in place: from the
// start request to the point where the dev server can be spawned, with the
// runtime installed and nothing to supply (goal: under 50 ms).
//
//   BM_ResolveStartToolchain   resolve_node_and_tool for an npm project
//                              pinned by .nvmrc, with three installed
//                              runtimes and the silent progress reporter

#include "core/node/manager.hpp"
#include "core/projects/runtime/start_resolution.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/executor.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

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

} // namespace
