#pragma once

// Console events: what a project's Worker did that is worth keeping besides
// its log, today the queue deliveries (one message batch handed to a queue
// consumer), as the queue drain records them.
//
// JSON: a ConsoleEvent travels as a generic value with all eight keys
// (sorted: id, kind, outcome, payload, project_id, seq, subject, timestamp).
// Kinds and outcomes are written as their names and read leniently: any
// other name reads as Unknown.

#include "core/base/json.hpp"
#include "core/base/time.hpp"
#include "core/base/uuid.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::console_history {

enum class ConsoleEventKind : std::uint8_t {
    QueueDelivery, // "queue_delivery"
    Unknown,       // "unknown"
};

enum class ConsoleOutcome : std::uint8_t {
    Ok,      // "ok"
    Failed,  // "failed"
    Unknown, // "unknown"
};

std::string_view as_str(ConsoleEventKind kind) noexcept;
std::string_view as_str(ConsoleOutcome outcome) noexcept;

// Exact, case-sensitive lookups; any other text is Unknown. Never fail.
ConsoleEventKind kind_from_db_str(std::string_view name) noexcept;
ConsoleOutcome outcome_from_db_str(std::string_view name) noexcept;

struct ConsoleEvent {
    // The row number the store gave it; 0 before it is stored.
    std::int64_t seq = 0;
    Uuid id;
    // Nil in a new event; filled from the request when read back (the
    // database does not store it).
    Uuid project_id;
    ConsoleEventKind kind = ConsoleEventKind::Unknown;
    ConsoleOutcome outcome = ConsoleOutcome::Ok;
    // What the event is about; for a queue delivery the queue (may be empty).
    std::string subject;
    UtcTime timestamp;
    // The event as its producer reported it, after secret redaction.
    json::Value payload;

    // A new event: a fresh v7 id, the current time, seq 0, the nil project
    // id and the outcome Ok (the producer sets the real outcome).
    static ConsoleEvent make(ConsoleEventKind kind, std::string subject, json::Value payload);

    friend bool operator==(const ConsoleEvent&, const ConsoleEvent&) = default;
};

// The filter of the store's query and count.
struct ConsoleQuery {
    // Absent or empty: every kind.
    std::optional<std::vector<ConsoleEventKind>> kinds;
    // Matched exactly.
    std::optional<std::string> subject;
    std::optional<ConsoleOutcome> outcome;
    // Events per page (query only): 0 means 200, above 1000 counts as 1000.
    std::uint64_t limit = 0;
    // Newest matching events to skip (query only).
    std::uint64_t offset = 0;
};

Result<ConsoleEventKind, json::DecodeError> decode_json(const json::Value& value,
                                                        json::Tag<ConsoleEventKind>);
Result<ConsoleOutcome, json::DecodeError> decode_json(const json::Value& value, json::Tag<ConsoleOutcome>);

template <json::JsonType J>
J to_json(const ConsoleEventKind& kind);
template <json::JsonType J>
J to_json(const ConsoleOutcome& outcome);
template <json::JsonType J>
J to_json(const ConsoleEvent& event);

extern template json::Value to_json<json::Value>(const ConsoleEventKind&);
extern template json::OrderedValue to_json<json::OrderedValue>(const ConsoleEventKind&);
extern template json::Value to_json<json::Value>(const ConsoleOutcome&);
extern template json::OrderedValue to_json<json::OrderedValue>(const ConsoleOutcome&);
extern template json::Value to_json<json::Value>(const ConsoleEvent&);
extern template json::OrderedValue to_json<json::OrderedValue>(const ConsoleEvent&);

} // namespace tolvex::console_history
