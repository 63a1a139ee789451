/*
 * Starts a program with posix_spawn as the leader of a new process group and later signals the
 * whole group through its negative pid. A positive pid_ means a leader not yet reaped; interrupt
 * and kill reset it to -1 after reaping, which makes further calls harmless. The destructor kills
 * whatever is still running.
 */
#include "support/process_group.hpp"

#include "support/eventually.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace tolvex::test {

namespace {

// The array borrows the strings' storage, so they must outlive it unchanged. It ends with the null
// pointer that argv and envp require.
std::vector<char*> pointers(const std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (const auto& s : strings) {
        out.push_back(const_cast<char*>(s.c_str()));
    }
    out.push_back(nullptr);
    return out;
}

// Owns what posix_spawn is given, so that every way out releases it.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

} // namespace

ProcessGroup::ProcessGroup(const std::vector<std::string>& argv) : ProcessGroup(argv, Options{}) {}

ProcessGroup::ProcessGroup(const std::vector<std::string>& argv, const Options& options) {
    if (argv.empty()) {
        throw std::invalid_argument("ProcessGroup: no program");
    }
    SpawnSetup setup;
    ::posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    // Standard error is duplicated from standard output, so the two share one file offset and do
    // not overwrite each other. With no output file, standard error stays the test's own unless
    // quiet is set.
    if (!options.output.empty()) {
        ::posix_spawn_file_actions_addopen(&setup.actions, 1, options.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                           0644);
        ::posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
    } else {
        ::posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
        if (options.quiet) {
            ::posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
        }
    }
    // File actions run in the order they were added: a relative output path is resolved against
    // the test's directory, a relative program path against the new one.
    if (!options.cwd.empty()) {
        ::posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd.c_str());
    }
    // Its own group, default dispositions and no blocked signals, whatever
    // the test program has set for itself.
    sigset_t all;
    // SIGKILL and SIGSTOP are left out of the set below because their dispositions cannot be
    // changed. Process group 0 makes the child's own pid its group id, which the negative pids in
    // interrupt and kill rely on.
    sigset_t none;
    ::sigfillset(&all);
    ::sigdelset(&all, SIGKILL);
    ::sigdelset(&all, SIGSTOP);
    ::sigemptyset(&none);
    ::posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    ::posix_spawnattr_setpgroup(&setup.attr, 0);
    ::posix_spawnattr_setsigdefault(&setup.attr, &all);
    ::posix_spawnattr_setsigmask(&setup.attr, &none);

    auto args = pointers(argv);
    std::vector<char*> env;
    // An unset env inherits the test's environment; one that is set but empty gives the child no
    // variables.
    if (options.env) {
        env = pointers(*options.env);
    }
    // No PATH search takes place, so argv[0] must be a path. The error number is the return value,
    // not errno.
    const int rc = ::posix_spawn(&pid_, args[0], &setup.actions, &setup.attr, args.data(),
                                 options.env ? env.data() : environ);
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("could not start " + argv[0] + ": " + std::strerror(rc));
    }
}

ProcessGroup::~ProcessGroup() { kill(); }

bool ProcessGroup::interrupt(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) {
        return true;
    }
    ::kill(-pid_, SIGINT);
    // WNOHANG polls and reaps the leader once it has exited. On a timeout pid_ is kept, so kill
    // can still end the group.
    if (!eventually([this] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, timeout)) {
        return false;
    }
    ::kill(-pid_, SIGKILL); // anything of its group left behind
    pid_ = -1;
    return true;
}

void ProcessGroup::kill() {
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        // Retries only when a signal interrupted the wait; another error ends the loop.
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
}

} // namespace tolvex::test
