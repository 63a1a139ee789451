#pragma once

// A real `wrangler dev` of a project (the cached Wrangler 4 and fixture
// Node.js of scripts/fetch-test-deps), in a process group of its own, its
// output to a file, listening on 127.0.0.1 only. The destructor kills
// whatever of it is left.

#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "support/test_deps.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tolvex::test {

class WranglerDevProcess {
public:
    WranglerDevProcess(const std::filesystem::path& project, const std::filesystem::path& home,
                       const std::filesystem::path& registry, const std::filesystem::path& log,
                       std::uint16_t port = free_port()) {
        const std::filesystem::path node = fixture_node();
        const std::filesystem::path wrangler = test_dep("projects/wrangler4/node_modules/wrangler/bin/wrangler.js");
        std::vector<std::string> args{node.string(), wrangler.string(), "dev", "--ip", "127.0.0.1", "--port",
                                      std::to_string(port), "--inspector-port", std::to_string(free_port())};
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
    ~WranglerDevProcess() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    WranglerDevProcess(const WranglerDevProcess&) = delete;
    WranglerDevProcess& operator=(const WranglerDevProcess&) = delete;

    // Asks it to stop as a user's Ctrl-C would (so it closes its files) and
    // waits for its end; false when it was still running after a minute.
    bool interrupt() {
        ::kill(-pid_, SIGINT);
        const bool ended = eventually([this] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; },
                                      std::chrono::seconds(60));
        if (ended) {
            ::kill(-pid_, SIGKILL); // anything of its group left behind
            pid_ = -1;
        }
        return ended;
    }

private:
    pid_t pid_ = -1;
};

} // namespace tolvex::test
