#pragma once

// Where an application-tree swap works: the installed tree, the new tree
// copied beside it, the place the installed tree is parked during the swap,
// and the directory of the swap's log and outcome marker.

#include <filesystem>

namespace tolvex::app_update {

struct AppUpdatePaths {
    std::filesystem::path live;
    std::filesystem::path prepared;
    std::filesystem::path retired;
    std::filesystem::path logs_dir;

    // Siblings of `live`: "{name}.new", and "{stem}.old.{ext}" or
    // "{name}.old" ("/opt/tolvex" -> "/opt/tolvex.new", "/opt/tolvex.old";
    // "Tolvex.app" -> "Tolvex.app.new", "Tolvex.old.app").
    static AppUpdatePaths rooted_at(std::filesystem::path live, std::filesystem::path logs_dir);
    // The application root /opt/tolvex with the default logs directory.
    static AppUpdatePaths production();

    // `logs_dir`/swap-update.log
    std::filesystem::path log_path() const;
};

// The logs directory of the swap and the uninstall:
// "${XDG_STATE_HOME:-$HOME/.local/state}/tolvex/logs" (XDG_STATE_HOME only
// when absolute); "<temp dir>/Tolvex" when HOME is unset or empty.
std::filesystem::path default_logs_dir();

} // namespace tolvex::app_update
