#pragma once

// Programs that tests start themselves.
//
// A forked copy of a test program runs with only the thread that forked; a
// lock that another thread held at the fork stays taken in the copy for
// ever. The sanitizers' allocator takes no care over fork, so a child that
// as much as allocates before its exec can hang, and a hung child keeps the
// test's output open after the test has ended (the test runner then waits
// for it until its time limit). ProcessGroup starts a program with
// posix_spawn instead: nothing of the test program runs in the child.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::test {

// A program in a process group of its own, stdin on /dev/null. The
// destructor kills whatever of the group is left and reaps the program.
class ProcessGroup {
public:
    struct Options {
        // Empty: the test's own.
        std::filesystem::path cwd;
        // nullopt: the test's environment.
        std::optional<std::vector<std::string>> env;
        // Where stdout and stderr go (created or truncated). Empty: stdout
        // to /dev/null, stderr the test's own (or /dev/null when quiet).
        std::filesystem::path output;
        bool quiet = false;
    };

    // Throws std::runtime_error when the program cannot be started.
    explicit ProcessGroup(const std::vector<std::string>& argv);
    ProcessGroup(const std::vector<std::string>& argv, const Options& options);
    ~ProcessGroup();
    ProcessGroup(const ProcessGroup&) = delete;
    ProcessGroup& operator=(const ProcessGroup&) = delete;

    pid_t pid() const { return pid_; }

    // SIGINT to the group, as a user's Ctrl-C; true once the program has
    // ended within `timeout` (what is left of its group is then killed).
    bool interrupt(std::chrono::milliseconds timeout);
    // SIGKILL to the group, then the program is reaped.
    void kill();

private:
    pid_t pid_ = -1;
};

} // namespace tolvex::test
