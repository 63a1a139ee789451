// A real `wrangler dev` session seen through the dev registry.
#include "core/wrangler/dev_registry.hpp"
#include "core/wrangler/registry_watch.hpp"

#include "core/runtime/clock.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/io_threads.hpp"
#include "support/test_deps.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tolvex::wrangler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A port on 127.0.0.1 that nothing listens on right now.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

// `wrangler dev` in its own process group, output to a file.
class WranglerDev {
public:
    WranglerDev(const fs::path& project, const fs::path& home, const fs::path& registry, const fs::path& log) {
        const fs::path node = test::fixture_node();
        const fs::path wrangler = test::test_dep("projects/wrangler4/node_modules/wrangler/bin/wrangler.js");
        std::vector<std::string> args{node.string(), wrangler.string(), "dev", "--ip", "127.0.0.1", "--port",
                                      std::to_string(free_port()), "--inspector-port",
                                      std::to_string(free_port())};
        std::vector<std::string> env{"HOME=" + home.string(), "WRANGLER_REGISTRY_PATH=" + registry.string(),
                                     "PATH=" + node.parent_path().string() + ":/usr/bin:/bin",
                                     "WRANGLER_SEND_METRICS=false", "CI=1", "NO_COLOR=1"};
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            if (::chdir(project.c_str()) != 0) {
                ::_exit(126);
            }
            std::vector<char*> argv;
            for (auto& a : args) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            std::vector<char*> envp;
            for (auto& e : env) {
                envp.push_back(e.data());
            }
            envp.push_back(nullptr);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::setpgid(pid_, pid_);
    }
    ~WranglerDev() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Asks it to stop as a user's Ctrl-C would and waits for its end.
    bool interrupt() {
        ::kill(-pid_, SIGINT);
        const bool ended = test::eventually([this] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 60s);
        if (ended) {
            ::kill(-pid_, SIGKILL); // anything of its group left behind
            pid_ = -1;
        }
        return ended;
    }

private:
    pid_t pid_ = -1;
};

TEST(DevRegistryWranglerTest, ARealDevSessionComesAndGoesInTheWatchersView) {
    test::TmpDir tmp;
    const fs::path project = tmp / "worker";
    const fs::path registry = tmp / "registry";
    test::write_text(project / "wrangler.toml",
               "name = \"registry-probe\"\nmain = \"index.js\"\ncompatibility_date = \"2025-01-01\"\n");
    test::write_text(project / "index.js", "export default { fetch() { return new Response('ok'); } };\n");

    rt::RealClock clock;
    boost::asio::io_context io;
    auto [tx, rx] = rt::watch<std::uint64_t>(0);
    test::IoThreads runners(io, 1);
    auto task = rt::spawn(io.get_executor(), registry_watch::run_registry_watch(registry, std::move(tx), clock));

    const fs::path log = tmp / "wrangler.log";
    WranglerDev dev(project, tmp / "home", registry, log);
    auto log_text = [&log] {
        std::ifstream in(log);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    auto running = [&registry] {
        for (const auto& [name, _] : dev_registry::read_sessions(registry)) {
            if (name.find("registry-probe") != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(test::eventually(running, 180s)) << log_text();
    // Seen by the watcher within a period of the file appearing (generous
    // deadline for a loaded machine).
    EXPECT_TRUE(test::eventually([&rx] { return rx.borrow() >= 1; }, 30s));
    const auto seen = rx.borrow();

    ASSERT_TRUE(dev.interrupt()) << log_text();
    EXPECT_TRUE(test::eventually([&] { return !running(); }, 30s)) << log_text();
    EXPECT_TRUE(test::eventually([&rx, seen] { return rx.borrow() > seen; }, 30s));

    { auto gone = std::move(rx); }
    EXPECT_TRUE(test::eventually([&task] { return task.is_finished(); }, 30s));
}

} // namespace
} // namespace tolvex::wrangler
