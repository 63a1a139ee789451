#pragma once

// Running the built `tolvex` program as a user would, with an environment
// and working directory of the test's choosing, and collecting what it
// printed. For command-line tests that need no terminal.

#include "support/test_paths.hpp"
#include "support/tmp_dir.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolvex::cli::testing {

struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

struct RunOptions {
    // Exactly these variables (PATH is added from the test's own environment).
    std::map<std::string, std::string> env;
    std::filesystem::path cwd;
    // Standard input; /dev/null when absent.
    std::optional<std::filesystem::path> stdin_path;
    // Runs the program in a private mount namespace where /opt, /usr/local,
    // /etc/systemd and /usr/lib/systemd/user (where this machine has it) are
    // this directory's "opt", "usr/local", "etc/systemd" and
    // "usr/lib/systemd/user": a machine of the test's own for what installs
    // and uninstalls write there.
    std::optional<std::filesystem::path> machine_root{};
};

// The argv that runs `argv` below `root` as RunOptions::machine_root says.
inline std::vector<std::string> in_machine_root(const std::filesystem::path& root, std::vector<std::string> argv) {
    std::string script = "set -e\nfor d in opt usr/local etc/systemd usr/lib/systemd/user; do\n  mkdir -p \"$0/$d\"\n"
                         "  [ ! -d \"/$d\" ] || mount --bind \"$0/$d\" \"/$d\"\ndone\nexec \"$@\"\n";
    std::vector<std::string> out{"/usr/bin/unshare", "--mount", "--propagation", "private"};
    if (::geteuid() != 0) {
        out.push_back("--map-root-user");
    }
    out.insert(out.end(), {"--", "/bin/sh", "-c", script, root.string()});
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

inline std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Starts `program <args...>` (by default the built tolvex) with standard
// output and error written to `out_path` and `err_path`; its pid. With
// `out_fd` (the write end of a pipe) standard output is that descriptor
// instead of the file.
inline pid_t spawn_tolvex(const std::vector<std::string>& args, RunOptions options,
                          const std::filesystem::path& out_path, const std::filesystem::path& err_path,
                          const std::string& program = test::kTolvexPath, std::optional<int> out_fd = std::nullopt) {
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    if (options.machine_root) {
        argv_s = in_machine_root(*options.machine_root, std::move(argv_s));
    }
    std::vector<char*> argv;
    for (auto& a : argv_s) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    if (const char* path = std::getenv("PATH"); path != nullptr && !options.env.count("PATH")) {
        options.env["PATH"] = path;
    }
    std::vector<std::string> env_s;
    for (const auto& [k, v] : options.env) {
        env_s.push_back(k + "=" + v);
    }
    std::vector<char*> envp;
    for (auto& e : env_s) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string in = options.stdin_path ? options.stdin_path->string() : "/dev/null";
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    if (out_fd) {
        posix_spawn_file_actions_adddup2(&actions, *out_fd, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!options.cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    }
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv_s[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        throw std::runtime_error("cannot start tolvex");
    }
    return pid;
}

// `tolvex <args...>`; waits for it to exit.
inline Ran run_tolvex(const std::vector<std::string>& args, RunOptions options = {}) {
    test::TmpDir outputs;
    const auto out_path = outputs / "out";
    const auto err_path = outputs / "err";
    const pid_t pid = spawn_tolvex(args, std::move(options), out_path, err_path);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    Ran ran;
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ran.out = slurp(out_path);
    ran.err = slurp(err_path);
    return ran;
}

} // namespace tolvex::cli::testing
