/*
 * Explains a refusal by the helper's socket by comparing two things: whether the group database
 * puts the user in the socket's group, and whether the running process carries that group.
 * group_standing() gathers both, helper_refused_failure() turns the daemon's answer into a failure
 * with advice, and for_this_session() rewrites that advice when the calling session lacks the
 * group too. The later steps recognise the late-joiner case by its suggested command, so that text
 * links the functions.
 */
#include "core/helper_bridge/group_standing.hpp"

#include "core/helper_bridge/bootstrap.hpp"
#include "core/helper_bridge/native.hpp"
#include "core/units/remediation.hpp"

#include <fmt/format.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace tolvex::helper_bridge {

using units::FailureKind;
using units::Remediation;
using units::UnitFailure;

namespace {

constexpr std::string_view kRestartDaemonLabel = "Restart Tolvex's daemon";
// Also the mark by which restart_instruction() finds the advice again, so the remediations built
// here must carry exactly this text.
constexpr std::string_view kRestartDaemonCommand = "tolvex daemon stop && tolvex up";

// Checks the effective group by itself, since getgroups() need not list it among the supplementary
// ones.
bool process_has_group(gid_t gid) {
    if (::getegid() == gid) {
        return true;
    }
    // With a size of 0, getgroups() writes nothing and returns how many groups there are.
    const int count = ::getgroups(0, nullptr);
    if (count <= 0) {
        return false;
    }
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, groups.data());
    // Searches only the entries that were filled in. If the second call fails, got is -1 and the
    // answer is false.
    return got > 0 && std::ranges::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

// Asks the group database and not the process, so a membership added after the process started
// counts here. That difference is what tells a late joiner from an outsider.
bool user_in_group(const char* user, gid_t primary, gid_t gid) {
    if (primary == gid) {
        return true;
    }
    int count = 64;
    std::vector<gid_t> groups;
    // A list that is too short makes getgrouplist() fail and put the needed size in n. With 300
    // groups, the first round fails at 64 and the second asks with max(300, 128) = 300. After four
    // failed rounds the user counts as no member.
    for (int round = 0; round < 4; ++round) {
        groups.resize(static_cast<std::size_t>(count));
        int n = count;
        if (::getgrouplist(user, primary, groups.data(), &n) >= 0) {
            groups.resize(static_cast<std::size_t>(n));
            return std::ranges::find(groups, gid) != groups.end();
        }
        count = std::max(n, count * 2);
    }
    return false;
}

// The returned pointer points into the failure's own remediations, so it holds only while those
// are left unchanged.
const Remediation::Instruction* restart_instruction(const UnitFailure& failure) {
    for (const auto& r : failure.remediations) {
        const auto* i = r.get_if<Remediation::Instruction>();
        if (i != nullptr && i->suggested_command == kRestartDaemonCommand) {
            return i;
        }
    }
    return nullptr;
}

} // namespace

std::optional<GroupStanding> group_standing(const std::filesystem::path& socket) {
    struct stat st {};
    if (::stat(socket.c_str(), &st) != 0) {
        return std::nullopt;
    }
    const passwd* pw = ::getpwuid(::geteuid());
    if (pw == nullptr || pw->pw_name == nullptr) {
        return std::nullopt;
    }
    GroupStanding standing;
    // The name and the primary group are copied out at once, because getpwuid() returns storage
    // that a later lookup may overwrite.
    standing.user = pw->pw_name;
    const gid_t primary = pw->pw_gid;
    const group* gr = ::getgrgid(st.st_gid);
    if (gr == nullptr || gr->gr_name == nullptr) {
        return std::nullopt;
    }
    standing.group = gr->gr_name;
    standing.member = user_in_group(standing.user.c_str(), primary, st.st_gid);
    standing.process_has = process_has_group(st.st_gid);
    return standing;
}

std::optional<GroupStanding> helper_group_standing() {
    return group_standing(native::transport_settings().socket_path);
}

// The advice depends on both flags. A member without the group in the process must restart the
// daemon, and a user who is no member must join first. Everything else, including a standing that
// could not be looked up, gets the advice to reinstall.
UnitFailure helper_refused_failure(const std::optional<GroupStanding>& daemon) {
    UnitFailure failure(FailureKind(FailureKind::AuthorizationDenied{}));
    if (daemon && daemon->member && !daemon->process_has) {
        failure.user_message =
            fmt::format("Tolvex's daemon started before {} joined the group {}, so the system helper refuses its "
                        "calls.",
                        daemon->user, daemon->group);
        return std::move(failure).with_remediations({Remediation::Instruction{
            std::string(kRestartDaemonLabel),
            fmt::format("A process keeps the groups it started with: a daemon started now has the group {}.",
                        daemon->group),
            std::string(kRestartDaemonCommand), std::nullopt}});
    }
    if (daemon && !daemon->member) {
        failure.user_message = fmt::format(
            "{} isn't in the group {}, so the system helper refuses its calls: it serves only root and the group's "
            "members.",
            daemon->user, daemon->group);
        return std::move(failure).with_remediations({Remediation::Instruction{
            fmt::format("Join the group {}", daemon->group),
            "An administrator adds you to the group; it takes effect at your next login. Then: tolvex daemon stop "
            "&& tolvex up",
            fmt::format("sudo usermod -a -G {} {}", daemon->group, daemon->user), std::nullopt}});
    }
    // A member whose daemon has the group: the socket itself is wrong.
    failure.user_message = "The system helper's socket refuses Tolvex's daemon.";
    return std::move(failure).with_remediations({Remediation::Instruction{
        "Reinstall the system helper",
        "The system install gives the helper's socket to the group tolvex (mode 0660).",
        std::string(kInstallSystemCommand), std::nullopt}});
}

// The kind alone is not enough: a user outside the group gets the same kind, but with a usermod
// command, which does not match.
bool is_daemon_without_group(const UnitFailure& failure) {
    return failure.kind.is<FailureKind::AuthorizationDenied>() && restart_instruction(failure) != nullptr;
}

// The new instruction keeps the restart command, so the result still passes
// is_daemon_without_group() and refusal_fix() still finds it, now with the longer label.
UnitFailure for_this_session(UnitFailure failure, const std::optional<GroupStanding>& session) {
    if (!is_daemon_without_group(failure) || !session || !session->member || session->process_has) {
        return failure;
    }
    failure.remediations = {Remediation::Instruction{
        fmt::format("This session started before {} joined the group {}: log in again (or run `newgrp {}`), then "
                    "restart Tolvex's daemon",
                    session->user, session->group, session->group),
        "A process keeps the groups it started with, and a daemon restarted from this session would lack the group "
        "as well.",
        std::string(kRestartDaemonCommand), std::nullopt}};
    return failure;
}

UnitFailure for_this_session(UnitFailure failure) {
    // Tested here as well, so that the socket and the user are looked up only for a failure that
    // may need rewriting.
    if (!is_daemon_without_group(failure)) {
        return failure;
    }
    return for_this_session(std::move(failure), helper_group_standing());
}

std::string refusal_fix(const UnitFailure& failure) {
    const auto* i = restart_instruction(failure);
    if (i == nullptr) {
        return {};
    }
    return fmt::format("{}: {}", i->label, kRestartDaemonCommand);
}

} // namespace tolvex::helper_bridge
