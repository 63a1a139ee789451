#pragma once

// The fallback server: a small HTTP/1.1 server on 127.0.0.1 that answers for
// a project's host name whenever its dev server does not. It refuses every
// request without its token, shows the project's state as a page with a
// start button, answers the page's status polls and progress stream, and
// starts the project on request ("wake"), or on the first visit when the
// project's lazy start is on. Every answer carries "x-tolvex-fallback: 1".
//
// What the server knows of projects and units comes from a Backend, read at
// the time of each request; it keeps no state of its own.

#include "core/base/uuid.hpp"
#include "core/fallback/resolve.hpp"
#include "core/runtime/broadcast.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/executor.hpp"
#include "core/runtime/mutex.hpp"
#include "core/units/failure_record.hpp"
#include "core/units/lifecycle.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tolvex::app {
class Tolvex;
}

namespace tolvex::fallback::server {

class Backend {
public:
    virtual ~Backend() = default;
    // The project a request is for (resolve_request over the current
    // settings and projects).
    virtual rt::Awaitable<std::optional<Resolved>> resolve(std::string host, std::optional<Uuid> project_id) = 0;
    // The lifecycle of the project's unit; none when there is no such unit
    // or the registry cannot be reached.
    virtual rt::Awaitable<std::optional<units::Lifecycle>> unit_lifecycle(Uuid id) = 0;
    // Asks the registry, in a task of its own, to bring the unit up; the
    // outcome is discarded.
    virtual void spawn_drive(Uuid id) = 0;
    // Whether a drive of the unit is under way that its lifecycle may not
    // show yet (a start that brings other units up first); such a unit
    // reads as pending until it is active. Safe from any thread.
    virtual bool waking(Uuid id) = 0;
    // The progress stream's chunks for the unit.
    virtual rt::Awaitable<rt::Receiver<std::string>> stream(Uuid id) = 0;
};

// The backend over the daemon's application object and its lock (held only
// to resolve and to copy the registry handle).
std::shared_ptr<Backend> app_backend(std::shared_ptr<app::Tolvex> object, std::shared_ptr<rt::Mutex> mutex,
                                     rt::Executor executor);

// One request as the handler sees it; header names lower-case.
struct Request {
    std::string method;
    std::string target;
    std::multimap<std::string, std::string> headers;
};

// One answer: status, headers, and either a fixed body or a stream.
struct Answer {
    unsigned status = 503;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<rt::Receiver<std::string>> stream;

    std::optional<std::string> header(std::string_view name) const;
};

// Request helpers.
bool token_ok(const Request& request, std::string_view token);
std::string original_host(const Request& request);
std::optional<Uuid> original_project_id(const Request& request);
bool wants_html(const Request& request);

// The last three lines of the output of a failure whose kind carries
// output, joined by "\n"; empty for the other kinds.
std::string failure_excerpt(const units::UnitFailure& failure);

// The status document for a resolved project's unit lifecycle (none: no
// unit, or the registry unreachable).
std::string status_document(const std::optional<units::Lifecycle>& lifecycle);

// Answers one request; never fails.
rt::Awaitable<Answer> handle(Request request, std::shared_ptr<Backend> backend, std::string token);

// Serves the listening socket `listen_fd` (owned from here on) until
// `shutdown` completes. Connections run as tasks of their own.
rt::Awaitable<void> serve(int listen_fd, std::shared_ptr<Backend> backend, std::string token,
                          rt::Awaitable<void> shutdown);

} // namespace tolvex::fallback::server
