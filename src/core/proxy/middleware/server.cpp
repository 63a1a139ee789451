#include "core/proxy/middleware/server.hpp"

#include "core/base/time.hpp"
#include "core/capture/redact.hpp"
#include "core/proxy/middleware/agent.hpp"
#include "core/proxy/middleware/inject.hpp"
#include "core/runtime/channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <chrono>
#include <charconv>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolvex::proxy::middleware {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Request heads as large as browsers send with big cookies.
constexpr std::uint32_t kHeaderLimit = 256 * 1024;
constexpr std::size_t kRelayBuffer = 8192;
constexpr std::size_t kBodyChunk = 16384;
// The most of a refused body read and dropped before the connection closes.
constexpr std::size_t kLingerLimit = 2 * kIngestBodyLimit;

bool is_hop_by_hop(std::string_view name, bool keep_upgrade) {
    static constexpr std::array<std::string_view, 6> kAlways = {
        "keep-alive", "proxy-authenticate", "proxy-authorization", "te", "trailer", "transfer-encoding"};
    for (auto h : kAlways) {
        if (beast::iequals(name, h)) {
            return true;
        }
    }
    if (!keep_upgrade && (beast::iequals(name, "connection") || beast::iequals(name, "upgrade"))) {
        return true;
    }
    return false;
}

// Copies every header but the hop-by-hop ones.
template <class From, class To>
void copy_end_to_end(const From& from, To& to, bool keep_upgrade) {
    for (const auto& field : from) {
        if (!is_hop_by_hop(field.name_string(), keep_upgrade)) {
            to.insert(field.name_string(), field.value());
        }
    }
}

template <class Fields>
std::optional<std::string_view> header_of(const Fields& fields, std::string_view name) {
    auto it = fields.find(name);
    if (it == fields.end()) {
        return std::nullopt;
    }
    return std::string_view(it->value().data(), it->value().size());
}

// A header's first value when it is readable text.
template <class Fields>
std::optional<std::string_view> header_str(const Fields& fields, std::string_view name) {
    auto value = header_of(fields, name);
    if (value && !is_visible_ascii(*value)) {
        return std::nullopt;
    }
    return value;
}

void set_cloexec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

// A connected socket to the dev server, or nothing.
rt::Awaitable<std::optional<tcp::socket>> connect_upstream(std::uint16_t port) {
    auto executor = co_await asio::this_coro::executor;
    // Opened here rather than by Asio, which leaves descriptors inheritable.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        co_return std::nullopt;
    }
    tcp::socket socket(executor);
    beast::error_code ec;
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        co_return std::nullopt;
    }
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    auto [connect_error] = co_await socket.async_connect(endpoint, kTuple);
    if (connect_error) {
        co_return std::nullopt;
    }
    socket.set_option(tcp::no_delay(true), ec);
    co_return std::optional<tcp::socket>(std::move(socket));
}

template <class Stream>
rt::Awaitable<bool> write_bare(Stream& stream, http::status status, unsigned version, bool keep_alive) {
    http::response<http::empty_body> response(status, version);
    response.keep_alive(keep_alive);
    response.prepare_payload();
    auto [ec, n] = co_await http::async_write(stream, response, kTuple);
    (void)n;
    co_return !ec;
}

// The answer while the dev server is not listening yet: what the fallback
// server gives a project that is not serving, without its page.
template <class Stream>
rt::Awaitable<bool> write_still_starting(Stream& stream, unsigned version, bool keep_alive) {
    http::response<http::empty_body> response(http::status::service_unavailable, version);
    response.set("x-tolvex-fallback", "1");
    response.set(http::field::cache_control, "no-store");
    response.keep_alive(keep_alive);
    response.prepare_payload();
    auto [ec, n] = co_await http::async_write(stream, response, kTuple);
    (void)n;
    co_return !ec;
}

enum class BodyRead { Complete, TooLarge, Failed };

// Reads the rest of a request body into `out`, at most `limit` bytes.
rt::Awaitable<BodyRead> read_body(tcp::socket& stream, beast::flat_buffer& buffer,
                                  http::request_parser<http::buffer_body>& parser, std::string* out,
                                  std::size_t limit) {
    std::array<char, kBodyChunk> scratch{};
    std::size_t total = 0;
    while (!parser.is_done()) {
        parser.get().body().data = scratch.data();
        parser.get().body().size = scratch.size();
        auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, kTuple);
        (void)n;
        if (ec && ec != http::error::need_buffer) {
            co_return BodyRead::Failed;
        }
        const std::size_t got = scratch.size() - parser.get().body().size;
        total += got;
        if (total > limit) {
            co_return BodyRead::TooLarge;
        }
        if (out != nullptr) {
            out->append(scratch.data(), got);
        }
    }
    co_return BodyRead::Complete;
}

// Sends one body to `out` through `serializer` as it arrives on `in`
// (parsed by `parser`), passing each chunk through `transform`. False when
// either side failed.
template <bool isRequest, class Transform, class Finish>
rt::Awaitable<bool> pump_body(tcp::socket& in, beast::flat_buffer& in_buffer,
                              http::parser<isRequest, http::buffer_body>& parser, tcp::socket& out,
                              http::message<isRequest, http::buffer_body>& out_message,
                              http::serializer<isRequest, http::buffer_body>& serializer, Transform transform,
                              Finish finish) {
    std::array<char, kBodyChunk> scratch{};
    std::string pending;
    while (!parser.is_done()) {
        parser.get().body().data = scratch.data();
        parser.get().body().size = scratch.size();
        auto [read_error, r] = co_await http::async_read_some(in, in_buffer, parser, kTuple);
        (void)r;
        if (read_error && read_error != http::error::need_buffer) {
            co_return false;
        }
        const std::size_t got = scratch.size() - parser.get().body().size;
        if (got == 0) {
            continue;
        }
        pending = transform(std::string_view(scratch.data(), got));
        if (pending.empty()) {
            continue;
        }
        out_message.body().data = pending.data();
        out_message.body().size = pending.size();
        out_message.body().more = true;
        auto [write_error, w] = co_await http::async_write(out, serializer, kTuple);
        (void)w;
        if (write_error && write_error != http::error::need_buffer) {
            co_return false;
        }
    }
    pending = finish();
    out_message.body().data = pending.empty() ? nullptr : pending.data();
    out_message.body().size = pending.size();
    out_message.body().more = false;
    auto [write_error, w] = co_await http::async_write(out, serializer, kTuple);
    (void)w;
    co_return !write_error || write_error == http::error::need_buffer;
}

std::string_view identity(std::string_view chunk) {
    return chunk;
}

bool response_has_body(unsigned status, bool head_request) {
    return !head_request && !(status >= 100 && status < 200) && status != 204 && status != 304;
}

// The access events of one connection, stored one after the other by a
// task of their own so that a page load never waits for the store and the
// events of a connection keep their order.
rt::Awaitable<void> store_access_events(rt::Receiver<capture::BrowserNetworkEvent> rx,
                                        capture::EventStoreHandle events, Uuid project_id,
                                        std::shared_ptr<void> ticket) {
    (void)ticket; // held until the last event is stored
    while (auto event = co_await rx.recv()) {
        std::vector<capture::BrowserNetworkEvent> rows;
        rows.push_back(std::move(*event));
        auto stored = co_await events.insert(project_id, std::move(rows));
        (void)stored; // a failed insert loses the event; the page never notices
    }
}

// Copies bytes from `from` to `to` until `from` ends, then ends `to`'s
// sending side.
rt::Awaitable<void> copy_direction(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::array<char, kRelayBuffer> buffer{};
    for (;;) {
        auto [read_error, n] = co_await from->async_read_some(asio::buffer(buffer), kTuple);
        if (n > 0) {
            auto [write_error, w] = co_await asio::async_write(*to, asio::buffer(buffer.data(), n), kTuple);
            (void)w;
            if (write_error) {
                break;
            }
        }
        if (read_error) {
            if (read_error == asio::error::eof) {
                beast::error_code ignored;
                to->shutdown(tcp::socket::shutdown_send, ignored);
                co_return;
            }
            break;
        }
    }
    // A failure in either direction ends both.
    beast::error_code ignored;
    from->close(ignored);
    to->close(ignored);
}

// Relays bytes both ways until both directions have ended or one failed.
rt::Awaitable<void> relay(std::shared_ptr<tcp::socket> client, std::shared_ptr<tcp::socket> upstream) {
    auto executor = co_await asio::this_coro::executor;
    auto up = rt::spawn(executor, copy_direction(client, upstream));
    co_await copy_direction(upstream, client);
    (void)co_await up.join();
    beast::error_code ignored;
    client->close(ignored);
    upstream->close(ignored);
}

// The pooled connection of one client connection to the dev server.
struct UpstreamLink {
    std::optional<tcp::socket> socket;
    beast::flat_buffer buffer;
    std::uint16_t port = 0;

    void drop() {
        if (socket) {
            beast::error_code ignored;
            socket->close(ignored);
        }
        socket.reset();
        buffer.clear();
    }
};

class Connection {
public:
    Connection(tcp::socket socket, HandlerCtx ctx, rt::UnboundedSender<capture::BrowserNetworkEvent> access)
        : client_(std::move(socket)), ctx_(std::move(ctx)), access_(std::move(access)) {}

    rt::Awaitable<void> run() {
        for (;;) {
            http::request_parser<http::buffer_body> parser;
            parser.header_limit(kHeaderLimit);
            parser.body_limit(boost::none);
            auto [ec, n] = co_await http::async_read_header(client_, buffer_, parser, kTuple);
            (void)n;
            if (ec) {
                co_return;
            }
            const bool keep_going = co_await handle(parser);
            if (!keep_going) {
                co_return;
            }
        }
    }

private:
    // Answers one request; false when the connection must end.
    rt::Awaitable<bool> handle(http::request_parser<http::buffer_body>& parser) {
        auto& request = parser.get();
        const std::string_view target(request.target().data(), request.target().size());
        std::string_view path = target.substr(0, target.find('?'));
        if (path.empty()) {
            path = "/";
        }
        if (path == kAgentPath) {
            co_return co_await serve_agent(parser);
        }
        if (path == kEventsPath) {
            co_return co_await ingest(parser);
        }
        const ListenerConfig config = ctx_.config->snapshot();
        if (request.find(http::field::upgrade) != request.end()) {
            co_await proxy_upgrade(parser, config);
            co_return false;
        }
        co_return co_await proxy_normal(parser, config);
    }

    rt::Awaitable<bool> serve_agent(http::request_parser<http::buffer_body>& parser) {
        const auto read = co_await read_body(client_, buffer_, parser, nullptr, SIZE_MAX);
        if (read != BodyRead::Complete) {
            co_return false;
        }
        const auto script = agent_script();
        http::response<http::span_body<const char>> response(http::status::ok, parser.get().version());
        response.set(http::field::content_type, "application/javascript; charset=utf-8");
        response.set(http::field::cache_control, "no-cache");
        response.body() = boost::span<const char>(script.data(), script.size());
        response.keep_alive(parser.get().keep_alive());
        response.prepare_payload();
        auto [ec, n] = co_await http::async_write(client_, response, kTuple);
        (void)n;
        co_return !ec && parser.get().keep_alive();
    }

    rt::Awaitable<bool> ingest(http::request_parser<http::buffer_body>& parser) {
        const unsigned version = parser.get().version();
        const bool keep_alive = parser.get().keep_alive();
        if (parser.get().method() != http::verb::post) {
            const auto drained = co_await read_body(client_, buffer_, parser, nullptr, kIngestBodyLimit);
            const bool reusable = drained == BodyRead::Complete && keep_alive;
            const bool written = co_await write_bare(client_, http::status::method_not_allowed, version, reusable);
            co_return written && reusable;
        }
        const ListenerConfig config = ctx_.config->snapshot();
        std::string body;
        const auto declared = parser.content_length();
        BodyRead read = BodyRead::TooLarge;
        if (!declared || *declared <= kIngestBodyLimit) {
            read = co_await read_body(client_, buffer_, parser, &body, kIngestBodyLimit);
        }
        if (read != BodyRead::Complete) {
            // The rest of the body is unread: the connection cannot carry
            // on. The client is still sending, so what it sends is read and
            // dropped after the answer; closing at once would reset the
            // connection before the client could read the 413.
            const bool written = co_await write_bare(client_, http::status::payload_too_large, version, false);
            if (written && read == BodyRead::TooLarge) {
                co_await linger(kLingerLimit);
            }
            co_return false;
        }
        auto post = decode_ingest_post(body);
        http::status status = http::status::no_content;
        if (!post) {
            status = http::status::bad_request;
        } else if (post->token != config.token) {
            status = http::status::forbidden;
        } else {
            auto rows = ingest_events(std::move(*post), ctx_.project_id, config.reveal_redacted,
                                      config.capture_response_bodies);
            if (!rows.empty()) {
                auto stored = co_await ctx_.events.insert(ctx_.project_id, std::move(rows));
                (void)stored; // the agent learns nothing of a failed store
            }
        }
        const bool written = co_await write_bare(client_, status, version, keep_alive);
        co_return written && keep_alive;
    }

    // Ends the sending side and reads (and drops) at most `limit` bytes
    // more, until the client closes.
    rt::Awaitable<void> linger(std::size_t limit) {
        beast::error_code ignored;
        client_.shutdown(tcp::socket::shutdown_send, ignored);
        std::array<char, kBodyChunk> scratch{};
        std::size_t total = 0;
        while (total < limit) {
            auto [ec, n] = co_await client_.async_read_some(asio::buffer(scratch), kTuple);
            total += n;
            if (ec) {
                break;
            }
        }
    }

    rt::Awaitable<bool> ensure_upstream(std::uint16_t port) {
        if (upstream_.socket && upstream_.port == port) {
            co_return true;
        }
        upstream_.drop();
        auto socket = co_await connect_upstream(port);
        if (!socket) {
            co_return false;
        }
        upstream_.socket = std::move(socket);
        upstream_.port = port;
        co_return true;
    }

    // Sends the request's head and body to the server on `port` and reads
    // the head of its answer into `response_parser` (interim answers such as
    // 100 Continue are not passed on); with an empty body, a pooled
    // connection the server closed meanwhile gets one fresh try. False when
    // no answer came; `body_started` says whether the client's body began to
    // go out (it cannot be sent anywhere else then).
    rt::Awaitable<bool> exchange(std::uint16_t port, http::request_parser<http::buffer_body>& parser,
                                 http::request<http::buffer_body>& upstream_request, bool head_request,
                                 bool request_has_body,
                                 std::optional<http::response_parser<http::buffer_body>>& response_parser,
                                 bool& body_started) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            const bool reused = upstream_.socket.has_value() && upstream_.port == port;
            const bool connected = co_await ensure_upstream(port);
            if (!connected) {
                co_return false;
            }
            http::request_serializer<http::buffer_body> serializer(upstream_request);
            auto [head_error, h] = co_await http::async_write_header(*upstream_.socket, serializer, kTuple);
            (void)h;
            bool ok = !head_error;
            if (ok) {
                if (request_has_body) {
                    body_started = true;
                    ok = co_await pump_body<true>(client_, buffer_, parser, *upstream_.socket, upstream_request,
                                                  serializer, identity, [] { return std::string(); });
                } else if (!serializer.is_done()) {
                    upstream_request.body().data = nullptr;
                    upstream_request.body().size = 0;
                    upstream_request.body().more = false;
                    auto [end_error, e] = co_await http::async_write(*upstream_.socket, serializer, kTuple);
                    (void)e;
                    ok = !end_error || end_error == http::error::need_buffer;
                }
            }
            if (ok) {
                for (;;) {
                    response_parser.emplace();
                    response_parser->header_limit(kHeaderLimit);
                    response_parser->body_limit(boost::none);
                    if (head_request) {
                        response_parser->skip(true);
                    }
                    auto [read_error, r] = co_await http::async_read_header(*upstream_.socket, upstream_.buffer,
                                                                            *response_parser, kTuple);
                    (void)r;
                    if (read_error) {
                        ok = false;
                        break;
                    }
                    const unsigned s = response_parser->get().result_int();
                    if (s < 100 || s >= 200 || s == 101) {
                        break;
                    }
                }
            }
            if (ok) {
                co_return true;
            }
            upstream_.drop();
            if (!reused || request_has_body) {
                co_return false;
            }
        }
        co_return false;
    }

    rt::Awaitable<bool> proxy_normal(http::request_parser<http::buffer_body>& parser, const ListenerConfig& config) {
        const auto started = std::chrono::steady_clock::now();
        auto& request = parser.get();
        const unsigned version = request.version();
        const bool client_keep_alive = request.keep_alive();
        const bool navigation =
            request_is_navigation(header_str(request, "sec-fetch-dest"), header_of(request, "accept"));
        const std::string method(request.method_string());
        const std::string url(request.target());
        const bool head_request = request.method() == http::verb::head;

        http::request<http::buffer_body> upstream_request;
        upstream_request.method_string(request.method_string());
        upstream_request.target(request.target().empty() ? beast::string_view("/") : request.target());
        upstream_request.version(version);
        copy_end_to_end(request, upstream_request, false);
        if (navigation) {
            upstream_request.set(http::field::accept_encoding, "identity");
        }
        const bool request_has_body = !parser.is_done();
        if (request_has_body && !parser.content_length()) {
            upstream_request.chunked(true);
        }

        std::optional<http::response_parser<http::buffer_body>> response_parser;
        bool body_started = false;
        bool sent = co_await exchange(config.upstream_port, parser, upstream_request, head_request, request_has_body,
                                      response_parser, body_started);
        // The dev server has never answered and refuses this request: the
        // project is not serving yet, and the fallback server answers in its
        // place, as it answers for every project that is not serving.
        bool from_fallback = false;
        if (!sent && !body_started && config.fallback && !ctx_.config->upstream_answered()) {
            upstream_request.set("x-tolvex-fallback-token", config.fallback->token);
            upstream_request.set("x-tolvex-project-id", ctx_.project_id.to_string());
            if (auto host = header_str(request, "host")) {
                upstream_request.set("x-tolvex-original-host", *host);
            } else {
                upstream_request.erase("x-tolvex-original-host");
            }
            sent = co_await exchange(config.fallback->port, parser, upstream_request, head_request, request_has_body,
                                     response_parser, body_started);
            from_fallback = sent;
        }
        if (!sent) {
            const bool body_done = parser.is_done();
            const bool reusable = body_done && client_keep_alive;
            bool written = false;
            if (ctx_.config->upstream_answered()) {
                written = co_await write_bare(client_, http::status::bad_gateway, version, reusable);
            } else {
                written = co_await write_still_starting(client_, version, reusable);
            }
            co_return written && reusable;
        }

        auto& upstream_response = response_parser->get();
        const unsigned status = upstream_response.result_int();
        if (!from_fallback) {
            ctx_.config->mark_upstream_answered();
            const auto elapsed = std::chrono::steady_clock::now() - started;
            record_access(method, url, status, elapsed,
                          access_size_bytes(header_str(upstream_response, "content-length")), config);
        }

        // The fallback's page is Tolvex's own, not the app's: no agent in it.
        const bool inject = !from_fallback && navigation &&
                            response_is_identity_encoded(header_of(upstream_response, "content-encoding")) &&
                            should_inject_response(header_str(upstream_response, "content-type"), "document",
                                                   std::nullopt);

        http::response<http::buffer_body> response;
        response.result(status);
        response.reason(upstream_response.reason());
        response.version(version);
        for (const auto& field : upstream_response) {
            const auto name = field.name_string();
            if (is_hop_by_hop(name, false)) {
                continue;
            }
            if (inject && (beast::iequals(name, "content-length") || beast::iequals(name, "content-security-policy") ||
                           beast::iequals(name, "content-security-policy-report-only"))) {
                continue;
            }
            response.insert(name, field.value());
        }
        bool keep_alive = client_keep_alive;
        if (response_has_body(status, head_request) && response.find(http::field::content_length) == response.end()) {
            if (version >= 11) {
                response.chunked(true);
            } else {
                // Without a length, an HTTP/1.0 client learns the end from the close.
                keep_alive = false;
            }
        }
        response.keep_alive(keep_alive);
        const bool upstream_reusable = upstream_response.keep_alive();

        http::response_serializer<http::buffer_body> serializer(response);
        // When the body (or its start) came in with the head, the head goes
        // out with it in one write; otherwise it goes at once, so that a
        // client waiting on a stream learns of it before the first event.
        const bool body_at_hand = response_parser->is_done() || upstream_.buffer.size() > 0;
        if (!body_at_hand) {
            auto [head_error, h] = co_await http::async_write_header(client_, serializer, kTuple);
            (void)h;
            if (head_error) {
                upstream_.drop();
                co_return false;
            }
        }
        bool ok = false;
        if (inject) {
            HtmlInjector injector(
                script_tag(config.token, config.capture_ws_frames, config.capture_response_bodies));
            ok = co_await pump_body<false>(
                *upstream_.socket, upstream_.buffer, *response_parser, client_, response, serializer,
                [&injector](std::string_view chunk) { return injector.push(chunk); },
                [&injector] { return injector.finish(); });
        } else {
            ok = co_await pump_body<false>(
                *upstream_.socket, upstream_.buffer, *response_parser, client_, response, serializer,
                [](std::string_view chunk) { return std::string(chunk); }, [] { return std::string(); });
        }
        if (!ok || !upstream_reusable) {
            upstream_.drop();
        }
        co_return ok && keep_alive && parser.is_done();
    }

    rt::Awaitable<void> proxy_upgrade(http::request_parser<http::buffer_body>& parser, const ListenerConfig& config) {
        auto& request = parser.get();
        const unsigned version = request.version();
        auto upstream = co_await connect_upstream(config.upstream_port);
        if (!upstream) {
            (void)co_await write_bare(client_, http::status::bad_gateway, version, false);
            co_return;
        }
        http::request<http::empty_body> upstream_request;
        upstream_request.method_string(request.method_string());
        upstream_request.target(request.target().empty() ? beast::string_view("/") : request.target());
        upstream_request.version(version);
        copy_end_to_end(request, upstream_request, true);
        // The handshake carries no body; whatever the client sent is dropped.
        upstream_request.erase(http::field::content_length);
        auto [write_error, w] = co_await http::async_write(*upstream, upstream_request, kTuple);
        (void)w;
        if (write_error) {
            (void)co_await write_bare(client_, http::status::bad_gateway, version, false);
            co_return;
        }
        beast::flat_buffer upstream_buffer;
        http::response_parser<http::buffer_body> response_parser;
        response_parser.header_limit(kHeaderLimit);
        response_parser.body_limit(boost::none);
        auto [read_error, r] = co_await http::async_read_header(*upstream, upstream_buffer, response_parser, kTuple);
        (void)r;
        if (read_error) {
            (void)co_await write_bare(client_, http::status::bad_gateway, version, false);
            co_return;
        }
        auto& upstream_response = response_parser.get();
        if (upstream_response.result_int() != 101) {
            // Refused: the dev server's answer goes back as it came.
            http::response<http::buffer_body> response;
            response.result(upstream_response.result_int());
            response.reason(upstream_response.reason());
            response.version(upstream_response.version());
            for (const auto& field : upstream_response) {
                response.insert(field.name_string(), field.value());
            }
            http::response_serializer<http::buffer_body> serializer(response);
            auto [head_error, h] = co_await http::async_write_header(client_, serializer, kTuple);
            (void)h;
            if (!head_error) {
                (void)co_await pump_body<false>(
                    *upstream, upstream_buffer, response_parser, client_, response, serializer,
                    [](std::string_view chunk) { return std::string(chunk); }, [] { return std::string(); });
            }
            co_return;
        }
        http::response<http::empty_body> switching;
        switching.result(http::status::switching_protocols);
        switching.reason(upstream_response.reason());
        switching.version(upstream_response.version());
        for (const auto& field : upstream_response) {
            switching.insert(field.name_string(), field.value());
        }
        http::response_serializer<http::empty_body> head(switching);
        auto [head_error, h] = co_await http::async_write_header(client_, head, kTuple);
        (void)h;
        if (head_error) {
            co_return;
        }
        auto client = std::make_shared<tcp::socket>(std::move(client_));
        auto dev = std::make_shared<tcp::socket>(std::move(*upstream));
        // Bytes that came in behind either head belong to the new protocol.
        if (buffer_.size() > 0) {
            auto [e, n] = co_await asio::async_write(*dev, buffer_.data(), kTuple);
            (void)n;
            if (e) {
                co_return;
            }
            buffer_.clear();
        }
        if (upstream_buffer.size() > 0) {
            auto [e, n] = co_await asio::async_write(*client, upstream_buffer.data(), kTuple);
            (void)n;
            if (e) {
                co_return;
            }
        }
        co_await relay(std::move(client), std::move(dev));
    }

    void record_access(std::string_view method, std::string_view url, unsigned status,
                       std::chrono::nanoseconds elapsed, std::optional<std::uint64_t> size,
                       const ListenerConfig& config) {
        auto event = access_event(ctx_.project_id, method, url, status, elapsed, size, config.reveal_redacted,
                                  config.capture_response_bodies);
        (void)access_.send(std::move(event));
    }

    tcp::socket client_;
    beast::flat_buffer buffer_;
    HandlerCtx ctx_;
    rt::UnboundedSender<capture::BrowserNetworkEvent> access_;
    UpstreamLink upstream_;
};

} // namespace

Result<IngestPost, std::string> decode_ingest_post(std::string_view body) {
    auto parsed = json::parse(body, json::ParseOptions{json::Duplicates::Reject});
    if (!parsed) {
        return Err(parsed.error().display());
    }
    const json::Value& doc = *parsed;
    if (!doc.is_object()) {
        return Err(std::string("an event batch is a JSON object"));
    }
    IngestPost post;
    if (auto it = doc.find("token"); it != doc.end()) {
        if (!it->is_string()) {
            return Err(std::string("invalid type for `token`, expected a string"));
        }
        post.token = it->get<std::string>();
    }
    if (auto it = doc.find("tab"); it != doc.end() && !it->is_null()) {
        if (!it->is_string()) {
            return Err(std::string("invalid type for `tab`, expected a string"));
        }
        post.tab = it->get<std::string>();
    }
    if (auto it = doc.find("events"); it != doc.end()) {
        if (!it->is_array()) {
            return Err(std::string("invalid type for `events`, expected a sequence"));
        }
        post.events.reserve(it->size());
        for (const auto& item : *it) {
            auto event = capture::decode_json(item, json::Tag<capture::IngestEvent>{});
            if (!event) {
                return Err(event.error().display());
            }
            post.events.push_back(std::move(*event));
        }
    }
    return post;
}

std::vector<capture::BrowserNetworkEvent> ingest_events(IngestPost post, const Uuid& project_id,
                                                        bool reveal_redacted, bool capture_response_bodies) {
    std::vector<capture::BrowserNetworkEvent> rows;
    rows.reserve(post.events.size());
    const UtcTime received = UtcTime::now();
    for (auto& in : post.events) {
        capture::BrowserNetworkEvent event;
        event.seq = 0;
        event.id = Uuid::new_v7();
        if (in.id) {
            if (auto parsed = Uuid::parse(*in.id)) {
                event.id = *parsed;
            }
        }
        event.project_id = project_id;
        event.tab_id = post.tab;
        event.origin = in.origin;
        event.kind = in.kind;
        event.timestamp = in.ts.value_or(received);
        event.payload = std::move(in.payload);
        capture::redact_event(event, reveal_redacted, capture_response_bodies);
        rows.push_back(std::move(event));
    }
    return rows;
}

std::optional<std::uint64_t> access_size_bytes(std::optional<std::string_view> content_length) noexcept {
    if (!content_length || !is_visible_ascii(*content_length)) {
        return std::nullopt;
    }
    std::string_view digits = *content_length;
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
    }
    if (digits.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return value;
}

capture::BrowserNetworkEvent access_event(const Uuid& project_id, std::string_view method, std::string_view url,
                                          unsigned status, std::chrono::nanoseconds elapsed,
                                          std::optional<std::uint64_t> size_bytes, bool reveal_redacted,
                                          bool capture_response_bodies) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = (elapsed - secs).count();
    json::Value payload = json::Value::object();
    payload["method"] = std::string(method);
    payload["url"] = std::string(url);
    payload["status"] = status;
    payload["duration_ms"] = static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos) / 1000000;
    if (size_bytes) {
        payload["size_bytes"] = *size_bytes;
    }
    capture::BrowserNetworkEvent event;
    event.id = Uuid::new_v7();
    event.project_id = project_id;
    event.origin = capture::EventOrigin::CaddyAccess;
    event.kind = capture::EventKind::Response;
    event.timestamp = UtcTime::now();
    event.payload = std::move(payload);
    capture::redact_event(event, reveal_redacted, capture_response_bodies);
    return event;
}

rt::Awaitable<void> serve_connection(int fd, HandlerCtx ctx) {
    auto executor = co_await asio::this_coro::executor;
    set_cloexec(fd);
    tcp::socket socket(executor);
    beast::error_code ec;
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        co_return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    // One ticket shared by the connection and its access-event task: the
    // connection counts as open until both are done.
    std::shared_ptr<void> ticket;
    if (ctx.live) {
        ctx.live->fetch_add(1);
        ticket = std::shared_ptr<void>(nullptr, [live = ctx.live](void*) { live->fetch_sub(1); });
    }
    auto [access_tx, access_rx] = rt::unbounded_channel<capture::BrowserNetworkEvent>();
    (void)rt::spawn(executor, store_access_events(std::move(access_rx), ctx.events, ctx.project_id, ticket));
    Connection connection(std::move(socket), std::move(ctx), std::move(access_tx));
    const std::shared_ptr<void> held = std::move(ticket);
    try {
        co_await connection.run();
    } catch (const boost::system::system_error&) {
        // A connection's failure ends that connection only.
    }
}

} // namespace tolvex::proxy::middleware
