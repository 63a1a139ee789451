/*
 * Turns the helper's log text, one JSON object per line, into log entries and passes on those that
 * belong to this user. parse_helper_log_lines() does the parsing and drops a bad line without
 * giving up the rest. ingest_once() fetches from a cursor, filters by uid and returns the next
 * cursor, which the caller must keep and pass in again, as nothing is stored here.
 */
#include "core/helper_bridge/log_ingest.hpp"

#include "core/base/json.hpp"
#include "core/logs/redact.hpp"

namespace tolvex::helper_bridge {

namespace {

// Matches exact lower-case names; "fault" becomes Fatal, and a name not listed here becomes Info,
// so the line is kept.
logs::LogLevel level_of(const std::string& level) {
    if (level == "debug") {
        return logs::LogLevel::Debug;
    }
    if (level == "error") {
        return logs::LogLevel::Error;
    }
    if (level == "fault") {
        return logs::LogLevel::Fatal;
    }
    return logs::LogLevel::Info;
}

bool blank(std::string_view line) { return line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

} // namespace

std::vector<logs::LogEntry> parse_helper_log_batch(std::string_view text, units::UnitId unit) {
    std::vector<logs::LogEntry> out;
    for (auto& line : parse_helper_log_lines(text, unit)) {
        out.push_back(std::move(line.entry));
    }
    return out;
}

std::vector<HelperLogLine> parse_helper_log_lines(std::string_view text, units::UnitId unit) {
    std::vector<HelperLogLine> out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        // Without a newline nl is npos and substr() takes the rest, so a last line that is not
        // terminated is still parsed.
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (nl != std::string_view::npos && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (blank(line)) {
            continue;
        }
        auto value = json::parse(line, {json::Duplicates::Reject});
        if (!value || !value->is_object()) {
            continue;
        }
        const auto ts = value->find("ts");
        const auto level = value->find("level");
        const auto message = value->find("message");
        if (ts == value->end() || level == value->end() || message == value->end() || !ts->is_string() ||
            !level->is_string() || !message->is_string()) {
            continue;
        }
        auto when = UtcTime::parse_rfc3339(ts->get<std::string>());
        if (!when) {
            continue;
        }
        logs::LogEntry entry =
            logs::LogEntry::make(level_of(level->get<std::string>()), unit.uuid(), "System Helper",
                                 logs::LogStream::Stdout, logs::LogOrigin::Helper,
                                 logs::redact_owned(message->get<std::string>()));
        // The entry gets the time the helper wrote, not the time of the fetch; ingest_once()
        // builds its cursor from this value.
        entry.timestamp = *when;
        entry.repeat_count = 0;
        std::optional<std::uint32_t> uid;
        // A uid that is missing or does not read as a 32-bit unsigned integer leaves the field
        // empty without dropping the line.
        if (const auto u = value->find("uid"); u != value->end()) {
            if (auto n = json::read_integer<std::uint32_t>(*u)) {
                uid = *n;
            }
        }
        out.push_back(HelperLogLine{std::move(entry), uid});
    }
    return out;
}

rt::Awaitable<UtcTime> ingest_once(const HelperBridge& bridge, const rt::Sender<logs::LogEntry>& log_tx,
                                   units::UnitId unit, UtcTime cursor, std::uint32_t own_uid) {
    std::string since = cursor.to_rfc3339_numeric_offset();
    auto fetched = co_await bridge.fetch_helper_logs(std::move(since));
    if (!fetched) {
        co_return cursor;
    }
    UtcTime newest = cursor;
    for (auto& line : parse_helper_log_lines(*fetched, unit)) {
        // Takes the highest time and not the last one, so a reply that is out of order cannot move
        // the cursor back. This runs before the uid test and before the entry is moved from.
        if (line.entry.timestamp > newest) {
            newest = line.entry.timestamp;
        }
        // An empty uid equals no number, so a line without one is not passed on. An entry the
        // queue refuses is not asked for again once the cursor has passed its time.
        if (line.uid == own_uid) {
            (void)log_tx.try_send(std::move(line.entry));
        }
    }
    co_return newest;
}

} // namespace tolvex::helper_bridge
