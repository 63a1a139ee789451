/*
 * Runs a real Vite project from detection to shutdown. The registry recognises the project and
 * plans its dev command, ManagedProcess starts it and watches its output for the ready line, and a
 * plain socket request then confirms that the page is served on the chosen port. The process works
 * on the io_context, whose threads must be running before start() is awaited and until stop() has
 * finished.
 */
#include "core/frameworks/dev/registry.hpp"
#include "core/process/process.hpp"
#include "core/projects/registry.hpp"
#include "core/runtime/channel.hpp"
#include "core/toolchain/resolve.hpp"

#include "fixture_files.hpp"
#include "support/io_threads.hpp"
#include "support/test_deps.hpp"
#include "support/free_port.hpp"
#include "support/tmp_dir.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tolvex::frameworks {
namespace {

using namespace std::chrono_literals;

using test::free_port;

// The status line of a GET / on 127.0.0.1:port, or "" when nothing answers.
std::string status_line(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Limits each receive to 10 seconds; when it expires, recv returns -1 and the loop below ends,
    // so a silent server cannot hang the test.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buf[512];
            // The status line may arrive in pieces, so reading goes on until the first line end is
            // in the buffer; the rest of the response is not needed.
            while (out.find("\r\n") == std::string::npos) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    break;
                }
                out.append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    ::close(fd);
    // Without a line end find returns npos and substr keeps everything, so a failed connection
    // gives "" and a broken-off reply gives what had arrived.
    return out.substr(0, out.find("\r\n"));
}

// The cached Vite 7 project, detected and started with its planned command,
// becomes ready on its own output and serves its page on the given port.
TEST(ViteStart, PlannedCommandBecomesReadyAndServes) {
    const auto cache = test::test_dep("projects/vite7");
    test::TmpDir tmp;
    const auto project = tmp / "vite7";
    std::filesystem::create_directories(project);
    std::filesystem::copy_file(cache / "package.json", project / "package.json");
    std::filesystem::copy_file(cache / "index.html", project / "index.html");
    // The manifest and page are copied, but the large dependency tree is only linked to the cache.
    std::filesystem::create_directory_symlink(cache / "node_modules", project / "node_modules");

    const FrameworkRegistry registry;
    const auto detected = registry.detect(project);
    ASSERT_TRUE(detected);
    EXPECT_EQ(detected->framework_id, "vite");
    EXPECT_EQ(detected->project_name, "vite7-fixture");

    environment::ResolvedEnvironment env;
    env.daemon["PATH"] = "/usr/bin:/bin";
    env.daemon["HOME"] = tmp.path().string();
    // Two parents up from the node program is the runtime's root, the directory that contains bin.
    const exec::InstalledNode node{node::NodeVersion{22, 0, 0}, test::fixture_node().parent_path().parent_path()};
    std::filesystem::create_directories(tmp / "data");
    const toolchain::ToolContext tools(project, env, node, tmp / "data");

    const auto port = free_port();
    auto config = registry.get("vite")->build_dev_command(tools, detected->package_manager.value_or(PackageManager::Npm),
                                                          port, {}, nullptr, std::nullopt, false);
    ASSERT_TRUE(config) << config.error().display();
    // Without a health URL, readiness can come only from the process's own output, which is what
    // this test is about.
    config->health_url.reset();

    boost::asio::io_context io;
    auto [log_tx, log_rx] = rt::channel<logs::LogEntry>(4096);
    process::ManagedProcess dev(std::move(*config), units::UnitId{Uuid::new_v4()}, "vite", log_tx,
                                logs::LogOrigin::Process);
    // The worker threads handle the child's output while the test thread sleeps in the loop below.
    test::IoThreads runners(io, 2);
    auto started = runners.run(dev.start());
    ASSERT_TRUE(started) << started.error().display();

    auto ready_line = dev.subscribe_ready_line();
    // A steady clock keeps the 60-second limit unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // The ready line is published before the state turns Running.
    while ((!ready_line.borrow().has_value() || dev.state() != process::ProcessState::Running) &&
           dev.state() != process::ProcessState::Errored && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    const auto line = ready_line.borrow();
    // The output tail shows why the server failed or stalled, which the missing line alone would
    // not.
    ASSERT_TRUE(line.has_value()) << dev.output_tail();
    EXPECT_NE(line->find("ready in"), std::string::npos) << *line;
    EXPECT_EQ(dev.state(), process::ProcessState::Running);
    EXPECT_EQ(status_line(port), "HTTP/1.1 200 OK");

    // Stopped while the runners still exist, since the coroutine needs them to complete.
    auto stopped = runners.run(dev.stop());
    EXPECT_TRUE(stopped);
}

} // namespace
} // namespace tolvex::frameworks
