#pragma once

// Running part of a test as an unprivileged user. The database servers refuse
// to run as root, and root reads and lists anything; tests run those parts in
// a forked child under uid and gid 65534 (nobody) when the test runs as root.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace tolvex::test {

inline constexpr unsigned kUnprivilegedId = 65534;

// Runs `body` in a forked child that has dropped to uid/gid 65534 (all three
// ids, no supplementary groups) when this process is root, and as this user
// otherwise; the child only runs `body` and leaves with _exit. Returns what
// `body` returned, or a text naming the child's abnormal end. The child has
// only the forking thread: a lock another thread held at the fork (the
// sanitizers' allocator's among them) stays taken in it, so servers the body
// talks to are started inside the body, not beside the call. Beside other
// threads of this program it does not fork at all and returns a text that
// says so: such a child would wait for ever once in a while, never every time.
std::string run_unprivileged(const std::function<std::string()>& body);

// How many threads this program runs now.
std::size_t threads_running();

// Why a fork whose child runs test code (anything that may allocate or
// lock) must not happen now, naming `who`: other threads of this program
// run. Empty when this is the program's only thread. A child that only
// makes async-signal-safe calls before its exec or _exit needs no check.
std::string why_not_fork_test_code(const std::string& who);

// Runs `body` on a thread of this program whose own credentials alone have
// dropped to uid/gid 65534 (the raw system calls change the calling
// thread's credentials; the C library's wrappers would change every
// thread's), and waits for it. No fork, so the body may use anything this
// program runs. A socket the body makes or connects is checked against that
// thread's credentials. Returns what `body` returned, or a text saying the
// credentials could not be dropped (this process is not root).
std::string run_unprivileged_thread(const std::function<std::string()>& body);

// A directory below `parent` that the unprivileged user owns (mode 0755, and
// `parent` made traversable).
std::filesystem::path unprivileged_dir(const std::filesystem::path& parent, const std::string& name);

} // namespace tolvex::test
