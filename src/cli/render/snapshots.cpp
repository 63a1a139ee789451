/*
 * Builds the failure snapshot table by joining each snapshot to its listed unit, and prints it.
 * Rows keep the order of the snapshots given; nothing is sorted or filtered here.
 */
#include "cli/render/snapshots.hpp"

#include "cli/output.hpp"
#include "cli/render/style.hpp"
#include "cli/sink.hpp"
#include "core/logs/snapshots.hpp"
#include "core/units/selector.hpp"

#include <cstdio>

namespace tolvex::render::snapshots {

std::string render_snapshot_table(std::span<const units::SnapshotRef> snapshots,
                                  std::span<const daemon::ListedUnit> units) {
    if (snapshots.empty()) {
        return dim("No failure snapshots here. Tolvex captures one when a unit fails with logs worth keeping.") +
               "\n";
    }
    // Snapshot ids are shortened against the snapshots passed in, so the same snapshot may show a
    // different prefix in a table with other rows.
    std::vector<Uuid> snapshot_ids;
    for (const auto& s : snapshots) {
        snapshot_ids.push_back(s.snapshot_id);
    }
    // A unit that is gone is named by an id prefix that is unique among the
    // listed units and every unit the snapshots mention.
    std::vector<Uuid> unit_ids;
    for (const auto& u : units) {
        unit_ids.push_back(u.unit.id.uuid());
    }
    // Ids are not deduplicated: a listed unit with three snapshots is entered four times, so
    // short_id_among is handed repeats.
    for (const auto& s : snapshots) {
        unit_ids.push_back(s.unit_id.uuid());
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto& s : snapshots) {
        // Stays null when no listed unit has the snapshot's unit id, which selects the short id
        // below.
        const daemon::ListedUnit* listed = nullptr;
        for (const auto& u : units) {
            if (u.unit.id == s.unit_id) {
                listed = &u;
                break;
            }
        }
        std::string unit_name = listed != nullptr ? listed->unit.display_name
                                                  : units::short_id_among(s.unit_id.uuid(), unit_ids);
        // Cells must follow the order of the header in the render_table call, as columns are
        // matched by position only.
        rows.push_back({
            units::short_id_among(s.snapshot_id, snapshot_ids),
            unit_name,
            output::format_utc_seconds(s.captured_at),
            s.failure_kind,
            logs::is_root_cause_copy(s.relative_path) ? "inherited" : "own",
        });
    }
    // render_table leaves its last row without a line break, so one is added before the hint.
    return render_table({"ID", "UNIT", "WHEN", "FAILURE", "ORIGIN"}, rows) + "\n" +
           dim("Read one with: tolvex logs --snapshot <id>") + "\n";
}

void print_snapshot_table(std::span<const units::SnapshotRef> snapshots, std::span<const daemon::ListedUnit> units) {
    (void)output::print(render_snapshot_table(snapshots, units));
}

} // namespace tolvex::render::snapshots
