#pragma once

// The table of failure snapshots shown by the log commands.

#include "core/daemon/listing.hpp"
#include "core/units/failure_record.hpp"

#include <span>
#include <string>

namespace tolvex::render::snapshots {

// ID, UNIT, WHEN, FAILURE, ORIGIN, then the dim hint "Read one with: tolvex
// logs --snapshot <id>"; or a dim notice when there are no snapshots. The
// unit is named by its listed display name, or by its short id when it is
// no longer listed. Ends with a line break.
std::string render_snapshot_table(std::span<const units::SnapshotRef> snapshots,
                                  std::span<const daemon::ListedUnit> units);
void print_snapshot_table(std::span<const units::SnapshotRef> snapshots, std::span<const daemon::ListedUnit> units);

} // namespace tolvex::render::snapshots
