// `tolvex status` against a warm daemon, measured as a whole process (start,
// connect, list, print, exit), beside `true` for the floor of starting a
// process at all. The goal is a median of 3 ms or less, and at most three
// times `true`: BM_StatusPairedWithTrue runs the two in turn, so that the
// ratio holds while the machine's speed drifts (pin it to one core:
// `taskset -c N`).

#include "run_program.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

int run(std::vector<std::string> argv) { return tolvex::bench::run_program(std::move(argv)); }

// A data directory with a daemon started once for all iterations.
class WarmDaemon {
public:
    WarmDaemon() {
        char templ[] = "/tmp/tb-XXXXXX";
        if (::mkdtemp(templ) != nullptr) {
            root_ = templ;
            data_ = (root_ / "d").string();
            ok_ = run({TOLVEX_PATH, "--data-dir", data_, "daemon", "start"}) == 0 &&
                  run({TOLVEX_PATH, "--data-dir", data_, "status"}) == 0;
        }
    }
    ~WarmDaemon() {
        run({TOLVEX_PATH, "--data-dir", data_, "daemon", "stop"});
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    bool ok() const { return ok_; }
    const std::string& data() const { return data_; }

private:
    std::filesystem::path root_;
    std::string data_;
    bool ok_ = false;
};

void BM_TolvexStatus(benchmark::State& state) {
    WarmDaemon daemon;
    if (!daemon.ok()) {
        state.SkipWithError("could not start a daemon");
        return;
    }
    for (auto _ : state) {
        if (run({TOLVEX_PATH, "--data-dir", daemon.data(), "status"}) != 0) {
            state.SkipWithError("tolvex status failed");
            break;
        }
    }
}
BENCHMARK(BM_TolvexStatus)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Seconds one run of `argv` takes, start to reaped.
double timed(std::vector<std::string> argv, bool& ok) {
    const auto start = std::chrono::steady_clock::now();
    ok = run(std::move(argv)) == 0 && ok;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `tolvex status` and `true` in turn, pair by pair: the counters are the
// medians of each (ms) and the median of the per-pair ratios.
void BM_StatusPairedWithTrue(benchmark::State& state) {
    WarmDaemon daemon;
    if (!daemon.ok()) {
        state.SkipWithError("could not start a daemon");
        return;
    }
    std::vector<double> status_s;
    std::vector<double> true_s;
    std::vector<double> ratios;
    for (auto _ : state) {
        bool ok = true;
        const double a = timed({TOLVEX_PATH, "--data-dir", daemon.data(), "status"}, ok);
        const double b = timed({"true"}, ok);
        if (!ok) {
            state.SkipWithError("a run failed");
            break;
        }
        status_s.push_back(a);
        true_s.push_back(b);
        ratios.push_back(a / b);
    }
    state.counters["status_ms"] = median(status_s) * 1e3;
    state.counters["true_ms"] = median(true_s) * 1e3;
    state.counters["ratio"] = median(ratios);
}
BENCHMARK(BM_StatusPairedWithTrue)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30)->Repetitions(3);

void BM_True(benchmark::State& state) {
    for (auto _ : state) {
        run({"true"});
    }
}
BENCHMARK(BM_True)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();

} // namespace
