#include "core/capture/event.hpp"

#include <array>
#include <utility>

namespace tolvex::capture {

namespace {

constexpr std::array<std::pair<EventOrigin, std::string_view>, 5> kOrigins{{
    {EventOrigin::CaddyAccess, "caddy_access"},
    {EventOrigin::BrowserConsole, "browser_console"},
    {EventOrigin::BrowserNetwork, "browser_network"},
    {EventOrigin::BrowserInspect, "browser_inspect"},
    {EventOrigin::Unknown, "unknown"},
}};

constexpr std::array<std::pair<EventKind, std::string_view>, 9> kKinds{{
    {EventKind::Request, "request"},
    {EventKind::Response, "response"},
    {EventKind::ConsoleMessage, "console_message"},
    {EventKind::Error, "error"},
    {EventKind::ConnectionOpen, "connection_open"},
    {EventKind::ConnectionClose, "connection_close"},
    {EventKind::Frame, "frame"},
    {EventKind::ResourceTiming, "resource_timing"},
    {EventKind::Unknown, "unknown"},
}};

template <class E, std::size_t N>
json::ExternalEnum<E> lenient_enum(const std::array<std::pair<E, std::string_view>, N>& table) {
    json::ExternalEnum<E> e;
    for (const auto& [value, name] : table) {
        e.unit(name, value);
    }
    e.other(E::Unknown);
    return e;
}

Result<std::optional<UtcTime>, json::DecodeError> read_optional_time(const json::Value& v) {
    if (v.is_null()) {
        return std::optional<UtcTime>();
    }
    if (!v.is_string()) {
        return Err(json::DecodeError::invalid_type(v, "an RFC 3339 date-time string"));
    }
    auto t = UtcTime::parse_rfc3339(v.get_ref<const json::Value::string_t&>());
    if (!t) {
        return Err(json::DecodeError::custom(t.error().display()));
    }
    return std::optional<UtcTime>(*t);
}

} // namespace

std::string_view as_str(EventOrigin origin) noexcept {
    for (const auto& [value, name] : kOrigins) {
        if (value == origin) {
            return name;
        }
    }
    return "unknown";
}

std::string_view as_str(EventKind kind) noexcept {
    for (const auto& [value, name] : kKinds) {
        if (value == kind) {
            return name;
        }
    }
    return "unknown";
}

EventOrigin origin_from_db_str(std::string_view name) noexcept {
    for (const auto& [value, text] : kOrigins) {
        if (text == name) {
            return value;
        }
    }
    return EventOrigin::Unknown;
}

EventKind kind_from_db_str(std::string_view name) noexcept {
    for (const auto& [value, text] : kKinds) {
        if (text == name) {
            return value;
        }
    }
    return EventKind::Unknown;
}

Result<EventOrigin, json::DecodeError> decode_json(const json::Value& value, json::Tag<EventOrigin>) {
    static const auto reader = lenient_enum(kOrigins);
    return reader.read(value);
}

Result<EventKind, json::DecodeError> decode_json(const json::Value& value, json::Tag<EventKind>) {
    static const auto reader = lenient_enum(kKinds);
    return reader.read(value);
}

Result<IngestEvent, json::DecodeError> decode_json(const json::Value& value, json::Tag<IngestEvent>) {
    // Declaration order decides which missing field is named first: origin
    // before kind.
    static const auto record =
        json::Record<IngestEvent>("IngestEvent")
            .optional("id", &IngestEvent::id)
            .required("origin", &IngestEvent::origin)
            .required("kind", &IngestEvent::kind)
            .field("ts", json::Presence::Optional,
                   [](IngestEvent& out, const json::Value& v) -> Result<void, json::DecodeError> {
                       auto t = read_optional_time(v);
                       if (!t) {
                           return Err(std::move(t).error());
                       }
                       out.ts = *t;
                       return {};
                   })
            .defaulted("payload", &IngestEvent::payload);
    return record.read(value);
}

Result<IngestBatch, json::DecodeError> decode_json(const json::Value& value, json::Tag<IngestBatch>) {
    static const auto record =
        json::Record<IngestBatch>("IngestBatch").required("events", &IngestBatch::events);
    return record.read(value);
}

Result<IngestBatch, json::DecodeError> parse_ingest_batch(std::string_view text) {
    // The agent serialises with JSON.stringify, which never repeats a key,
    // so refusing repeated keys anywhere in the body only refuses forged or
    // broken posts.
    auto parsed = json::parse(text, json::ParseOptions{json::Duplicates::Reject});
    if (!parsed) {
        return Err(json::DecodeError::from_parse_error(parsed.error()));
    }
    return json::read<IngestBatch>(*parsed);
}

template <json::JsonType J>
J to_json(const EventOrigin& origin) {
    return J(std::string(as_str(origin)));
}

template <json::JsonType J>
J to_json(const EventKind& kind) {
    return J(std::string(as_str(kind)));
}

template <json::JsonType J>
J to_json(const BrowserNetworkEvent& event) {
    J out = J::object();
    out["seq"] = event.seq;
    out["id"] = event.id.to_string();
    out["project_id"] = event.project_id.to_string();
    out["tab_id"] = json::write<J>(event.tab_id);
    out["origin"] = to_json<J>(event.origin);
    out["kind"] = to_json<J>(event.kind);
    out["timestamp"] = event.timestamp.to_rfc3339();
    out["payload"] = json::write<J>(event.payload);
    return out;
}

template json::Value to_json<json::Value>(const EventOrigin&);
template json::OrderedValue to_json<json::OrderedValue>(const EventOrigin&);
template json::Value to_json<json::Value>(const EventKind&);
template json::OrderedValue to_json<json::OrderedValue>(const EventKind&);
template json::Value to_json<json::Value>(const BrowserNetworkEvent&);
template json::OrderedValue to_json<json::OrderedValue>(const BrowserNetworkEvent&);

} // namespace tolvex::capture
