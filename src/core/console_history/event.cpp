#include "core/console_history/event.hpp"

namespace tolvex::console_history {

std::string_view as_str(ConsoleEventKind kind) noexcept {
    return kind == ConsoleEventKind::QueueDelivery ? "queue_delivery" : "unknown";
}

std::string_view as_str(ConsoleOutcome outcome) noexcept {
    switch (outcome) {
    case ConsoleOutcome::Ok: return "ok";
    case ConsoleOutcome::Failed: return "failed";
    case ConsoleOutcome::Unknown: break;
    }
    return "unknown";
}

ConsoleEventKind kind_from_db_str(std::string_view name) noexcept {
    return name == "queue_delivery" ? ConsoleEventKind::QueueDelivery : ConsoleEventKind::Unknown;
}

ConsoleOutcome outcome_from_db_str(std::string_view name) noexcept {
    if (name == "ok") {
        return ConsoleOutcome::Ok;
    }
    if (name == "failed") {
        return ConsoleOutcome::Failed;
    }
    return ConsoleOutcome::Unknown;
}

ConsoleEvent ConsoleEvent::make(ConsoleEventKind kind, std::string subject, json::Value payload) {
    ConsoleEvent e;
    e.id = Uuid::new_v7();
    e.kind = kind;
    e.outcome = ConsoleOutcome::Ok;
    e.subject = std::move(subject);
    e.timestamp = UtcTime::now();
    e.payload = std::move(payload);
    return e;
}

Result<ConsoleEventKind, json::DecodeError> decode_json(const json::Value& value,
                                                        json::Tag<ConsoleEventKind>) {
    static const auto reader = json::ExternalEnum<ConsoleEventKind>()
                                   .unit("queue_delivery", ConsoleEventKind::QueueDelivery)
                                   .unit("unknown", ConsoleEventKind::Unknown)
                                   .other(ConsoleEventKind::Unknown);
    return reader.read(value);
}

Result<ConsoleOutcome, json::DecodeError> decode_json(const json::Value& value, json::Tag<ConsoleOutcome>) {
    static const auto reader = json::ExternalEnum<ConsoleOutcome>()
                                   .unit("ok", ConsoleOutcome::Ok)
                                   .unit("failed", ConsoleOutcome::Failed)
                                   .unit("unknown", ConsoleOutcome::Unknown)
                                   .other(ConsoleOutcome::Unknown);
    return reader.read(value);
}

template <json::JsonType J>
J to_json(const ConsoleEventKind& kind) {
    return J(std::string(as_str(kind)));
}

template <json::JsonType J>
J to_json(const ConsoleOutcome& outcome) {
    return J(std::string(as_str(outcome)));
}

template <json::JsonType J>
J to_json(const ConsoleEvent& event) {
    J out = J::object();
    out["seq"] = event.seq;
    out["id"] = event.id.to_string();
    out["project_id"] = event.project_id.to_string();
    out["kind"] = to_json<J>(event.kind);
    out["outcome"] = to_json<J>(event.outcome);
    out["subject"] = event.subject;
    out["timestamp"] = event.timestamp.to_rfc3339();
    out["payload"] = json::write<J>(event.payload);
    return out;
}

template json::Value to_json<json::Value>(const ConsoleEventKind&);
template json::OrderedValue to_json<json::OrderedValue>(const ConsoleEventKind&);
template json::Value to_json<json::Value>(const ConsoleOutcome&);
template json::OrderedValue to_json<json::OrderedValue>(const ConsoleOutcome&);
template json::Value to_json<json::Value>(const ConsoleEvent&);
template json::OrderedValue to_json<json::OrderedValue>(const ConsoleEvent&);

} // namespace tolvex::console_history
