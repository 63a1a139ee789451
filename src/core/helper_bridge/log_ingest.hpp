#pragma once

// The helper's own log copied into the daemon's: each fetch asks for the
// lines after the newest one seen (the cursor), turns each into a log entry
// of the "System helper" unit (named "System Helper", origin Helper, its
// message redacted) and hands it to the log queue without waiting (a full
// queue drops it). A failed fetch leaves the cursor where it was.

#include "core/base/time.hpp"
#include "core/helper_bridge/bridge.hpp"
#include "core/logs/types.hpp"
#include "core/runtime/channel.hpp"
#include "core/units/id.hpp"

#include <string_view>
#include <vector>

namespace tolvex::helper_bridge {

// The lines of a fetch reply as entries of `unit`, in order; lines that are
// blank, not {"ts","level","message"} strings, or whose "ts" is no RFC 3339
// time, are skipped.
std::vector<logs::LogEntry> parse_helper_log_batch(std::string_view text, units::UnitId unit);

// One fetch since `cursor`; the newest entry time seen (at least `cursor`).
rt::Awaitable<UtcTime> ingest_once(const HelperBridge& bridge, const rt::Sender<logs::LogEntry>& log_tx,
                                   units::UnitId unit, UtcTime cursor);

} // namespace tolvex::helper_bridge
