#include "core/environment/store.hpp"

#include <cstdlib>
#include <optional>

namespace tolvex::environment {

ResolvedEnvironment ResolvedEnvironment::daemon_own() {
    const char* path = std::getenv("PATH");
    const char* home = std::getenv("HOME");
    std::optional<std::filesystem::path> home_dir;
    if (home != nullptr && *home != '\0') {
        home_dir = std::filesystem::path(home);
    }
    ResolvedEnvironment env;
    env.daemon_path = path_env::PathList::parse_with_home(
        path ? std::optional<std::string_view>(path) : std::nullopt, home_dir);
    env.path = env.daemon_path;
    env.outcome = Outcome::NeverAttempted;
    return env;
}

} // namespace tolvex::environment
