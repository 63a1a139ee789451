// leftovers: runs a command and fails when something it started is still
// running after it ended.
//
//   leftovers [--grace SECONDS] -- COMMAND [ARG...]
//
// The program makes itself the child subreaper of what it runs, so every
// process the command starts that outlives its parent (a daemon that forked
// away, the children of a process killed outright) is handed to it rather
// than to init, and is reaped here as soon as it exits. When the command
// has ended, the processes still running are given the grace period to end
// on their own; those that remain are named on standard error, killed, and
// the run fails. The exit status is the command's own when it failed, 1
// when it passed but left processes running, 2 on a usage error.

#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

volatile sig_atomic_t g_command = 0;

// Signals that ask this program to end go to the command instead, which
// then ends the way it would have without this program in between.
void forward(int signal) {
    if (g_command > 0) {
        ::kill(g_command, signal);
    }
}

// What a file under /proc holds; empty when the process is gone, which can
// happen at any point of the read.
std::string read_all(const std::filesystem::path& path) {
    std::string text;
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return text;
    }
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(file, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n < 0) {
                text.clear();
            }
            break;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(file);
    return text;
}

// A running process's parent as its /proc stat line says; none for a
// zombie or a line that cannot be read. The command name in the line may
// hold spaces and parentheses: the fields follow its last ')'.
std::optional<pid_t> running_parent(const std::string& stat) {
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size() || stat[close + 2] == 'Z') {
        return std::nullopt;
    }
    const std::string_view rest = std::string_view(stat).substr(close + 4); // ") S " then the parent
    pid_t parent = -1;
    (void)std::from_chars(rest.data(), rest.data() + rest.size(), parent);
    return parent;
}

struct Process {
    pid_t pid;
    std::string command_line;
    std::string directory; // its working directory, which tells whose it is
};

// The processes whose parent is this program: everything it was handed.
// Zombies are left out (they are reaped, not running).
std::vector<Process> handed_over() {
    std::vector<Process> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        pid_t pid = 0;
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc() || pid <= 0) {
            continue;
        }
        const std::string stat = read_all(entry.path() / "stat");
        if (running_parent(stat) != ::getpid()) {
            continue;
        }
        std::string line = read_all(entry.path() / "cmdline");
        for (char& c : line) {
            c = c == '\0' ? ' ' : c;
        }
        std::error_code ignored;
        found.push_back(Process{pid, line, std::filesystem::read_symlink(entry.path() / "cwd", ignored).string()});
    }
    return found;
}

void reap_exited() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

int usage() {
    std::fputs("usage: leftovers [--grace SECONDS] -- COMMAND [ARG...]\n", stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    int grace_seconds = 5;
    int first = 1;
    while (first < argc && std::strcmp(argv[first], "--") != 0) {
        if (std::strcmp(argv[first], "--grace") == 0 && first + 1 < argc) {
            const std::string_view value = argv[first + 1];
            if (std::from_chars(value.data(), value.data() + value.size(), grace_seconds).ec != std::errc() ||
                grace_seconds < 0) {
                return usage();
            }
            first += 2;
        } else {
            return usage();
        }
    }
    if (first + 1 >= argc) {
        return usage();
    }
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        std::perror("leftovers: prctl(PR_SET_CHILD_SUBREAPER)");
        return 2;
    }

    struct sigaction action {};
    action.sa_handler = forward;
    ::sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        ::sigaction(signal, &action, nullptr);
    }
    // Held back until the command's pid is known, so that none is lost.
    sigset_t asked_to_end;
    ::sigemptyset(&asked_to_end);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        ::sigaddset(&asked_to_end, signal);
    }
    sigset_t before;
    ::sigprocmask(SIG_BLOCK, &asked_to_end, &before);
    const pid_t command = ::fork();
    if (command < 0) {
        std::perror("leftovers: fork");
        return 2;
    }
    if (command == 0) {
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            ::signal(signal, SIG_DFL);
        }
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        ::execvp(argv[first + 1], argv + first + 1);
        std::fprintf(stderr, "leftovers: cannot run %s: %s\n", argv[first + 1], std::strerror(errno));
        std::_Exit(127);
    }
    g_command = command;
    ::sigprocmask(SIG_SETMASK, &before, nullptr);

    // Everything handed over while the command runs is reaped as it exits,
    // so that no pid of an ended process stays taken by a zombie.
    int status = 0;
    for (;;) {
        int one = 0;
        const pid_t ended = ::waitpid(-1, &one, 0);
        if (ended == command) {
            status = one;
            break;
        }
        if (ended < 0 && errno != EINTR) {
            std::perror("leftovers: waitpid");
            return 2;
        }
    }
    g_command = 0;
    const int command_status =
        WIFEXITED(status) ? WEXITSTATUS(status) : (WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(grace_seconds);
    std::vector<Process> left;
    for (;;) {
        reap_exited();
        left = handed_over();
        if (left.empty() || std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (left.empty()) {
        return command_status;
    }
    std::fprintf(stderr, "leftovers: %zu process(es) still running after `%s` ended:\n", left.size(),
                 argv[first + 1]);
    for (const auto& process : left) {
        std::fprintf(stderr, "  %d %s(in %s)\n", static_cast<int>(process.pid), process.command_line.c_str(),
                     process.directory.c_str());
    }
    // Killing one hands its own children over here: go on until none is left.
    for (int round = 0; round < 100 && !left.empty(); ++round) {
        for (const auto& process : left) {
            ::kill(process.pid, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        reap_exited();
        left = handed_over();
    }
    return command_status != 0 ? command_status : 1;
}
