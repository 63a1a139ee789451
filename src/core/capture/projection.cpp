#include "core/capture/projection.hpp"

#include "core/runtime/broadcast.hpp"

namespace tolvex::capture {

namespace {

logs::LogLevel console_level(const json::Value& payload) {
    auto it = payload.find("level");
    if (it == payload.end() || !it->is_string()) {
        return logs::LogLevel::Info;
    }
    const auto& level = it->get_ref<const json::Value::string_t&>();
    if (level == "error") {
        return logs::LogLevel::Error;
    }
    if (level == "warn") {
        return logs::LogLevel::Warn;
    }
    if (level == "debug") {
        return logs::LogLevel::Debug;
    }
    return logs::LogLevel::Info;
}

std::optional<std::string> string_member(const json::Value& payload, const char* key) {
    if (!payload.is_object()) {
        return std::nullopt;
    }
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get_ref<const json::Value::string_t&>();
}

rt::Awaitable<void> run_projection(rt::BroadcastReceiver<BrowserNetworkEvent> events,
                                   rt::Sender<logs::LogEntry> log_tx) {
    for (;;) {
        auto next = co_await events.recv();
        if (!next) {
            if (next.error().is_lagged()) {
                continue;
            }
            co_return; // the store is gone
        }
        if (auto entry = project(*next)) {
            // Never wait on the log queue: a busy log pipeline loses browser
            // lines rather than holding up the capture store's subscribers.
            (void)log_tx.try_send(std::move(*entry));
        }
    }
}

} // namespace

std::optional<logs::LogEntry> project(const BrowserNetworkEvent& event) {
    if (event.origin != EventOrigin::BrowserConsole) {
        return std::nullopt;
    }
    logs::LogLevel level = logs::LogLevel::Info;
    std::string message;
    switch (event.kind) {
    case EventKind::ConsoleMessage: {
        auto text = string_member(event.payload, "message");
        if (!text) {
            return std::nullopt;
        }
        message = std::move(*text);
        level = event.payload.is_object() ? console_level(event.payload) : logs::LogLevel::Info;
        break;
    }
    case EventKind::Error:
        message = string_member(event.payload, "message").value_or("error");
        level = logs::LogLevel::Error;
        break;
    default:
        return std::nullopt;
    }
    logs::LogEntry entry;
    entry.id = Uuid::new_v7();
    entry.timestamp = UtcTime::now();
    entry.project_id = event.project_id;
    entry.stream = logs::LogStream::Stdout;
    entry.origin = logs::LogOrigin::Browser;
    entry.level = level;
    entry.message = std::move(message);
    return entry;
}

rt::JoinHandle<void> spawn_log_projection(const rt::Executor& executor, const EventStoreHandle& store,
                                          rt::Sender<logs::LogEntry> log_tx) {
    // Subscribed here, not inside the task, so that no event stored between
    // this call and the task's first run is missed.
    return rt::spawn(executor, run_projection(store.subscribe(), std::move(log_tx)));
}

} // namespace tolvex::capture
