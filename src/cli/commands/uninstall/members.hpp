#pragma once

// The other members of the machine-wide install: the users of the group
// `tolvex` besides the one who uninstalls, and which of their daemons run.
// Their daemons, shims and machine-wide program stand on the machine-wide
// part, so one member's uninstall names them before that part goes.

#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace tolvex::commands::uninstall::members {

struct MemberDaemon {
    std::string user;
    pid_t pid = 0;
    friend bool operator==(const MemberDaemon&, const MemberDaemon&) = default;
};

struct OtherMembers {
    // Sorted, without repeats.
    std::vector<std::string> names;
    // By pid.
    std::vector<MemberDaemon> daemons;
    bool empty() const { return names.empty(); }
};

// The members of `group` (those its entry lists and those whose primary
// group it is) other than the user `caller`, and the daemons (`tolvex daemon
// run`) that processes of theirs run. Nobody when the group does not exist.
OtherMembers other_members(const std::string& group, uid_t caller);

// "alice", "alice and bob", "alice, bob and carol".
std::string names(const OtherMembers& others);
// The names and the daemons that run: "alice and bob (bob's daemon runs,
// pid 4242)".
std::string describe(const OtherMembers& others);

// Whether `argv` (a process's command line) is a daemon of Tolvex's:
// `<path>/tolvex daemon run ...`.
bool is_daemon_command(const std::vector<std::string>& argv);

} // namespace tolvex::commands::uninstall::members
