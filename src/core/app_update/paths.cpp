/*
 * Derives the paths of an application-tree swap from the installed tree's path, and picks the logs
 * directory from the environment. The prepared and the parked tree are normally named as siblings
 * of the installed one, so that a rename is enough to exchange them.
 */
#include "core/app_update/paths.hpp"

#include "core/base/utf8.hpp"

#include <cstdlib>
#include <string>
#include <system_error>

namespace tolvex::app_update {

namespace fs = std::filesystem;

AppUpdatePaths AppUpdatePaths::rooted_at(fs::path live, fs::path logs_dir) {
    AppUpdatePaths out;
    const fs::path name = live.filename();
    const std::string text = name.string();
    if (!text.empty() && is_valid_utf8(text)) {
        const std::string stem = name.stem().string();
        const std::string ext = name.extension().string();
        out.prepared = live.parent_path() / (text + ".new");
        // A bare dot is no extension: "app." has the extension "." of size 1, so it is parked as
        // "app..old".
        if (!stem.empty() && ext.size() > 1) {
            out.retired = live.parent_path() / (stem + ".old" + ext);
        } else {
            out.retired = live.parent_path() / (text + ".old");
        }
    } else {
        // A path without a last name, such as "/" or one ending in a slash, gets both trees inside
        // itself.
        out.prepared = live / "__tolvex.new";
        out.retired = live / "__tolvex.old";
    }
    // Moved last, since the paths above are built from it.
    out.live = std::move(live);
    out.logs_dir = std::move(logs_dir);
    return out;
}

AppUpdatePaths AppUpdatePaths::production() {
    return rooted_at("/opt/tolvex", default_logs_dir());
}

fs::path AppUpdatePaths::log_path() const {
    return logs_dir / "swap-update.log";
}

fs::path default_logs_dir() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        std::error_code ec;
        fs::path tmp = fs::temp_directory_path(ec);
        if (ec) {
            tmp = "/tmp";
        }
        return tmp / "Tolvex";
    }
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') {
        return fs::path(state) / "tolvex" / "logs";
    }
    return fs::path(home) / ".local" / "state" / "tolvex" / "logs";
}

} // namespace tolvex::app_update
