// The daemon's boot, from a data directory to the application object:
//
//   BM_BootEmpty          a fresh data directory each time (goal: 30 ms)
//   BM_BootWith100Units   a data directory whose registry holds 100 stacks
//                         besides the daemon's and the helper's units
//                         (goal: 100 ms)
//
// Each iteration boots on an io_context run by the benchmark's thread; the
// orderly shutdown and release that follow are not timed.

#include "core/app/boot.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/clock.hpp"
#include "core/units/registry/handle.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace {

using namespace tolvex;

// mkdtemp replaces the X's in place, so the template must be a writable array. The returned
// pointer refers to that local array, and the conversion to a path copies it before the function
// returns.
std::filesystem::path bench_dir() {
    char tmpl[] = "/tmp/tx-boot-bench-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (made == nullptr) {
        std::abort();
    }
    return made;
}

// Drives one coroutine to its end on the calling thread and hands back its result. The optional
// lets T lack a default constructor.
template <class T>
T run(boost::asio::io_context& io, rt::Awaitable<T> task) {
    std::optional<T> out;
    // The lambda captures nothing: the task and the output pointer are parameters, which the
    // coroutine frame keeps. Captures would belong to the temporary lambda, gone before the
    // coroutine resumes.
    auto handle = rt::spawn(io.get_executor(), [](rt::Awaitable<T> t, std::optional<T>* o) -> rt::Awaitable<void> {
        o->emplace(co_await std::move(t));
    }(std::move(task), &out));
    while (!handle.is_finished()) {
        // An io_context that ran out of work is stopped, and run_one would then return at once
        // without running handlers posted later, for instance from another thread. Restarting
        // before each step keeps the loop able to progress.
        io.restart();
        io.run_one();
    }
    return std::move(*out);
}

void run(boost::asio::io_context& io, rt::Awaitable<void> task) {
    auto handle = rt::spawn(io.get_executor(), std::move(task));
    while (!handle.is_finished()) {
        io.restart();
        io.run_one();
    }
}

// The boot options carry raw pointers to pool and clock and the executor of io, so a Runtime must
// outlive every application it boots.
struct Runtime {
    boost::asio::io_context io;
    rt::BlockingPool pool{2};
    rt::RealClock clock;

    app::BootOptions options(const std::filesystem::path& dir) {
        app::BootOptions o;
        o.data_dir = dir;
        o.executor = io.get_executor();
        o.pool = &pool;
        o.clock = &clock;
        o.infra_binaries = app::InfraBinaries{};
        return o;
    }

    app::Tolvex boot(const std::filesystem::path& dir) {
        auto booted = run(io, app::boot(options(dir)));
        if (!booted) {
            std::abort();
        }
        return std::move(*booted);
    }

    void end(app::Tolvex& tolvex) { run(io, app::shutdown(tolvex)); }
};

units::Unit stack_unit(int n, const std::filesystem::path& units_dir) {
    units::Unit u;
    // A fresh id per call keeps the 100 units distinct entries.
    u.id = units::UnitId(Uuid::new_v7());
    u.kind = units::UnitKind::Stack;
    u.display_name = "stack-" + std::to_string(n);
    u.scope = units::Scope::global();
    u.lifecycle = units::Lifecycle::Idle{};
    u.health = units::Health::nominal();
    u.data_dir = units_dir / u.id.to_string();
    return u;
}

void BM_BootEmpty(benchmark::State& state) {
    const auto root = bench_dir();
    Runtime rt;
    int n = 0;
    for (auto _ : state) {
        // Directories are numbered 0, 1, 2 and so on, so no boot sees what an earlier one left.
        const auto dir = root / std::to_string(n++);
        auto tolvex = rt.boot(dir);
        // The clock stays stopped through shutdown, the move into an inner scope that destroys the
        // application there, and the directory's removal. Without that scope the destructor would
        // run at the end of the loop body, after timing resumes.
        state.PauseTiming();
        rt.end(tolvex);
        { auto released = std::move(tolvex); }
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
    std::filesystem::remove_all(root);
}
BENCHMARK(BM_BootEmpty)->Unit(benchmark::kMillisecond);

void BM_BootWith100Units(benchmark::State& state) {
    const auto root = bench_dir();
    const auto dir = root / "d";
    Runtime rt;
    {
        // This untimed first boot fills the registry. Its scope ends before the loop, so the
        // application is released before the same directory is booted again.
        auto tolvex = rt.boot(dir);
        for (int i = 0; i < 100; ++i) {
            if (!run(rt.io, tolvex.registry().register_or_update_unit(stack_unit(i, dir / "units")))) {
                std::abort();
            }
        }
        rt.end(tolvex);
    }
    for (auto _ : state) {
        auto tolvex = rt.boot(dir);
        state.PauseTiming();
        rt.end(tolvex);
        { auto released = std::move(tolvex); }
        state.ResumeTiming();
    }
    std::filesystem::remove_all(root);
}
BENCHMARK(BM_BootWith100Units)->Unit(benchmark::kMillisecond);

} // namespace
