#pragma once

// The capture middleware's request handling: one HTTP/1.1 connection of a
// project's capture listener, served until it closes. It answers the agent
// path with the capture agent, stores the agent's event batches posted to
// the events path, and forwards everything else to the dev server on
// 127.0.0.1: plain requests with their bodies streamed both ways (HTML page
// loads get the agent's script tag, every forwarded response one access
// event), protocol upgrades as a byte relay.
//
// Every failure becomes a status with an empty body; nothing here logs.
//
// While the dev server is starting (it has not answered this listener yet)
// the project is not serving, and a request the dev server cannot take goes
// to the fallback server, which answers it as for any project that is not
// serving: a navigation gets the page showing the start's progress, the
// page's own /_tolvex/ calls their real answers. A reload or a second tab
// during the start thus shows the page, not an empty error. Without a
// fallback server (or when part of the request's body already went to the
// dev server) the answer is the fallback's bare one: 503 with
// "x-tolvex-fallback: 1". Once the dev server has answered, a refused
// request is the dev server's failure and gets 502.

#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/base/uuid.hpp"
#include "core/capture/event.hpp"
#include "core/capture/store.hpp"
#include "core/proxy/route.hpp"
#include "core/runtime/executor.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::proxy::middleware {

// The most an event batch may weigh.
inline constexpr std::size_t kIngestBodyLimit = 8388608;

// What a listener's handlers read on every request.
struct ListenerConfig {
    // The listener's capability token: 32 lower-case hexadecimal digits.
    std::string token;
    // The dev server's port on 127.0.0.1.
    std::uint16_t upstream_port = 0;
    bool reveal_redacted = false;
    bool capture_response_bodies = false;
    bool capture_ws_frames = false;
    // The fallback server, for requests while the dev server is not serving yet.
    std::optional<FallbackTarget> fallback;
};

// A listener's configuration, shared by its connections. The lock is held
// only to copy or to write fields, never across a wait. Thread-safe.
class SharedListenerConfig {
public:
    explicit SharedListenerConfig(ListenerConfig config) : config_(std::move(config)) {}
    ListenerConfig snapshot() const {
        std::shared_lock lock(mutex_);
        return config_;
    }
    void set_upstream_port(std::uint16_t port) {
        std::unique_lock lock(mutex_);
        config_.upstream_port = port;
    }
    void set_switches(bool reveal_redacted, bool capture_response_bodies, bool capture_ws_frames) {
        std::unique_lock lock(mutex_);
        config_.reveal_redacted = reveal_redacted;
        config_.capture_response_bodies = capture_response_bodies;
        config_.capture_ws_frames = capture_ws_frames;
    }
    void set_fallback(FallbackTarget target) {
        std::unique_lock lock(mutex_);
        config_.fallback = std::move(target);
    }
    // Whether the dev server has answered one request of this listener. A
    // listener goes up with the dev server's spawn; until the server first
    // answers, the project is still starting.
    bool upstream_answered() const { return upstream_answered_.load(std::memory_order_relaxed); }
    void mark_upstream_answered() { upstream_answered_.store(true, std::memory_order_relaxed); }

private:
    mutable std::shared_mutex mutex_;
    ListenerConfig config_;
    std::atomic<bool> upstream_answered_{false};
};

// What every connection of a listener gets a copy of.
struct HandlerCtx {
    std::shared_ptr<SharedListenerConfig> config;
    capture::EventStoreHandle events;
    Uuid project_id;
    // Counts the connections still being served (with their pending access
    // events); may be null.
    std::shared_ptr<std::atomic<int>> live;
};

// One posted batch as the handler reads it.
struct IngestPost {
    std::string token;
    std::optional<std::string> tab;
    std::vector<capture::IngestEvent> events;
};

// Reads a posted batch: a JSON object ("token" a string, absent = ""; "tab"
// a string or null; "events" an array of events, absent = []), other keys
// skipped, no key twice anywhere, nothing but white space after it. The
// error's text when it is not such a batch.
Result<IngestPost, std::string> decode_ingest_post(std::string_view body);

// The stored events of an accepted batch, in order: ids kept when they read
// as a UUID (else a new time-ordered one), the batch's tab, receipt time for
// events without one, each redacted with the listener's switches.
std::vector<capture::BrowserNetworkEvent> ingest_events(IngestPost post, const Uuid& project_id,
                                                        bool reveal_redacted, bool capture_response_bodies);

// The size an access event reports: a content-length value of visible
// ASCII that is a decimal u64 (an optional leading "+").
std::optional<std::uint64_t> access_size_bytes(std::optional<std::string_view> content_length) noexcept;

// The access event of one forwarded response, redacted.
capture::BrowserNetworkEvent access_event(const Uuid& project_id, std::string_view method, std::string_view url,
                                          unsigned status, std::chrono::nanoseconds elapsed,
                                          std::optional<std::uint64_t> size_bytes, bool reveal_redacted,
                                          bool capture_response_bodies);

// Serves the accepted connection `fd` (owned from here on) until either
// side closes it. Runs on the caller's executor; never throws.
rt::Awaitable<void> serve_connection(int fd, HandlerCtx ctx);

} // namespace tolvex::proxy::middleware
