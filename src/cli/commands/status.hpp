#pragma once

// `tolvex status [UNIT]`: every registered unit as a table (or a JSON list
// sorted by name, then id), or one unit in detail. Only reads: `list_units`,
// and for a detail `affected_units` (JSON) or `list_snapshots` (text, only
// when a shown failure has a captured log snapshot).

#include "core/base/error.hpp"
#include "core/base/json_fwd.hpp"
#include "core/base/uuid.hpp"
#include "core/daemon/listing.hpp"
#include "core/runtime/executor.hpp"
#include "core/units/lifecycle.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::daemon {
class DaemonClient;
} // namespace tolvex::daemon

namespace tolvex::commands::status {

// The state word in its colour: "running" green, "needs-setup" yellow,
// "abandoned" bold red, ...
std::string format_state(const units::Lifecycle& lifecycle);

// The state word of the JSON forms ("needs_setup", "running", ...).
std::string_view json_state_word(const units::Lifecycle& lifecycle);

// The short title of the unit's most telling failure: a Failed lifecycle's,
// an Abandoned one's, else the unit's own last failure; none without one.
std::optional<std::string> last_failure_text(const units::Unit& unit);

// NAME, KIND, STATE, HEALTH, LAST FAILURE (and ID when two names differ
// only in letter case), then "All units healthy." unless some unit fails or
// needs setup. An empty listing is that line alone.
std::string render_list(std::span<const ::tolvex::daemon::ListedUnit> listing);

// The detail of one unit; snapshot ids are shortened among `roster`.
// A stack's state comes from its members in `listing` (the rows the
// command read with it).
std::string render_detail(const ::tolvex::daemon::ListedUnit& row, std::span<const Uuid> roster,
                          std::span<const ::tolvex::daemon::ListedUnit> listing = {});

// {"id","name","kind","state","health","last_failure","url"}: "url" is a
// project's address, null for other units and where nothing serves it.
json::OrderedValue list_entry(const ::tolvex::daemon::ListedUnit& row,
                              std::span<const ::tolvex::daemon::ListedUnit> listing = {});

// The JSON detail without its affected units (the caller asks the daemon).
json::OrderedValue detail_without_affected(const ::tolvex::daemon::ListedUnit& row,
                                           std::span<const ::tolvex::daemon::ListedUnit> listing = {});

// The body of the command. The listing of every unit ends with what was
// set aside in `data_dir` (its documents that a load could not use).
rt::Awaitable<Result<void, AnyError>> execute(::tolvex::daemon::DaemonClient& client, std::optional<std::string> selector,
                                              bool json, std::filesystem::path data_dir = {});

} // namespace tolvex::commands::status
