#pragma once

// The unit listing of the application object: every registered unit with
// the details of its project or installed service and the running stacks
// that claim it.

#include "core/app/app.hpp"
#include "core/app/errors.hpp"
#include "core/base/result.hpp"
#include "core/daemon/listing.hpp"
#include "core/runtime/awaitable_fwd.hpp"

#include <vector>

namespace tolvex::app {

// The rows, by display name (bytes), then id. Only a failed registry
// snapshot fails the listing: it logs the Warn line "[tolvex-units]
// list_units: registry snapshot failed: {error}" and answers Other
// "registry snapshot: {error}". Claims the registry cannot answer are empty.
rt::Awaitable<Result<std::vector<daemon::ListedUnit>, AppError>> list_units(const Tolvex& tolvex);

} // namespace tolvex::app
