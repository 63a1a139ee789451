#pragma once

// The helper's own log copied into the daemon's: each fetch asks for the
// lines after the newest one seen (the cursor), turns each into a log entry
// of the "System helper" unit (named "System Helper", origin Helper, its
// message redacted) and hands it to the log queue without waiting (a full
// queue drops it). A failed fetch leaves the cursor where it was.
//
// The helper serves every member of its group and writes each entry with
// the uid it served ("uid"); a daemon takes only the entries of its own
// uid, so that one user's requests (and whatever text they carried) never
// appear among another user's logs. The cursor still passes the others.

#include "core/base/time.hpp"
#include "core/helper_bridge/bridge.hpp"
#include "core/logs/types.hpp"
#include "core/runtime/channel.hpp"
#include "core/units/id.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tolvex::helper_bridge {

// The lines of a fetch reply as entries of `unit`, in order; lines that are
// blank, not {"ts","level","message"} strings, that repeat a key, or whose
// "ts" is no RFC 3339 time, are skipped.
std::vector<logs::LogEntry> parse_helper_log_batch(std::string_view text, units::UnitId unit);

// One line of a fetch reply with the uid it was written for (none when the
// line names no uid).
struct HelperLogLine {
    logs::LogEntry entry;
    std::optional<std::uint32_t> uid;
};
std::vector<HelperLogLine> parse_helper_log_lines(std::string_view text, units::UnitId unit);

// One fetch since `cursor`: the entries written for `own_uid` go to the log
// queue; the newest entry time seen (at least `cursor`), the other uids'
// entries included.
rt::Awaitable<UtcTime> ingest_once(const HelperBridge& bridge, const rt::Sender<logs::LogEntry>& log_tx,
                                   units::UnitId unit, UtcTime cursor, std::uint32_t own_uid);

} // namespace tolvex::helper_bridge
