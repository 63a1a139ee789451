#pragma once

// The unit listing of the application object: every registered unit with
// the details of its project or installed service and the running stacks
// that claim it.

#include "core/app/app.hpp"
#include "core/app/errors.hpp"
#include "core/app/project_ops.hpp"
#include "core/base/result.hpp"
#include "core/daemon/listing.hpp"
#include "core/runtime/awaitable_fwd.hpp"

#include <vector>

namespace tolvex::app {

// The rows, by display name (bytes), then id. A project unit's row carries
// the details of its registered project (with what the running record
// says while its dev server runs, and the Wrangler verdict of a Worker), a
// service unit's those of its installed service (with the projects that
// link it). Only a failed registry snapshot fails the listing: it logs the
// Warn line "[tolvex-units] list_units: registry snapshot failed: {error}"
// and answers Other "registry snapshot: {error}". Everything else that is
// missing leaves a field out: claims the registry cannot answer are empty, a
// linked service that does not resolve is "uninstalled". Runs while the
// caller holds the application object's lock.
rt::Awaitable<Result<std::vector<daemon::ListedUnit>, AppError>> list_units(const Tolvex& tolvex);
// The same with a given resolver of linked services (the service manager's
// by default).
rt::Awaitable<Result<std::vector<daemon::ListedUnit>, AppError>> list_units(const Tolvex& tolvex,
                                                                            const ServiceResolver& resolve);

} // namespace tolvex::app
