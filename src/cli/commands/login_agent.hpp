#pragma once

// The login agent: the systemd user unit tolvex-daemon.service, which the
// system install puts into /usr/lib/systemd/user and each user may enable.

#include <string_view>

namespace tolvex::commands::login_agent {

inline constexpr std::string_view kUnit = "tolvex-daemon.service";

// What `systemctl --user is-enabled tolvex-daemon.service` says: Enabled
// when it exits 0, Disabled when it answers "disabled" (installed, not
// enabled), Unavailable otherwise (the unit is not installed, no user
// manager runs, systemctl is missing or fails).
enum class State { Enabled, Disabled, Unavailable };
State state();

} // namespace tolvex::commands::login_agent
