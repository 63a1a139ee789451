// The built daemon under many clients at once, and killed without warning:
// every client gets its own answers, and whatever the daemon had written is
// readable by the next one.

#include "e2e_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace tolvex::e2e {
namespace {

constexpr std::size_t kMaxLine = 8 * 1024 * 1024;
const std::string kNilId = "00000000-0000-0000-0000-000000000000";

std::string request_line(const std::string& method, int id) {
    return R"({"jsonrpc":"2.0","method":")" + method + R"(","params":null,"id":)" + std::to_string(id) +
           R"(,"protocol_version":39})" + "\n";
}

// A line read as an object; one that is not JSON comes back as
// {"unparsed": line}, so that a check on it fails and shows it.
nlohmann::json parse(const std::string& line) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        return {{"unparsed", line.substr(0, 200)}};
    }
    return j;
}

class DaemonLoad : public DaemonE2e {
protected:
    void SetUp() override {
        DaemonE2e::SetUp();
        ::signal(SIGPIPE, SIG_IGN);
    }

    // `tolvex daemon run` as this test's child.
    void run_daemon() { daemon_ = DaemonE2e::run_daemon(); }
    void kill_daemon(int signal) {
        ::kill(daemon_->pid(), signal);
        (void)daemon_->wait_exit();
    }
    // Answers a ping (a killed daemon leaves its socket file behind, so the
    // file alone says nothing).
    bool serving() const {
        Conn conn(socket());
        return conn.connected() && conn.send(request_line("ping", 1)) && parse(conn.line())["id"] == 1;
    }
    std::string err() const { return daemon_->err(); }

    std::unique_ptr<DaemonChild> daemon_;
};

// What one client checks, on two connections: a request, a malformed line
// and an oversized one on the first (which the daemon then closes), a
// subscription on the second. Returns what went wrong, empty when nothing.
std::string one_client(const std::string& socket, int id, const std::string& oversized) {
    Conn requests(socket);
    Conn stream(socket);
    if (!requests.connected() || !stream.connected()) {
        return "cannot connect";
    }
    if (!requests.send(request_line("ping", id))) {
        return "ping not sent";
    }
    if (auto answer = parse(requests.line()); answer["id"] != id || !answer.contains("result")) {
        return "ping answered " + answer.dump();
    }
    if (!requests.send("hello\n")) {
        return "malformed line not sent";
    }
    if (auto answer = parse(requests.line()); answer["error"]["code"] != -32602 || !answer["id"].is_null()) {
        return "malformed line answered " + answer.dump();
    }
    if (!stream.send(request_line("subscribe_unit_events", id))) {
        return "subscription not sent";
    }
    if (auto answer = parse(stream.line()); answer["id"] != id || !answer["result"].is_null()) {
        return "subscription answered " + answer.dump();
    }
    if (auto event = parse(stream.line());
        event["method"] != "units.event" || event["params"]["unit_id"] != kNilId) {
        return "first event " + event.dump().substr(0, 200);
    }
    // The daemon may close while the tail of the line is still on its way.
    (void)requests.send(oversized);
    if (auto answer = parse(requests.line()); answer["error"]["code"] != -32058) {
        return "oversized line answered " + answer.dump();
    }
    if (auto after = requests.line(); after != "<end>") {
        return "stream went on after the oversized line: " + after;
    }
    return {};
}

// The daemon's resident memory at its highest so far (VmHWM), in KiB.
long peak_resident_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return 0;
}

// What `tolvex status` asks, on a connection of its own: the units and the
// snapshots. How long the two answers took, in milliseconds; -1 when one
// was missing.
double status_round_trip_ms(const std::string& socket) {
    const auto start = std::chrono::steady_clock::now();
    Conn conn(socket);
    for (const char* method : {"list_units", "list_snapshots"}) {
        if (!conn.send(request_line(method, 1)) || !parse(conn.line()).contains("result")) {
            return -1;
        }
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(DaemonLoad, TwoHundredClientsAtOnceEachGetEveryAnswerRight) {
    run_daemon();
    ASSERT_TRUE(answering()) << err();
    const long idle_peak_kib = peak_resident_kib(daemon_->pid());

    const std::string oversized(kMaxLine, 'x');
    const std::string line = oversized + "\n"; // one byte over the limit with its line feed
    constexpr int kClients = 200;
    std::vector<std::string> failures(kClients);
    std::vector<std::thread> clients;
    clients.reserve(kClients);
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] { failures[static_cast<std::size_t>(i)] = one_client(socket(), i + 1, line); });
    }
    // Someone looks at the status meanwhile.
    std::atomic<bool> burst_over{false};
    std::vector<double> status_ms;
    std::thread status_probe([&] {
        while (!burst_over.load()) {
            status_ms.push_back(status_round_trip_ms(socket()));
            std::this_thread::sleep_for(20ms);
        }
    });
    for (auto& c : clients) {
        c.join();
    }
    burst_over.store(true);
    status_probe.join();
    for (int i = 0; i < kClients; ++i) {
        EXPECT_EQ(failures[static_cast<std::size_t>(i)], "") << "client " << i + 1;
    }

    // Two hundred lines of 8 MiB were refused with a fixed amount of memory
    // (four such lines at a time, and a read chunk per connection), not one
    // buffer each (which took 850 MiB more here, 1.6 GB in an optimised
    // build). The sanitizers' own memory makes the bound loose: an optimised
    // daemon peaks at about 60 MB in all, while this build grew by 250 MiB
    // alone and by 400 MiB beside a full parallel test run, its allocator
    // holding what the slower burst kept live at once.
    const long burst_peak_kib = peak_resident_kib(daemon_->pid());
    const double worst_status_ms = status_ms.empty() ? 0 : *std::max_element(status_ms.begin(), status_ms.end());
    std::printf("[ figures  ] peak resident %.1f MiB (%.1f MiB before the burst); slowest of %zu status "
                "requests during it %.1f ms\n",
                static_cast<double>(burst_peak_kib) / 1024.0, static_cast<double>(idle_peak_kib) / 1024.0,
                status_ms.size(), worst_status_ms);
    EXPECT_LT(burst_peak_kib - idle_peak_kib, 600 * 1024);
    EXPECT_EQ(std::count(status_ms.begin(), status_ms.end(), -1.0), 0);

    // The daemon serves on.
    Conn after(socket());
    ASSERT_TRUE(after.send(request_line("ping", 9)));
    EXPECT_EQ(parse(after.line())["id"], 9);
}

// Every JSON document under `dir` parses, and so does every line of every
// JSON-lines file; the paths that do not.
std::vector<std::string> unreadable_documents(const fs::path& dir) {
    std::vector<std::string> bad;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        const auto path = entry.path();
        if (path.extension() == ".json") {
            if (nlohmann::json::parse(cli::testing::slurp(path), nullptr, false).is_discarded()) {
                bad.push_back(path.string());
            }
        } else if (path.extension() == ".jsonl") {
            std::ifstream in(path);
            std::string line;
            while (std::getline(in, line)) {
                if (nlohmann::json::parse(line, nullptr, false).is_discarded()) {
                    bad.push_back(path.string() + ": " + line.substr(0, 120));
                }
            }
        }
    }
    return bad;
}

TEST_F(DaemonLoad, AKillAtAnyMomentLeavesEveryDocumentReadableAtTheNextBoot) {
    // A clean first run leaves every document the daemon keeps.
    run_daemon();
    ASSERT_TRUE(eventually([&] { return serving(); })) << err();
    kill_daemon(SIGTERM);

    // Killed while booting, while loading what the last one left, and while
    // serving; the moments spread over a boot.
    for (const auto delay : {0ms, 5ms, 15ms, 30ms, 60ms, 120ms, 250ms, 500ms}) {
        SCOPED_TRACE(delay.count());
        run_daemon();
        std::this_thread::sleep_for(delay);
        kill_daemon(SIGKILL);
        EXPECT_EQ(unreadable_documents(data_), std::vector<std::string>{});
    }
    // Killed while serving, with the documents of a running daemon in place.
    run_daemon();
    ASSERT_TRUE(eventually([&] { return serving(); })) << err();
    kill_daemon(SIGKILL);

    // The next daemon boots on what is left and knows its built-in units.
    run_daemon();
    ASSERT_TRUE(answering()) << err();
    Conn conn(socket());
    ASSERT_TRUE(conn.send(request_line("list_units", 4)));
    const auto answer = parse(conn.line());
    ASSERT_TRUE(answer["result"].is_array()) << answer.dump();
    EXPECT_GE(answer["result"].size(), 2u) << answer.dump();
    EXPECT_EQ(unreadable_documents(data_), std::vector<std::string>{});
    kill_daemon(SIGTERM);
    EXPECT_NE(err().find("[tolvex-daemon] Exited cleanly"), std::string::npos) << err();
}

} // namespace
} // namespace tolvex::e2e
