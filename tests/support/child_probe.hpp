#pragma once

// Starting the test child program (tests/support/test_child.cpp) from tests,
// collecting its output and reading its report lines. Process tests that
// exercise the system's own spawning start the same program through that
// code instead; this helper is for tests that only need a child to talk to.
//
// The child runs the actions given as arguments, in order, then exits 0.
// Its full reference is the comment at the top of test_child.cpp; in short:
//
//   out:TEXT err:TEXT         a line on stdout / stderr; escapes \n \r \t \e
//                             \0 \xHH and \\ (`out:\xff` is invalid UTF-8)
//   outraw:TEXT errraw:TEXT   the same without the line feed
//   outrep:B:COUNT            COUNT copies of byte B plus a line feed (errrep:)
//   sleep:MS  hang  exit:N  raise:SIG
//   ignore:SIG  ignore-term  block:SIG  trap:SIG (prints trapped=SIGNAME)
//   await-trap                wait for a trapped signal not yet awaited
//   fork[:KEY] ACTIONS... end grandchild running ACTIONS; KEY=<pid> printed
//   close:FD  write:PATH:TEXT  write-pid:PATH  echo-stdin
//   listen:PORT               HTTP on 127.0.0.1 (0: free port), prints port=N
//   http:STATUS http:silent   status of later responses (default 200)
//   bind:PORT                 bound but not listening, prints port=N
//   reports (key=value lines) pid ppid pgid sid sigmask sigign sigdisp:SIG
//                             fds env env:NAME cwd stdin; prefix:TEXT puts
//                             TEXT before later keys (`prefix:gc.` gives
//                             `gc.pid=...`)
//   a malformed action or a failed one exits 125 with "test_child: ..." on stderr
//
// Everything here is synchronous and meant for the test's own thread. Spawn
// failures throw std::runtime_error (GoogleTest reports it as a failure).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvex::test {

using namespace std::chrono_literals;

// Generous: a limit only for when something is broken, never a speed check.
inline constexpr std::chrono::milliseconds kChildTimeout = 20s;

struct ChildOptions {
    // The child's environment: exactly these entries, or the test's own
    // environment when absent.
    std::optional<std::map<std::string, std::string>> env;
    // Bytes the child reads on stdin, followed by end of file; when absent
    // stdin is /dev/null. Given bytes come through a socket (so that a child
    // which never reads cannot raise SIGPIPE in the test).
    std::optional<std::string> stdin_data;
    // The working directory; empty keeps the test's.
    std::filesystem::path cwd;
    // Leader of a process group of its own, so that a group signal reaches
    // its grandchildren and never the test.
    bool new_group = true;
};

// How the child ended: a code for a normal exit, a signal number for a death
// by signal.
struct ChildExit {
    std::optional<int> code;
    std::optional<int> signal;
};

// Everything a finished child wrote, and how it ended. `timed_out` means the
// child (or a grandchild holding its output open) outlived the time limit and
// was killed with its group.
struct ChildRun {
    std::string out;
    std::string err;
    ChildExit exit;
    bool timed_out = false;
};

// A running test child. The constructor starts it with the given actions:
// default signal dispositions, an empty signal mask, descriptors 0 to 2 only.
// Its output is read whenever one of the waiting calls below runs, so a
// chatty child never blocks on a full pipe while the test waits.
//
// The exit is observed without reaping the child, so the group id stays
// reserved and `kill_group` cannot reach a reused id. The destructor sends
// SIGKILL to the group (or to the child alone without a group of its own)
// and then reaps it.
class TestChild {
public:
    explicit TestChild(const std::vector<std::string>& actions, ChildOptions options = {});
    ~TestChild();
    TestChild(const TestChild&) = delete;
    TestChild& operator=(const TestChild&) = delete;

    pid_t pid() const { return pid_; }

    // Reads stdout until a line "key=value" with this key appears after the
    // lines earlier calls consumed, and returns its value; absent when stdout
    // ended or the time ran out first.
    std::optional<std::string> wait_for(std::string_view key,
                                        std::chrono::milliseconds timeout = kChildTimeout);

    // Waits for the child to exit (reading its output meanwhile); absent
    // when it still runs after `timeout`.
    std::optional<ChildExit> wait_exit(std::chrono::milliseconds timeout = kChildTimeout);

    // Waits for the exit and for the end of both output streams. After the
    // time limit the group is killed and the result marked timed out.
    ChildRun finish(std::chrono::milliseconds timeout = kChildTimeout);

    // kill(2) to the child, or killpg(2) to its group; false when it failed.
    bool kill(int sig) const;
    bool kill_group(int sig) const;

    // Output so far, including lines `wait_for` consumed.
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    // Moves data between the pipes and the buffers until `done` holds or
    // the deadline passes; returns `done()`.
    template <class Done>
    bool pump(Done done, std::chrono::steady_clock::time_point deadline);
    void check_exit();

    pid_t pid_ = -1;
    bool new_group_ = true;
    int pidfd_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int in_fd_ = -1;
    std::string in_data_;
    size_t in_sent_ = 0;
    std::string out_;
    std::string err_;
    size_t out_cursor_ = 0;
    std::optional<ChildExit> exit_;
    bool reaped_ = false;
};

// Starts the child, waits for it to end and returns what it wrote.
ChildRun run_test_child(const std::vector<std::string>& actions, ChildOptions options = {},
                        std::chrono::milliseconds timeout = kChildTimeout);

// The `key=value` report lines of a child's output, in order. Lines without
// '=' (ordinary output, `env:NAME` of an unset variable) are skipped; the key
// is everything before the first '='.
class Reports {
public:
    explicit Reports(std::string_view output);

    // The value of the first line with this key.
    std::optional<std::string> get(std::string_view key) const;
    // The values of every line with this key, in order.
    std::vector<std::string> all(std::string_view key) const;
    // Every line whose key starts with `prefix`, as (key without the prefix,
    // value): `with_prefix("env:")` gives the environment.
    std::vector<std::pair<std::string, std::string>> with_prefix(std::string_view prefix) const;

private:
    std::vector<std::pair<std::string, std::string>> lines_;
};

// A comma-separated report value ("0,1,2") as its items; empty for "".
std::vector<std::string> split_list(std::string_view value);

// Whether a process exists and has not terminated: false when it is gone or
// a zombie (an orphan's zombie may linger when nothing reaps it).
bool process_alive(pid_t pid);

// Polls `process_alive` until it is false; returns whether that happened in time.
bool wait_until_dead(pid_t pid, std::chrono::milliseconds timeout = kChildTimeout);

// Starts `argv` (argv[0] a path; any program, often a copy of the test
// child) in a session and process group of its own, without a terminal and
// without pipes: a stray process the code under test has to find by itself.
// The test's group is never the child's. The caller reaps it (wait_end, or a
// Reaped guard).
pid_t spawn_session(const std::vector<std::string>& argv);

// Waits for `pid` (our child) to end and reaps it; its terminating signal,
// or 0 for an exit. Absent when it still runs after `timeout` or was reaped
// already.
std::optional<int> wait_end(pid_t pid, std::chrono::milliseconds timeout = kChildTimeout);

// Kills (SIGKILL) and reaps a spawn_session child when the test ends.
struct Reaped {
    explicit Reaped(pid_t p) : pid(p) {}
    ~Reaped();
    Reaped(const Reaped&) = delete;
    Reaped& operator=(const Reaped&) = delete;

    pid_t pid;
};

} // namespace tolvex::test
