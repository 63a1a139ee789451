// The per-line cost of the log path: what happens to every line a project
// prints (escape stripping and redaction in the capture pump, the entry,
// classification in the log pump, the JSON line in the writer's buffer).
//
//   BM_LogLine_Ordinary   lines without secrets (the common case), each with
//                         a fresh entry as the daemon makes them
//   BM_LogLine_Secret     lines that each carry one secret
//   BM_LogPath_*          the same from a copied entry (no id, no clock)
// and the parts on their own.

#include "core/logs/pipeline.hpp"
#include "core/logs/redact.hpp"
#include "core/logs/types.hpp"
#include "core/logs/writer.hpp"
#include "core/runtime/clock.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace tolvex;
using namespace tolvex::logs;

const Uuid kUnit = Uuid::from_literal("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");

std::vector<std::string> ordinary_lines() {
    return {
        "  VITE v5.2.11  ready in 412 ms",
        "  \xe2\x9e\x9c  Local:   http://localhost:5173/",
        "[wrangler:inf] GET /api/users 200 OK (12ms)",
        "[info] POST /api/session 201 (48ms)",
        "12:04:31 PM [vite] hmr update /src/App.tsx, /src/index.css",
        "compiled client and server successfully in 1532 ms (812 modules)",
        "GET /_next/static/chunks/webpack.js?v=1714558830 200 in 3ms",
        "warn - Fast Refresh had to perform a full reload due to a runtime error.",
        "[WARN] The configuration option \"build.minify\" is deprecated",
        "  event - compiled successfully in 240 ms (180 modules)",
        "Listening on port 8787 with keyboard shortcuts available: [b] open a browser",
        "\x1b[32m\xe2\x9c\x93\x1b[39m built in 2.31s",
    };
}

std::vector<std::string> secret_lines() {
    // Built from pieces so that secret scanners leave this file alone.
    const std::string k = "ABCDEFGHIJKLMNOP";
    return {
        "DATABASE_PASSWORD=correct-horse-battery-staple",
        "using key AKIA" + k + " for uploads",
        "Authorization: Bearer " + std::string("abcdefghijklmnopqrstuvwxyz0123") + "==",
        "connecting to postgres://app:s3cr" + std::string("et@db.internal:5432/app"),
        "{\"client_secret\": \"" + k + "\", \"grant\": \"code\"}",
        "stripe key sk_" + std::string("live_") + k + k,
    };
}

std::filesystem::path bench_dir() {
    char tmpl[] = "/tmp/tolvex-logs-bench-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (dir == nullptr) std::abort();
    return dir;
}

// The whole path for one line, as the capture pump, the log pump and the
// writer do it. With `fresh_entry` every line gets a new entry (a new
// time-ordered id and the clock), as in the daemon; without it the entry is
// a copy of a prototype, which leaves out the producer's part (measured on
// its own by BM_MakeEntry).
void log_path(benchmark::State& state, const std::vector<std::string>& lines, bool fresh_entry) {
    const auto dir = bench_dir();
    rt::RealClock clock;
    WriterState writer(dir, 200, clock);
    LogPipeline pipeline;
    std::vector<LogEntry> out;
    auto prototype = LogEntry::make(LogLevel::Info, kUnit, "bench", LogStream::Stdout,
                                    LogOrigin::Process, "");
    prototype.framework = Framework::Wrangler;
    std::size_t i = 0;
    for (auto _ : state) {
        std::string text = lines[i++ % lines.size()];
        LogEntry entry = fresh_entry ? LogEntry::make(LogLevel::Info, kUnit, "bench", LogStream::Stdout,
                                                      LogOrigin::Process, "")
                                     : prototype;
        entry.framework = Framework::Wrangler;
        entry.message = redact_owned(strip_ansi_owned(std::move(text)));
        out.clear();
        pipeline.process(std::move(entry), out);
        for (const auto& e : out) {
            if (!writer.write_no_flush(e)) std::abort();
        }
    }
    (void)writer.flush_all();
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    std::filesystem::remove_all(dir);
}

void BM_LogPath_Ordinary(benchmark::State& state) { log_path(state, ordinary_lines(), false); }
void BM_LogPath_Secret(benchmark::State& state) { log_path(state, secret_lines(), false); }
void BM_LogLine_Ordinary(benchmark::State& state) { log_path(state, ordinary_lines(), true); }
void BM_LogLine_Secret(benchmark::State& state) { log_path(state, secret_lines(), true); }

void BM_Redact(benchmark::State& state, const std::vector<std::string>& lines) {
    std::size_t i = 0;
    for (auto _ : state) {
        std::string text = lines[i++ % lines.size()];
        benchmark::DoNotOptimize(redact_owned(std::move(text)));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
void BM_Redact_Ordinary(benchmark::State& state) { BM_Redact(state, ordinary_lines()); }
void BM_Redact_Secret(benchmark::State& state) { BM_Redact(state, secret_lines()); }

void BM_Classify(benchmark::State& state) {
    const auto lines = ordinary_lines();
    LogPipeline pipeline;
    std::vector<LogEntry> out;
    auto base = LogEntry::make(LogLevel::Info, kUnit, "bench", LogStream::Stdout,
                               LogOrigin::Process, "");
    base.framework = Framework::Wrangler;
    std::size_t i = 0;
    for (auto _ : state) {
        LogEntry e = base;
        e.message = lines[i++ % lines.size()];
        out.clear();
        pipeline.process(std::move(e), out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_WriteLine(benchmark::State& state) {
    const auto dir = bench_dir();
    rt::RealClock clock;
    WriterState writer(dir, 200, clock);
    const auto entry = LogEntry::make(LogLevel::Info, kUnit, "bench", LogStream::Stdout,
                                      LogOrigin::Process, ordinary_lines()[4]);
    for (auto _ : state) {
        if (!writer.write_no_flush(entry)) std::abort();
    }
    (void)writer.flush_all();
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    std::filesystem::remove_all(dir);
}

// What a producer pays per line for a new entry (fresh v7 id, current time).
void BM_MakeEntry(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(LogEntry::make(LogLevel::Info, kUnit, "bench", LogStream::Stdout,
                                                LogOrigin::Process, "line"));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

} // namespace

BENCHMARK(BM_MakeEntry);
BENCHMARK(BM_LogPath_Ordinary);
BENCHMARK(BM_LogPath_Secret);
BENCHMARK(BM_LogLine_Ordinary);
BENCHMARK(BM_LogLine_Secret);
BENCHMARK(BM_Redact_Ordinary);
BENCHMARK(BM_Redact_Secret);
BENCHMARK(BM_Classify);
BENCHMARK(BM_WriteLine);
