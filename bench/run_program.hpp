#pragma once

// Running a program from a benchmark as a user would: its output to
// /dev/null, the benchmark's own environment with some variables added, a
// working directory of the benchmark's choosing, and optionally a process
// group of its own so that everything it starts can be ended at once.

#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace tolvex::bench {

struct SpawnOptions {
    // Added to (or replacing in) this process's environment.
    std::map<std::string, std::string> env;
    std::filesystem::path cwd;
    // The program leads a process group of its own (its pid is the group's).
    bool own_group = false;
};

// Starts `argv` (looked up in PATH); its pid, or -1.
inline pid_t spawn_program(std::vector<std::string> argv, const SpawnOptions& options = {}) {
    std::vector<char*> args;
    for (auto& a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    // This process's own environment as it is when nothing is added: the
    // same work for every program timed.
    std::vector<std::string> env_s;
    std::vector<char*> envp;
    if (!options.env.empty()) {
        std::map<std::string, std::string> merged;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            const auto eq = entry.find('=');
            if (eq != std::string::npos) {
                merged[entry.substr(0, eq)] = entry.substr(eq + 1);
            }
        }
        for (const auto& [k, v] : options.env) {
            merged[k] = v;
        }
        for (const auto& [k, v] : merged) {
            env_s.push_back(k + "=" + v);
        }
        for (auto& e : env_s) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (!options.cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (options.own_group) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
    }
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.empty() ? environ : envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Waits for `pid` to end; its exit status, or -1 when a signal ended it.
inline int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `argv` to its end; its exit status, or -1.
inline int run_program(std::vector<std::string> argv, const SpawnOptions& options = {}) {
    const pid_t pid = spawn_program(std::move(argv), options);
    return pid < 0 ? -1 : reap(pid);
}

} // namespace tolvex::bench
