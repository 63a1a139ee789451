// One MCP tool call against a warm daemon, beside the same request made by
// the command line, in the same run: `project_list` through a running
// `tolvex mcp` (a fresh daemon connection per call, as the server makes
// one) and `tolvex --json project list` as a whole process.

#include "run_program.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

// The pointers refer to the strings in `argv`, so the caller must keep that vector alive and
// unchanged until the spawn is done. The closing null is how posix_spawn finds the end of the
// list.
std::vector<char*> argv_of(std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (auto& a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    return args;
}

int run(std::vector<std::string> argv) { return tolvex::bench::run_program(std::move(argv)); }

// A data directory with one registered project and a daemon started once
// for all iterations.
class WarmDaemon {
public:
    WarmDaemon() {
        char templ[] = "/tmp/tb-XXXXXX";
        if (::mkdtemp(templ) == nullptr) {
            return;
        }
        root_ = templ;
        data_ = (root_ / "d").string();
        std::filesystem::create_directories(root_ / "web");
        std::ofstream(root_ / "web" / "package.json") << R"({"name":"web","scripts":{"dev":"node server.js"}})";
        // The chain stops at the first command that fails, which leaves ok_ false. The last one is
        // the command BM_CliProjectList times, so it has run once before any measurement.
        ok_ = run({TOLVEX_PATH, "--data-dir", data_, "daemon", "start"}) == 0 &&
              run({TOLVEX_PATH, "--data-dir", data_, "project", "add", (root_ / "web").string()}) == 0 &&
              run({TOLVEX_PATH, "--data-dir", data_, "--json", "project", "list"}) == 0;
    }
    ~WarmDaemon() {
        // Stopped before the tree is removed, because the daemon's data directory lies inside it.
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

// `tolvex mcp` on two pipes, past its handshake.
class McpServer {
public:
    explicit McpServer(const std::string& data) {
        int in[2];
        int out[2];
        // The child reads its requests from `in` and writes its answers to `out`. Close-on-exec
        // keeps the parent's ends out of the child, which would otherwise hold the write end of
        // its own stdin and never see it close; the copies made by dup2 as 0 and 1 do not inherit
        // the flag.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        std::vector<std::string> argv{TOLVEX_PATH, "--data-dir", data, "mcp"};
        auto args = argv_of(argv);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        // With the child's ends closed in this process, a read from from_ reports end of file if
        // the server exits, instead of waiting forever.
        to_ = ::fdopen(in[1], "w");
        from_ = ::fdopen(out[0], "r");
        if (rc != 0 || to_ == nullptr || from_ == nullptr) {
            return;
        }
        // The initialize request must be answered with a result before the notification goes out.
        // The notification carries no id and gets no answer, so it uses send(); request() would
        // block waiting for a line.
        ok_ = request(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
                      R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})")
                  .find("\"result\"") != std::string::npos &&
              send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    }
    // Closing the pipes gives the server end of file on its stdin, SIGTERM ends it if it is still
    // running, and waitpid reaps it so that no zombie is left.
    ~McpServer() {
        if (to_ != nullptr) {
            std::fclose(to_);
        }
        if (from_ != nullptr) {
            std::fclose(from_);
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    bool ok() const { return ok_; }

    bool send(const std::string& line) {
        // A stdio stream on a pipe is fully buffered, so without the flush the line could stay in
        // this process while request() waits for its answer.
        return std::fputs((line + "\n").c_str(), to_) >= 0 && std::fflush(to_) == 0;
    }
    // Sends `line` and reads the next line, its answer (the server sends
    // nothing else on its own).
    std::string request(const std::string& line) {
        if (!send(line)) {
            return {};
        }
        std::string answer;
        char buf[4096];
        // An answer longer than the buffer arrives in pieces: 5000 bytes with the newline come as
        // 4095 and then 905. If the server exits first, the loop ends with whatever was read,
        // perhaps nothing.
        while (std::fgets(buf, sizeof buf, from_) != nullptr) {
            answer += buf;
            if (answer.ends_with('\n')) {
                break;
            }
        }
        return answer;
    }

private:
    pid_t pid_ = -1;
    std::FILE* to_ = nullptr;
    std::FILE* from_ = nullptr;
    bool ok_ = false;
};

// The server is declared after the daemon and so is destroyed first, while the daemon still runs.
// Starting both happens outside the timed loop.
void BM_McpProjectListToolCall(benchmark::State& state) {
    WarmDaemon daemon;
    if (!daemon.ok()) {
        state.SkipWithError("could not start a daemon with a project");
        return;
    }
    McpServer server(daemon.data());
    if (!server.ok()) {
        state.SkipWithError("the MCP server did not answer its handshake");
        return;
    }
    // Id 0 was used by the handshake.
    long id = 1;
    for (auto _ : state) {
        const std::string answer = server.request(R"({"jsonrpc":"2.0","id":)" + std::to_string(id++) +
                                                  R"(,"method":"tools/call","params":{"name":"project_list",)"
                                                  R"("arguments":{}}})");
        // A tool that fails can still answer with a result, marked by isError, so both are
        // checked. The name "web" proves that the registered project was listed; an empty list
        // would fail here.
        if (answer.find("\"result\"") == std::string::npos || answer.find("\"isError\":true") != std::string::npos ||
            answer.find("web") == std::string::npos) {
            state.SkipWithError("project_list failed");
            break;
        }
    }
}
// Wall time is what counts, since the work is done in other processes and hardly shows in this
// one's CPU time. Each repetition calls the function again and so starts a new daemon and server.
BENCHMARK(BM_McpProjectListToolCall)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();

void BM_CliProjectList(benchmark::State& state) {
    WarmDaemon daemon;
    if (!daemon.ok()) {
        state.SkipWithError("could not start a daemon with a project");
        return;
    }
    for (auto _ : state) {
        // Each iteration pays for starting a process, its request and its exit, while the daemon
        // stays up throughout. Success is judged by the exit status alone.
        if (run({TOLVEX_PATH, "--data-dir", daemon.data(), "--json", "project", "list"}) != 0) {
            state.SkipWithError("tolvex project list failed");
            break;
        }
    }
}
// The same settings as for the tool call, so that the two results can be compared directly.
BENCHMARK(BM_CliProjectList)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();

} // namespace
