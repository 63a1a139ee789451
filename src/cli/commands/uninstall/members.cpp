/*
 * Finds who else belongs to a group and which of their daemons run, and words that for the user.
 * other_members merges the group entry with the passwd database, keyed by uid, then matches
 * running processes against those uids; names and describe only format its result. The group and
 * passwd lookups use storage and a read position shared by the whole process, so they must not run
 * in two threads at once.
 */
#include "cli/commands/uninstall/members.hpp"

#include "core/platform/proc_info.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>

#include <grp.h>
#include <pwd.h>

namespace tolvex::commands::uninstall::members {

namespace fs = std::filesystem;

namespace {

// The last word is joined with " and ", earlier ones with a comma; one word stands alone and no
// words give an empty string.
std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) {
            out += i + 1 == words.size() ? " and " : ", ";
        }
        out += words[i];
    }
    return out;
}

} // namespace

// The length is tested before any element is read. Only the file name of argv[0] counts, so the
// program's directory does not matter, and further arguments are allowed.
bool is_daemon_command(const std::vector<std::string>& argv) {
    return argv.size() >= 3 && fs::path(argv[0]).filename() == "tolvex" && argv[1] == "daemon" && argv[2] == "run";
}

OtherMembers other_members(const std::string& group, uid_t caller) {
    OtherMembers others;
    const struct group* entry = ::getgrnam(group.c_str());
    if (entry == nullptr) {
        return others;
    }
    // The entry lies in storage the C library may reuse, so the gid and the names are copied out
    // before other lookups.
    const gid_t gid = entry->gr_gid;
    std::vector<std::string> names;
    for (char** member = entry->gr_mem; member != nullptr && *member != nullptr; ++member) {
        names.emplace_back(*member);
    }
    std::map<uid_t, std::string> by_uid;
    ::setpwent();
    while (const struct passwd* user = ::getpwent()) {
        const bool listed = std::find(names.begin(), names.end(), user->pw_name) != names.end();
        if (listed || user->pw_gid == gid) {
            // The first passwd entry of a uid wins, so two login names sharing one uid count as
            // one member.
            by_uid.emplace(user->pw_uid, user->pw_name);
        }
    }
    ::endpwent();
    // A listed name without a passwd entry is a member all the same.
    for (const std::string& name : names) {
        const struct passwd* user = ::getpwnam(name.c_str());
        if (user == nullptr) {
            others.names.push_back(name);
        }
    }
    // The caller is left out by uid, not by name, so another login name with the same uid is left
    // out too.
    for (const auto& [uid, name] : by_uid) {
        if (uid != caller) {
            others.names.push_back(name);
        }
    }
    // unique drops only neighbouring repeats, so the sort has to come first.
    std::sort(others.names.begin(), others.names.end());
    others.names.erase(std::unique(others.names.begin(), others.names.end()), others.names.end());

    for (const pid_t pid : platform::own_namespace_processes()) {
        const auto uids = platform::process_uids(pid);
        // by_uid still holds the caller, hence the separate test. The command line is read only
        // for processes of other members, and the contains test is what lets at() below succeed.
        if (!uids || (*uids)[0] == caller || !by_uid.contains((*uids)[0]) ||
            !is_daemon_command(platform::process_argv(pid))) {
            continue;
        }
        others.daemons.push_back({by_uid.at((*uids)[0]), pid});
    }
    std::sort(others.daemons.begin(), others.daemons.end(),
              [](const MemberDaemon& a, const MemberDaemon& b) { return a.pid < b.pid; });
    return others;
}

std::string names(const OtherMembers& others) { return joined(others.names); }

// The parentheses appear only when a daemon runs; two give "(bob's daemon runs, pid 4242 and
// carol's daemon runs, pid 4300)".
std::string describe(const OtherMembers& others) {
    std::string text = joined(others.names);
    std::vector<std::string> running;
    for (const MemberDaemon& daemon : others.daemons) {
        running.push_back(fmt::format("{}'s daemon runs, pid {}", daemon.user, daemon.pid));
    }
    if (!running.empty()) {
        text += " (" + joined(running) + ")";
    }
    return text;
}

} // namespace tolvex::commands::uninstall::members
