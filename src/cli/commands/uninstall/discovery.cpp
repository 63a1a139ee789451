/*
 * Lists the application trees present at the standard install location and tells whether a path is
 * that location, both starting from the path built from `places`.
 */
#include "cli/commands/uninstall/discovery.hpp"

#include <system_error>

namespace tolvex::commands::uninstall::discovery {

namespace fs = std::filesystem;

std::vector<fs::path> standard_install_paths(const inventory::Places& places) {
    return {places.system(inventory::kAppRoot)};
}

std::vector<fs::path> standard_install_bundles(const inventory::Places& places) {
    std::vector<fs::path> found;
    for (const fs::path& live : standard_install_paths(places)) {
        // The suffix extends the last component: /a/b gives /a/b, /a/b.new and /a/b.old, in that
        // order. A candidate whose status cannot be read is left out.
        for (const fs::path& candidate : {live, fs::path(live.string() + ".new"), fs::path(live.string() + ".old")}) {
            std::error_code ec;
            (void)fs::symlink_status(candidate, ec);
            if (!ec && fs::symlink_status(candidate, ec).type() != fs::file_type::not_found) {
                found.push_back(candidate);
            }
        }
    }
    return found;
}

bool is_standard_install_location(const fs::path& path, const inventory::Places& places) {
    for (const fs::path& standard : standard_install_paths(places)) {
        // Two paths that are each a prefix of the other have the same components.
        if (inventory::starts_with_components(path, standard) && inventory::starts_with_components(standard, path)) {
            return true;
        }
    }
    return false;
}

} // namespace tolvex::commands::uninstall::discovery
