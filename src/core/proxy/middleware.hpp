#pragma once

// The capture middleware in front of a project's dev server: a listener per
// project that forwards to the dev server and records the traffic. Shared by
// the application object; the module that runs the listeners implements it.
// A daemon without it runs every dev server without capture.

#include "core/base/result.hpp"
#include "core/base/uuid.hpp"
#include "core/proxy/route.hpp"
#include "core/runtime/executor.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tolvex::proxy {

struct CaptureOptions {
    bool response_bodies = false;
    bool ws_frames = false;
    bool reveal_redacted = false;
    friend bool operator==(const CaptureOptions&, const CaptureOptions&) = default;
};

class MiddlewareManager {
public:
    virtual ~MiddlewareManager() = default;
    // Listens on `listen_port` (on every interface with `all_interfaces`)
    // and forwards to the dev server on `upstream_port`; the error's text
    // when the listener cannot be bound.
    virtual rt::Awaitable<Result<void, std::string>> add(Uuid project, std::uint16_t listen_port,
                                                         std::uint16_t upstream_port, bool all_interfaces,
                                                         CaptureOptions options) = 0;
    // Closes the project's listener; nothing when it has none.
    virtual rt::Awaitable<void> remove(Uuid project) = 0;
    // Forwards the project's listener to another dev-server port.
    virtual rt::Awaitable<void> set_upstream(Uuid project, std::uint16_t upstream_port) = 0;
    // Replaces the capture switches of the project's listener; its
    // connections read them from then on, nothing is restarted. Nothing
    // when it has no listener.
    virtual rt::Awaitable<void> set_options(Uuid project, CaptureOptions options) = 0;
    // The project whose listener listens on `port`, if any. Thread-safe.
    virtual std::optional<Uuid> project_listening_on(std::uint16_t /*port*/) const { return std::nullopt; }
    // Where the fallback server answers for projects that are not serving.
    // A listener whose dev server has not answered yet hands the requests
    // the dev server refuses to it, for every listener, present and future.
    // Without one, such a request gets the fallback's bare 503.
    virtual void set_fallback(FallbackTarget target) { (void)target; }
};

} // namespace tolvex::proxy
