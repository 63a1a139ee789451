/*
 * Puts one preferred directory ahead of the rest of PATH and lets the shared program lookup pick
 * the first match.
 */
#include "core/toolchain/infra.hpp"

namespace tolvex::toolchain {

std::optional<std::filesystem::path> find_infra_binary(std::string_view program,
                                                       const std::filesystem::path& preferred_dir,
                                                       const path_env::PathList& path) {
    path_env::PathList search = path;
    // Removed before it is put in front, so a PATH that already names the directory does not
    // search it twice.
    search.remove_dir(preferred_dir);
    std::vector<std::filesystem::path> dirs;
    dirs.reserve(search.dirs().size() + 1);
    dirs.push_back(preferred_dir);
    dirs.insert(dirs.end(), search.dirs().begin(), search.dirs().end());
    const path_env::PathList ordered(std::move(dirs), search.home());
    auto found = path_env::resolve_program(std::filesystem::path(program), ordered, preferred_dir);
    if (found.empty()) {
        return std::nullopt;
    }
    return found.front();
}

} // namespace tolvex::toolchain
