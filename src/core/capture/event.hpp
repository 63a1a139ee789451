#pragma once

// Captured events: what the capture middleware and the browser agent it
// injects into a project's pages observe (proxied requests, console output,
// uncaught errors, network activity), as one record per event.
//
// JSON: a BrowserNetworkEvent travels as a generic value with all eight keys
// (sorted: id, kind, origin, payload, project_id, seq, tab_id, timestamp);
// `tab_id` is null for middleware events. Origins and kinds are written as
// their snake_case names and read leniently: a name outside the table (from
// a newer agent, say) reads as Unknown instead of failing.
//
// The agent posts its events as an IngestBatch {"events": [IngestEvent...]}.

#include "core/base/json.hpp"
#include "core/base/time.hpp"
#include "core/base/uuid.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::capture {

// Who observed an event.
enum class EventOrigin : std::uint8_t {
    CaddyAccess,    // "caddy_access": the capture middleware, one per proxied request
    BrowserConsole, // "browser_console": console calls and uncaught errors
    BrowserNetwork, // "browser_network": fetch, XHR, WebSocket, EventSource, timings
    BrowserInspect, // "browser_inspect": accepted and stored; nothing here produces it
    Unknown,        // "unknown": any other name met when reading
};

// What happened.
enum class EventKind : std::uint8_t {
    Request,         // "request"
    Response,        // "response"
    ConsoleMessage,  // "console_message"
    Error,           // "error"
    ConnectionOpen,  // "connection_open"
    ConnectionClose, // "connection_close"
    Frame,           // "frame"
    ResourceTiming,  // "resource_timing"
    Unknown,         // "unknown"
};

// The written names, also stored in the database.
std::string_view as_str(EventOrigin origin) noexcept;
std::string_view as_str(EventKind kind) noexcept;

// Exact, case-sensitive lookups; any other text is Unknown. Never fail.
EventOrigin origin_from_db_str(std::string_view name) noexcept;
EventKind kind_from_db_str(std::string_view name) noexcept;

struct BrowserNetworkEvent {
    // Position in the project's store, assigned by the store on insert.
    std::int64_t seq = 0;
    // Chosen by the producer.
    Uuid id;
    Uuid project_id;
    // The browser tab that reported the event; none for middleware events.
    std::optional<std::string> tab_id;
    EventOrigin origin = EventOrigin::Unknown;
    EventKind kind = EventKind::Unknown;
    UtcTime timestamp;
    // Kind-specific details (URL, method, headers, status, body, message, ...).
    json::Value payload;

    friend bool operator==(const BrowserNetworkEvent&, const BrowserNetworkEvent&) = default;
};

// The filter of a store query; all parts combine with AND.
struct EventQuery {
    // Absent or empty: every origin.
    std::optional<std::vector<EventOrigin>> origins;
    // Absent or empty: every kind.
    std::optional<std::vector<EventKind>> kinds;
    // Exactly this tab (an empty text still filters).
    std::optional<std::string> tab_id;
    // A text the stored payload must contain; absent or empty: no search.
    std::optional<std::string> search;
    // Only events with a smaller seq (paging backwards).
    std::optional<std::int64_t> before_seq;
    // At most this many events; 0 counts as 1.
    std::uint64_t limit = 0;
};

// One event as the browser agent posts it.
struct IngestEvent {
    std::optional<std::string> id;
    EventOrigin origin = EventOrigin::Unknown;
    EventKind kind = EventKind::Unknown;
    std::optional<UtcTime> ts;
    // JSON null when the post has none.
    json::Value payload;

    friend bool operator==(const IngestEvent&, const IngestEvent&) = default;
};

// The body of one post of the browser agent.
struct IngestBatch {
    std::vector<IngestEvent> events;
};

// Readers. Origins and kinds: a JSON string, or an object whose one key is
// the name and whose value is null; an unknown name reads as Unknown; any
// other JSON value fails with the reader's message.
//
// IngestEvent: keys in any order, others skipped; `origin` and `kind`
// required (a missing origin is reported before a missing kind); `id` a
// string or null; `ts` RFC 3339 text (any offset, kept in UTC) or null;
// `payload` any value, null when missing.
Result<EventOrigin, json::DecodeError> decode_json(const json::Value& value, json::Tag<EventOrigin>);
Result<EventKind, json::DecodeError> decode_json(const json::Value& value, json::Tag<EventKind>);
Result<IngestEvent, json::DecodeError> decode_json(const json::Value& value, json::Tag<IngestEvent>);
Result<IngestBatch, json::DecodeError> decode_json(const json::Value& value, json::Tag<IngestBatch>);

// Reads a posted body. A key given twice in one object fails with "duplicate
// field `{key}`"; a syntax error gives the parser's message.
Result<IngestBatch, json::DecodeError> parse_ingest_batch(std::string_view text);

// Writers, found by json::write<J>. to_json<json::Value> gives the wire form
// with sorted keys; to_json<json::OrderedValue> keeps the declaration order.
template <json::JsonType J>
J to_json(const EventOrigin& origin);
template <json::JsonType J>
J to_json(const EventKind& kind);
template <json::JsonType J>
J to_json(const BrowserNetworkEvent& event);

extern template json::Value to_json<json::Value>(const EventOrigin&);
extern template json::OrderedValue to_json<json::OrderedValue>(const EventOrigin&);
extern template json::Value to_json<json::Value>(const EventKind&);
extern template json::OrderedValue to_json<json::OrderedValue>(const EventKind&);
extern template json::Value to_json<json::Value>(const BrowserNetworkEvent&);
extern template json::OrderedValue to_json<json::OrderedValue>(const BrowserNetworkEvent&);

} // namespace tolvex::capture
