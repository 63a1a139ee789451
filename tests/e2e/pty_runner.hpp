#pragma once

// Running the built program on a pseudo-terminal, for what it does only when
// its standard streams are terminals (progress bars, questions, echo off).
// Standard input, output and error are all the terminal; the test may type
// answers once given texts have appeared.

#include "support/eventually.hpp"
#include "support/test_paths.hpp"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvex::e2e {

struct PtyRan {
    int status = -1;
    // Everything written to the terminal, with its "\r\n" line ends.
    std::string screen;
    // The terminal's modes once the program has ended (what its user's
    // shell would find), when they could be read.
    std::optional<termios> modes_at_end;
    // The signal that ended the program, or 0.
    int signal = 0;
};

// One answer typed after `after` has appeared on the screen.
struct PtyAnswer {
    std::string after;
    std::string typed;
};

// Runs `tolvex <args>` (or `program <args>`) with exactly `env` on a new
// terminal (in `cwd` when given), types the answers in order, and reads until
// the program ends (two minutes at most; then it is killed and the status is
// -1).
inline PtyRan run_on_pty(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                         std::vector<PtyAnswer> answers = {}, const std::string& cwd = {},
                         const std::string& program = test::kTolvexPath) {
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s;
    for (const auto& [k, v] : env) {
        env_s.push_back(k + "=" + v);
    }
    std::vector<char*> argv;
    for (auto& a : argv_s) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_s) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
            ::_exit(126);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    PtyRan ran;
    if (pid < 0) {
        return ran;
    }
    std::size_t next = 0;
    std::size_t searched_from = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
        if (next < answers.size()) {
            const auto at = ran.screen.find(answers[next].after, searched_from);
            if (at != std::string::npos) {
                searched_from = at + answers[next].after.size();
                (void)::write(master, answers[next].typed.data(), answers[next].typed.size());
                ++next;
                continue;
            }
        }
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) {
            continue;
        }
        char chunk[4096];
        const ssize_t n = ::read(master, chunk, sizeof chunk);
        if (n <= 0) {
            // EIO once the program and every copy of the terminal are gone.
            break;
        }
        ran.screen.append(chunk, static_cast<std::size_t>(n));
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ::close(master);
            return ran;
        }
        ::waitpid(pid, &status, 0);
    }
    // The master side reads the modes of the terminal the program had.
    if (termios modes{}; ::tcgetattr(master, &modes) == 0) {
        ran.modes_at_end = modes;
    }
    ::close(master);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ran.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return ran;
}

} // namespace tolvex::e2e
