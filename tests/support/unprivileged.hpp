#pragma once

// Running part of a test as an unprivileged user. The database servers refuse
// to run as root, and root reads and lists anything; tests run those parts on
// a thread under uid and gid 65534 (nobody) when the test runs as root.

#include <filesystem>
#include <functional>
#include <string>

namespace tolvex::test {

inline constexpr unsigned kUnprivilegedId = 65534;

// Runs `body` on a thread of this program whose own credentials alone have
// dropped to uid/gid 65534, all three ids and no supplementary groups, when
// this process is root (the raw system calls change the calling thread's
// credentials; the C library's wrappers would change every thread's), and as
// this user otherwise; waits for it. What the body creates is the
// unprivileged user's, a program it starts runs as that user, and a socket it
// makes or connects is checked against that thread's credentials. No fork,
// so it is safe beside any other thread and the body may use anything this
// program runs. Returns what `body` returned, or a text saying the
// credentials could not be dropped.
std::string run_unprivileged_thread(const std::function<std::string()>& body);

// Why a fork whose child runs test code (anything that may allocate or
// lock) must not happen now, naming `who`: other threads of this program
// run, and a lock one of them holds at the fork (the sanitizers'
// allocator's among them) stays taken in the child, which then waits for
// ever once in a while, never every time. Empty when this is the program's
// only thread. A child that only makes async-signal-safe calls before its
// exec or _exit needs no check.
std::string why_not_fork_test_code(const std::string& who);

// A directory below `parent` that the unprivileged user owns (mode 0755, and
// `parent` made traversable).
std::filesystem::path unprivileged_dir(const std::filesystem::path& parent, const std::string& name);

} // namespace tolvex::test
