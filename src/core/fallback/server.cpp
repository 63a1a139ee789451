/*
 * Serves the fallback pages, the status document, the progress stream and the wake request over
 * HTTP/1 on a listening socket it is handed. serve runs accept_loop, which starts one
 * serve_fallback_connection per client; that reads a request, passes it to handle and sends the
 * result with write_answer, again and again while the connection is kept alive. handle knows the
 * application only through Backend, and AppBackend implements that on the shared application
 * object, whose mutex it holds just long enough to read from it.
 */
#include "core/fallback/server.hpp"

#include "core/app/app.hpp"
#include "core/app/parts.hpp"
#include "core/settings/settings.hpp"
#include "core/fallback/fallback.hpp"
#include "core/fallback/page.hpp"
#include "core/fallback/progress.hpp"
#include "core/units/failure_copy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <fcntl.h>
#include <unistd.h>

namespace tolvex::fallback::server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// With this token an asynchronous call returns its error code as the first element of a tuple
// instead of throwing, so each caller has to look at it.
constexpr auto kFallbackTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kMarker = "x-tolvex-fallback";
constexpr std::string_view kUnknownStatus = R"({"state":"unknown","failure":null})";

// Accepts tab and 0x20 to 0x7E, so DEL and bytes from 0x80 up fail. An empty value passes; callers
// that mind must test for it themselves.
bool readable(std::string_view value) {
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7E)) {
            return false;
        }
    }
    return true;
}

const std::string* first_header(const Request& request, const std::string& name) {
    auto it = request.headers.find(name);
    return it == request.headers.end() ? nullptr : &it->second;
}

// The other answers are built on this one, which is how they all get the marker header.
Answer bare(unsigned status) {
    Answer a;
    a.status = status;
    a.headers.emplace_back(kMarker, "1");
    return a;
}

Answer html(unsigned status, std::string text) {
    Answer a = bare(status);
    a.headers.emplace_back("content-type", "text/html; charset=utf-8");
    a.body = std::move(text);
    return a;
}

Answer json_answer(unsigned status, std::string text) {
    Answer a = bare(status);
    a.headers.emplace_back("content-type", "application/json");
    a.body = std::move(text);
    return a;
}

// Adds the quotes itself, so the result goes into a JSON document as it is: the text up gives "up"
// with its quotes, and no text gives a bare null.
std::string json_text_or_null(const std::optional<std::string>& text) {
    return text ? "\"" + json_string_escape(*text) + "\"" : std::string("null");
}

// Shares ownership of the application object and its mutex, so both live as long as the backend or
// a drive it has started.
class AppBackend final : public Backend {
public:
    AppBackend(std::shared_ptr<app::Tolvex> object, std::shared_ptr<rt::Mutex> mutex, rt::Executor executor)
        : object_(std::move(object)), mutex_(std::move(mutex)), executor_(std::move(executor)) {}

    rt::Awaitable<std::optional<Resolved>> resolve(std::string host, std::optional<Uuid> project_id) override {
        // Held until the result is built, because settings and the project list are references
        // into the shared object.
        auto guard = co_await mutex_->lock();
        const auto& settings = object_->settings();
        co_return resolve_request(settings.tld, settings.lazy_start_default, object_->projects().projects, host,
                                  project_id);
    }

    rt::Awaitable<std::optional<units::Lifecycle>> unit_lifecycle(Uuid id) override {
        // The mutex is already free again when the snapshot is awaited, so a slow registry does
        // not hold up requests that only need to resolve a host.
        std::optional<units::RegistryHandle> registry = co_await registry_handle();
        if (!registry) {
            co_return std::nullopt;
        }
        auto snapshot = co_await registry->snapshot();
        if (!snapshot) {
            co_return std::nullopt;
        }
        auto it = snapshot->find(units::UnitId(id));
        if (it == snapshot->end()) {
            co_return std::nullopt;
        }
        co_return it->second.lifecycle;
    }

    void spawn_drive(Uuid id) override { (void)rt::spawn(executor_, drive(object_, mutex_, id)); }
    // Its drive is the registry's alone, which the unit's lifecycle shows.
    bool waking(Uuid) override { return false; }

    rt::Awaitable<rt::Receiver<std::string>> stream(Uuid id) override {
        std::optional<units::RegistryHandle> registry;
        const rt::Clock* clock = nullptr;
        {
            // The handle and the clock are taken in one short locked scope. The clock is a plain
            // pointer that the pump keeps using, so it must outlive the stream.
            auto guard = co_await mutex_->lock();
            registry.emplace(object_->registry());
            clock = object_->parts().clock;
        }
        co_return progress::sse_body(executor_, *registry, units::UnitId(id), clock);
    }

private:
    rt::Awaitable<std::optional<units::RegistryHandle>> registry_handle() {
        auto guard = co_await mutex_->lock();
        co_return std::optional<units::RegistryHandle>(object_->registry());
    }

    // Static, with its own shares of the object and mutex, so the task does not depend on the
    // backend staying alive. The lock covers only fetching the handle: held through the whole
    // drive, it would block resolve, and with it each page and status request, until the unit was
    // up or had failed.
    static rt::Awaitable<void> drive(std::shared_ptr<app::Tolvex> object, std::shared_ptr<rt::Mutex> mutex, Uuid id) {
        std::optional<units::RegistryHandle> registry;
        {
            auto guard = co_await mutex->lock();
            registry.emplace(object->registry());
        }
        auto outcome = co_await registry->drive_unit_to_running(units::UnitId(id));
        (void)outcome; // the page learns the outcome from the unit's state
    }

    std::shared_ptr<app::Tolvex> object_;
    std::shared_ptr<rt::Mutex> mutex_;
    rt::Executor executor_;
};

// The unit's lifecycle as a request sees it: a wake under way reads as
// pending until the unit is active. Asked in this order so that a wake that
// ends meanwhile is seen with the state it left behind, never as stopped.
rt::Awaitable<std::optional<units::Lifecycle>> seen_lifecycle(Backend& backend, Uuid id) {
    const bool waking = backend.waking(id);
    std::optional<units::Lifecycle> lifecycle = co_await backend.unit_lifecycle(id);
    // During a wake, an earlier Failed or Idle state is hidden behind pending, while an active
    // unit shows its real phase.
    if (waking && !(lifecycle && lifecycle->is<units::Lifecycle::Active>())) {
        co_return units::Lifecycle::pending(units::UnitPending{});
    }
    co_return lifecycle;
}

// Returns whether the connection can carry another request. A streamed answer ends the connection,
// so that branch returns false even when all went well.
rt::Awaitable<bool> write_answer(tcp::socket& socket, Answer answer, unsigned version, bool keep_alive) {
    if (answer.stream) {
        http::response<http::empty_body> head(static_cast<http::status>(answer.status), version);
        for (const auto& [name, value] : answer.headers) {
            head.insert(name, value);
        }
        head.chunked(true);
        head.keep_alive(false);
        // The serializer refers to head, which therefore has to stay alive until the header is
        // written.
        http::response_serializer<http::empty_body> serializer(head);
        auto [head_error, h] = co_await http::async_write_header(socket, serializer, kFallbackTuple);
        (void)h;
        if (head_error) {
            co_return false;
        }
        // Each text from the channel becomes one HTTP chunk and is written before the next is
        // taken. That passes a slow client's pace back to the sender through the bounded queue.
        // The loop ends when the channel has no more to give.
        while (auto chunk = co_await answer.stream->recv()) {
            auto [e, n] =
                co_await asio::async_write(socket, http::make_chunk(asio::buffer(*chunk)), kFallbackTuple);
            (void)n;
            // Leaving here destroys the answer and its receiver with it, which makes the pump's
            // next send fail and so ends the pump.
            if (e) {
                co_return false;
            }
        }
        // The zero-length last chunk tells the client that the body is complete and was not cut
        // off.
        auto [e, n] = co_await asio::async_write(socket, http::make_chunk_last(), kFallbackTuple);
        (void)e;
        (void)n;
        co_return false;
    }
    http::response<http::string_body> response(static_cast<http::status>(answer.status), version);
    for (const auto& [name, value] : answer.headers) {
        response.insert(name, value);
    }
    response.body() = std::move(answer.body);
    response.keep_alive(keep_alive);
    // Sets the content length from the body, so it has to come after the body is in place.
    response.prepare_payload();
    auto [ec, n] = co_await http::async_write(socket, response, kFallbackTuple);
    (void)n;
    co_return !ec && keep_alive;
}

// Takes over fd: it is closed here if the socket can't adopt it, and by the socket's destructor
// otherwise.
rt::Awaitable<void> serve_fallback_connection(int fd, std::shared_ptr<Backend> backend, std::string token) {
    auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    beast::error_code ec;
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        co_return;
    }
    // Lives outside the loop because a read may take in bytes of the following request, which the
    // next round needs. The parser handles a single message and is made anew each time.
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        // A body over 64 KiB makes the read fail, which closes the connection without an answer.
        parser.body_limit(64 * 1024);
        auto [read_error, r] = co_await http::async_read(socket, buffer, parser, kFallbackTuple);
        (void)r;
        // Also the normal way out, when the client closes the connection between requests.
        if (read_error) {
            co_return;
        }
        const auto& message = parser.get();
        Request request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        for (const auto& field : message) {
            std::string name(field.name_string());
            for (auto& c : name) {
                // Names are stored in lower case because first_header looks them up by exact,
                // lower-case spelling. The cast is needed as tolower is undefined for negative
                // char values.
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            request.headers.emplace(std::move(name), std::string(field.value()));
        }
        const bool keep_alive = message.keep_alive();
        const unsigned version = message.version();
        Answer answer = co_await handle(std::move(request), backend, token);
        const bool again = co_await write_answer(socket, std::move(answer), version, keep_alive);
        if (!again) {
            beast::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
    }
}

rt::Awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<Backend> backend,
                                std::string token) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(kFallbackTuple);
        // This error means the accept was cancelled, which is how the loop is meant to end.
        if (ec == asio::error::operation_aborted) {
            co_return;
        }
        if (ec) {
            continue;
        }
        // Gives up the accepted socket's descriptor without closing it; from here the connection
        // coroutine owns it and wraps it in a socket on its own executor.
        const int fd = socket.release(ec);
        if (ec) {
            continue;
        }
        // Close-on-exec keeps the connection from leaking into programs started later, where an
        // inherited copy would hold it open. The old flags are read first so that they are kept;
        // after a failed read the value is -1 and must not be written back.
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) {
            ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
        (void)rt::spawn(executor, serve_fallback_connection(fd, backend, token));
    }
}

} // namespace

// Compares names exactly, case included, and gives the first match.
std::optional<std::string> Answer::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (n == name) {
            return v;
        }
    }
    return std::nullopt;
}

std::shared_ptr<Backend> app_backend(std::shared_ptr<app::Tolvex> object, std::shared_ptr<rt::Mutex> mutex,
                                     rt::Executor executor) {
    return std::make_shared<AppBackend>(std::move(object), std::move(mutex), std::move(executor));
}

// A missing header fails here, before any comparison, so it is never treated as an empty token.
bool token_ok(const Request& request, std::string_view token) {
    const auto* value = first_header(request, "x-tolvex-fallback-token");
    return value != nullptr && readable(*value) && *value == token;
}

// The forwarded host wins over the plain one. If it is present but unreadable the result is empty,
// without falling back to "host"; an empty host matches no project, though a project id still can.
std::string original_host(const Request& request) {
    const auto* value = first_header(request, "x-tolvex-original-host");
    if (value == nullptr) {
        value = first_header(request, "host");
    }
    if (value == nullptr || !readable(*value)) {
        return {};
    }
    return *value;
}

// A malformed id counts as no id, so the request is then resolved by its host.
std::optional<Uuid> original_project_id(const Request& request) {
    const auto* value = first_header(request, "x-tolvex-project-id");
    if (value == nullptr || !readable(*value)) {
        return std::nullopt;
    }
    auto id = Uuid::parse(*value);
    if (!id) {
        return std::nullopt;
    }
    return *id;
}

bool wants_html(const Request& request) {
    const auto* value = first_header(request, "accept");
    return value != nullptr && !value->empty() && readable(*value) && value->find("text/html") != std::string::npos;
}

// Five kinds of failure carry an output tail; for the others the result is empty. The lines "a"
// and "b" are joined as "a\nb", with no newline at the end.
std::string failure_excerpt(const units::UnitFailure& failure) {
    const std::string* output = nullptr;
    const auto& kind = failure.kind;
    if (const auto* k = kind.get_if<units::FailureKind::ReadinessTimeout>()) {
        output = &k->output_tail;
    } else if (const auto* k = kind.get_if<units::FailureKind::InitFailed>()) {
        output = &k->output_tail;
    } else if (const auto* k = kind.get_if<units::FailureKind::InstallFailed>()) {
        output = &k->output_tail;
    } else if (const auto* k = kind.get_if<units::FailureKind::Crashed>()) {
        output = &k->output_tail;
    } else if (const auto* k = kind.get_if<units::FailureKind::ExitedBeforeReady>()) {
        output = &k->output_tail;
    }
    if (output == nullptr) {
        return {};
    }
    std::string out;
    for (const auto line : units::output_excerpt(*output)) {
        if (!out.empty()) {
            out += "\n";
        }
        out.append(line);
    }
    return out;
}

// Failed and abandoned units both read as "failed" here, though the stream has a separate word for
// each. A unit without a lifecycle reads as "pending". A running one gives
// {"state":"running","failure":null,"output":null}.
std::string status_document(const std::optional<units::Lifecycle>& lifecycle) {
    using L = units::Lifecycle;
    std::string state = "pending";
    std::optional<std::string> failure;
    std::optional<std::string> output;
    if (lifecycle) {
        const units::UnitFailure* failed = nullptr;
        if (const auto* f = lifecycle->get_if<L::Failed>()) {
            failed = &f->failure;
        } else if (const auto* a = lifecycle->get_if<L::Abandoned>()) {
            failed = &a->last_failure;
        }
        if (failed != nullptr) {
            state = "failed";
            failure = failed->display();
            auto excerpt = failure_excerpt(*failed);
            if (!excerpt.empty()) {
                output = std::move(excerpt);
            }
        } else {
            state = std::string(progress::state_text(*lifecycle));
        }
    }
    return "{\"state\":\"" + state + "\",\"failure\":" + json_text_or_null(failure) +
           ",\"output\":" + json_text_or_null(output) + "}";
}

// Checks the token first, then picks the route from method and path, and asks the backend only
// once a route is known. Parameters are taken by value because the coroutine outlives the call
// expression that starts it.
rt::Awaitable<Answer> handle(Request request, std::shared_ptr<Backend> backend, std::string token) {
    if (!token_ok(request, token)) {
        co_return bare(403);
    }
    std::string_view path(request.target);
    // "/_tolvex/status?x=1" is routed as "/_tolvex/status"; without a question mark the whole
    // target stays.
    path = path.substr(0, path.find('?'));
    if (path.empty()) {
        path = "/";
    }
    const std::string host = original_host(request);
    const auto project_id = original_project_id(request);
    const bool html_wanted = wants_html(request);

    enum class Route { Status, Stream, Page, Wake, None };
    Route route = Route::None;
    if (request.method == "GET") {
        if (path == "/_tolvex/status") {
            route = Route::Status;
        } else if (path == "/_tolvex/stream") {
            route = Route::Stream;
        } else if (html_wanted) {
            route = Route::Page;
        }
    } else if (request.method == "POST" && path == "/_tolvex/wake") {
        route = Route::Wake;
    }
    if (route == Route::None) {
        co_return bare(503);
    }

    const auto resolved = co_await backend->resolve(host, project_id);
    switch (route) {
    case Route::Status: {
        if (!resolved) {
            co_return json_answer(404, std::string(kUnknownStatus));
        }
        auto lifecycle = co_await seen_lifecycle(*backend, resolved->id);
        // The status code is 503 in every state, even "running", so a client has to read the state
        // from the body.
        co_return json_answer(503, status_document(lifecycle));
    }
    case Route::Stream: {
        if (!resolved) {
            co_return bare(404);
        }
        Answer a = bare(200);
        a.headers.emplace_back("content-type", "text/event-stream");
        a.headers.emplace_back("cache-control", "no-cache");
        auto chunks = co_await backend->stream(resolved->id);
        a.stream.emplace(std::move(chunks));
        co_return a;
    }
    case Route::Page: {
        if (!resolved) {
            co_return html(404, page::render_not_found(host));
        }
        using L = units::Lifecycle;
        // Read before the lifecycle, for the same reason as in seen_lifecycle. A wake outranks
        // what the lifecycle says, so an old failure is not shown while a new start is under way.
        const bool waking = backend->waking(resolved->id);
        auto lifecycle = co_await backend->unit_lifecycle(resolved->id);
        page::Mode mode = page::Mode::Down;
        std::string failure;
        std::string output;
        // Points into lifecycle, which stays in scope until the page is rendered.
        const units::UnitFailure* failed = nullptr;
        if (waking || (lifecycle && lifecycle->get_if<L::Active>() != nullptr)) {
            mode = page::Mode::Starting;
        } else if (const auto* f = lifecycle ? lifecycle->get_if<L::Failed>() : nullptr) {
            failed = &f->failure;
        } else if (const auto* a = lifecycle ? lifecycle->get_if<L::Abandoned>() : nullptr) {
            failed = &a->last_failure;
        } else if (resolved->lazy_start) {
            // With lazy start, loading the page is itself what starts the project. The branch
            // comes after the failure checks, so reloading the page of a failed project shows the
            // failure and does not start it again; that takes a wake request.
            backend->spawn_drive(resolved->id);
            mode = page::Mode::Starting;
        }
        if (failed != nullptr) {
            mode = page::Mode::Failed;
            failure = failed->display();
            output = failure_excerpt(*failed);
        }
        co_return html(503, page::render_app(*resolved, mode, failure, output));
    }
    case Route::Wake: {
        if (!resolved) {
            co_return bare(404);
        }
        backend->spawn_drive(resolved->id);
        // A browser is sent on with 303, which turns its POST into a GET of "/", so reloading the
        // page does not repeat the wake. Other clients get 202, as the start has only been set
        // going.
        if (html_wanted) {
            Answer a = bare(303);
            a.headers.emplace_back("location", "/");
            co_return a;
        }
        co_return bare(202);
    }
    case Route::None: break;
    }
    co_return bare(503);
}

// Takes over listen_fd, which must be an IPv4 TCP socket already listening, and closes it if the
// acceptor can't adopt it. Runs until shutdown completes.
rt::Awaitable<void> serve(int listen_fd, std::shared_ptr<Backend> backend, std::string token,
                          rt::Awaitable<void> shutdown) {
    auto executor = co_await asio::this_coro::executor;
    auto acceptor = std::make_shared<tcp::acceptor>(executor);
    beast::error_code ec;
    acceptor->assign(tcp::v4(), listen_fd, ec);
    if (ec) {
        ::close(listen_fd);
        co_return;
    }
    auto loop = rt::spawn(executor, accept_loop(acceptor, std::move(backend), std::move(token)));
    co_await std::move(shutdown);
    // Only the accept loop is stopped and waited for; connections run as tasks of their own, whose
    // handles were not kept.
    loop.abort();
    (void)co_await loop.join();
}

} // namespace tolvex::fallback::server
