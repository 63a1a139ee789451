/*
 * Keeps the ids in one set among the application's parts, so marking twice or clearing an unmarked
 * id changes nothing, and a single clear frees the project however often it was marked.
 */
#include "core/app/dependency_updates.hpp"

#include "core/app/parts.hpp"

namespace tolvex::app {

bool is_updating_dependencies(const Tolvex& tolvex, const Uuid& project_id) {
    const auto& updating = tolvex.parts().updating_dependencies;
    return !updating.empty() && updating.contains(project_id);
}

void mark_updating_dependencies(Tolvex& tolvex, const Uuid& project_id) {
    tolvex.parts().updating_dependencies.insert(project_id);
}

void clear_updating_dependencies(Tolvex& tolvex, const Uuid& project_id) {
    tolvex.parts().updating_dependencies.erase(project_id);
}

} // namespace tolvex::app
