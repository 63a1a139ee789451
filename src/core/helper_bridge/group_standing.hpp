#pragma once

// Why the helper's socket refuses a process of a user of this machine. The
// socket admits root and its group; a process keeps the groups it started
// with, so a user added to the group later is still refused by every
// process of a session (and a daemon) that began before, until a new login
// (or `newgrp`).

#include "core/units/failure.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace tolvex::helper_bridge {

struct GroupStanding {
    std::string user;
    std::string group;
    // The group database lists the user in the group (or it is the user's
    // primary group).
    bool member = false;
    // This process carries the group.
    bool process_has = false;
};

// The standing of this process's user towards the group that owns
// `socket`; none when the socket or its group cannot be looked up.
std::optional<GroupStanding> group_standing(const std::filesystem::path& socket);
// The same for the socket this process calls the helper on.
std::optional<GroupStanding> helper_group_standing();

// The failure of a daemon whose calls the helper's socket refused, by the
// daemon's own standing: a member whose daemon started before it joined is
// told to restart the daemon, a user outside the group how to join it.
units::UnitFailure helper_refused_failure(const std::optional<GroupStanding>& daemon);

// The refusal of a daemon that started before its user joined the group.
bool is_daemon_without_group(const units::UnitFailure& failure);

// `failure` as a command of this session should show it: when the session
// itself began before its user joined the group, a daemon it restarts lacks
// the group as well, so the advice is to log in again (or `newgrp`) first.
units::UnitFailure for_this_session(units::UnitFailure failure, const std::optional<GroupStanding>& session);
// The same for this process and the helper's socket.
units::UnitFailure for_this_session(units::UnitFailure failure);

// The one line that mends a refused daemon, for checks that depend on the
// helper: "" when `failure` is not such a refusal.
std::string refusal_fix(const units::UnitFailure& failure);

} // namespace tolvex::helper_bridge
