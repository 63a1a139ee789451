#pragma once

// Spawning one child program, and the handle that watches and signals it.
//
// This is the only place in the system that forks. A child starts with:
//   - its own process group (its pgid is its pid) unless asked otherwise;
//   - every signal disposition at its default and an empty signal mask (the
//     daemon ignores SIGPIPE and may block signals, and both survive exec);
//   - standard input from /dev/null, standard output and error piped to the
//     daemon or sent to /dev/null, the requested descriptors at their child
//     numbers, and no other descriptor of the daemon at all;
//   - exactly the environment given (nothing inherited), the working
//     directory given, and the program looked up along the PATH of that
//     environment (as execvp does after the environment was replaced).
// Everything the child needs is prepared before the fork, which happens with
// every signal blocked so that no handler of the daemon runs in the child
// before the dispositions are reset; between fork and exec the child makes
// only async-signal-safe calls. An error in the child
// before the exec comes back to the parent through a close-on-exec pipe, so
// a program that cannot be run is a spawn error, not a child exiting 127.
//
// Exits are observed with a pidfd and waitid(..., WNOWAIT): the leader stays
// a zombie, so its pid and process group id cannot be reused, until the
// owner reaps it. Group signals go through the handle, which refuses them
// once the leader was reaped: a signal never reaches a reused id.
//
// On the same steps: run_to_completion, which runs a helper program to its
// end within an output cap and a time limit, and spawn_detached, which starts
// a program that outlives this process.

#include "core/base/error.hpp"
#include "core/base/fd.hpp"
#include "core/base/result.hpp"
#include "core/runtime/executor.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvex::process {

// Where a child's standard output or error goes.
enum class ChildOutput { Pipe, Null };

struct ChildCommand {
    // A path (anything containing "/", taken relative to `cwd`) or a bare
    // name looked up along the PATH of `env` ("/bin:/usr/bin" without one).
    std::string program;
    std::vector<std::string> args;
    // The child's complete environment.
    std::map<std::string, std::string> env;
    // Empty: the daemon's own working directory.
    std::filesystem::path cwd;
    ChildOutput stdout_mode = ChildOutput::Pipe;
    ChildOutput stderr_mode = ChildOutput::Pipe;
    // (descriptor of the daemon, number in the child), applied after the
    // standard streams: a mapping onto 0, 1 or 2 takes that stream's place.
    // The daemon's descriptors stay open and owned by the caller. Child
    // numbers must be distinct (not checked here).
    std::vector<std::pair<int, int>> fd_map;
    bool new_process_group = true;
    // setsid() instead: the child leads a new session and a new group (pgid
    // = pid) and has no controlling terminal, so an interactive shell never
    // takes the daemon's terminal or is stopped by it.
    bool new_session = false;
};

// How a child ended: a code for a normal exit, a signal number for a death
// by signal.
struct ChildStatus {
    std::optional<int> code;
    std::optional<int> signal;
    friend bool operator==(const ChildStatus&, const ChildStatus&) = default;
};

// One spawned child. Shared by whoever watches or signals it; thread-safe.
// Destroying it reaps the child when it has exited and otherwise leaves it
// running (see reap_eventually for a child that must not become a lasting
// zombie).
class ChildHandle {
public:
    ChildHandle(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
    ~ChildHandle();
    ChildHandle(const ChildHandle&) = delete;
    ChildHandle& operator=(const ChildHandle&) = delete;

    pid_t pid() const noexcept { return pid_; }
    // The pidfd: readable once the child has exited.
    int pidfd() const noexcept { return pidfd_.get(); }

    // The exit status without reaping; none while the child runs. Err when
    // waitid fails.
    Result<std::optional<ChildStatus>, IoError> peek_exit();

    // Sends `sig` to the process group `pid` while the leader is not reaped;
    // false when nothing was sent (reaped, or the kill failed).
    bool kill_group(int sig);
    // Sends `sig` to the leader alone, under the same rule.
    bool kill(int sig);

    // Reaps the child when it has exited; true when it is reaped (now or
    // earlier). Never blocks.
    bool try_reap();
    bool reaped() const;

private:
    pid_t pid_;
    UniqueFd pidfd_;
    mutable std::mutex mutex_;
    bool reaped_ = false;
    std::optional<ChildStatus> status_;
};

struct SpawnedChild {
    std::shared_ptr<ChildHandle> handle;
    // Read ends of the pipes (invalid for ChildOutput::Null); close-on-exec.
    UniqueFd stdout_pipe;
    UniqueFd stderr_pipe;
};

// A child forked, set up (its group, descriptors and directory) and held
// before it runs its program: it waits for release(), so that whatever must
// be on disk before the program can run (the process ledger's entry) is
// written first. The hold is a socket only this process keeps open: when
// the held child is dropped unreleased, or this process dies (SIGKILL
// included), the child sees it close and ends without running anything.
// Its handle watches and signals it from the start (its group exists).
class HeldChild {
public:
    HeldChild(SpawnedChild child, UniqueFd hold, UniqueFd report)
        : child_(std::move(child)), hold_(std::move(hold)), report_(std::move(report)) {}
    HeldChild(HeldChild&&) noexcept = default;
    HeldChild& operator=(HeldChild&&) = delete;
    HeldChild(const HeldChild&) = delete;
    HeldChild& operator=(const HeldChild&) = delete;
    // Unreleased: the child ends without running its program; it is reaped
    // here unless its handle is shared (its other owners reap it then).
    ~HeldChild();

    const std::shared_ptr<ChildHandle>& handle() const noexcept { return child_.handle; }

    // Lets the child run its program; fails with the error of the exec (the
    // child reaped). Blocks only until the child has exec'd or failed. A
    // child killed while held ends as killed: release succeeds and its
    // handle tells the exit.
    Result<SpawnedChild, IoError> release() &&;

private:
    SpawnedChild child_;
    UniqueFd hold_;
    UniqueFd report_;
};

// Forks `command` as spawn_child does and holds the child before its exec.
// Fails with the error of creating the pipes, of the fork, or of a set-up
// step in the child (the process-group step, a descriptor mapping, the
// change of directory); the child is reaped then. Blocks only until the
// child holds or failed.
Result<HeldChild, IoError> spawn_held(const ChildCommand& command);

// Forks and execs `command` (spawn_held, then release). Fails with the
// operating-system error of the step that failed: creating pipes, the fork,
// the process-group step, a descriptor mapping, the change of directory (its
// error, the same errno, names the directory: the program is not at fault),
// or the exec of the last candidate (EACCES when any candidate was refused for
// permission, as execvp reports it; ENOENT when the program was found
// nowhere). Blocks only until the child has exec'd or failed.
Result<SpawnedChild, IoError> spawn_child(const ChildCommand& command);

// The candidate paths for `program` with the PATH value `path_value` (none:
// the default "/bin:/usr/bin"): the program itself when it contains "/",
// else each entry joined with it in order, an empty entry meaning the
// working directory.
std::vector<std::string> exec_candidates(const std::string& program,
                                         const std::optional<std::string>& path_value);

// Completes once the child has exited (it stays unreaped). Cancel-safe: an
// abort of the waiting task ends the wait with operation_aborted.
rt::Awaitable<void> wait_for_exit(std::shared_ptr<ChildHandle> child);

// Reaps `child` now when it has exited, otherwise from a background task on
// `ex` once it exits, so that no zombie is left behind.
void reap_eventually(std::shared_ptr<ChildHandle> child, const rt::Executor& ex);

// A finished run of a helper program: its exit and its standard output
// (and its standard error when RunLimits::collect_stderr asked for it).
struct CompletedRun {
    ChildStatus status;
    std::string stdout_text;
    std::string stderr_text;
    // Output went beyond the stream's cap (the rest was read and dropped).
    bool stdout_truncated = false;
    bool stderr_truncated = false;
};

// Bounds of a run_to_completion.
struct RunLimits {
    // Standard output beyond this many bytes is read and dropped, so that a
    // runaway program cannot grow the caller without bound.
    std::size_t max_output_bytes = std::numeric_limits<std::size_t>::max();
    // How long the run may take, from the spawn until its output is closed
    // and it has exited; none: no limit.
    std::optional<std::chrono::milliseconds> time_limit;
    // Standard error piped and collected like standard output, under its own
    // cap, both streams read at once; otherwise it goes to /dev/null.
    bool collect_stderr = false;
    std::size_t max_stderr_bytes = std::numeric_limits<std::size_t>::max();
};

// Runs `command` to its end (standard output collected, standard error to
// /dev/null unless collected, whatever `command` says about them) and reaps
// it. The run ends when the child has exited and every collected stream is
// closed (a background grandchild holding one open is waited for). Past the
// time limit its process group is killed and given 2 s to be reaped (then it
// is reaped in the background), and the run fails with IoError::timed_out
// ("{program} did not finish within {ms} ms"). Aborted
// while it waits, it kills the child's group and leaves it to be reaped in
// the background: no zombie is left either way.
rt::Awaitable<Result<CompletedRun, IoError>> run_to_completion(ChildCommand command, RunLimits limits);
// The same with the default limits.
inline rt::Awaitable<Result<CompletedRun, IoError>> run_to_completion(ChildCommand command) {
    RunLimits limits;
    return run_to_completion(std::move(command), limits);
}

// run_to_completion on the calling thread (for code that already runs on a
// blocking-pool thread): blocks until the run has ended, the child reaped.
Result<CompletedRun, IoError> run_to_completion_blocking(ChildCommand command, RunLimits limits = {});

// Starts `command` detached from this process: fork, setsid, fork again and
// exec in the grandchild, whose parent exits at once and is reaped here, so
// the program is adopted by init, is never this process's zombie, and no
// signal to this process's group or terminal reaches it. The child is set up
// as spawn_child sets up any child, except that it gets no process group of
// its own (it stays in the new session's) and that its standard outputs go
// to /dev/null unless `fd_map` maps them. Fails with the error of a fork or
// of the exec; returns once the program runs.
Result<void, IoError> spawn_detached(const ChildCommand& command);

// The environment of this process, as a child's complete environment.
std::map<std::string, std::string> inherited_environment();

// Runs `ps -o <column>= -p <pid>` (found along /usr/bin:/bin, in the C
// locale) with run_to_completion; its standard output, or none when it
// cannot be run or does not exit with status 0.
rt::Awaitable<std::optional<std::string>> ps_column(std::uint32_t pid, std::string column);

} // namespace tolvex::process
