#pragma once

// `tolvex settings show|set` (the app-wide settings document, through the
// daemon) and `tolvex debug metrics` (the daemon's internal counters).

#include "cli/cli.hpp"
#include "core/base/error.hpp"
#include "core/runtime/executor.hpp"
#include "core/settings/settings.hpp"

#include <string_view>

namespace tolvex::daemon {
class DaemonClient;
} // namespace tolvex::daemon

namespace tolvex::commands::settings {

// Changes the one field `key` names to `value`, converted as that key
// wants. An unknown key or an unconvertible value is the error and leaves
// `settings` untouched.
Result<void, AnyError> apply_setting(::tolvex::settings::AppSettings& settings, std::string_view key,
                                     std::string_view value);

rt::Awaitable<Result<void, AnyError>> execute(::tolvex::daemon::DaemonClient& client, cli::SettingsCommand command, bool json);

// Prints the daemon's metrics, pretty, whatever the output mode.
rt::Awaitable<Result<void, AnyError>> debug_metrics(::tolvex::daemon::DaemonClient& client);

} // namespace tolvex::commands::settings
