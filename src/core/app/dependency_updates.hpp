#pragma once

// The per-project update lock of the application object: the projects whose
// dependencies a request is changing right now. A request that finds its
// project marked is refused rather than queued, so at most one package
// manager changes a project's dependencies at a time, whichever connection
// asked. Call these only while holding the application lock; the mark lives
// in memory and is gone after a daemon restart.

#include "core/app/app.hpp"
#include "core/base/uuid.hpp"

namespace tolvex::app {

// Whether a change of the project's dependencies is under way.
bool is_updating_dependencies(const Tolvex& tolvex, const Uuid& project_id);

// Marks the project as being updated (a marked project stays marked).
void mark_updating_dependencies(Tolvex& tolvex, const Uuid& project_id);

// Frees the project for the next change.
void clear_updating_dependencies(Tolvex& tolvex, const Uuid& project_id);

} // namespace tolvex::app
