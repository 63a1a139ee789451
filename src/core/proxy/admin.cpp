#include "core/proxy/admin.hpp"

#include "core/base/utf8.hpp"
#include "core/proxy/files.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/format.h>

#include <sys/socket.h>
#include <unistd.h>

namespace tolvex::proxy {

namespace beast = boost::beast;
namespace http = beast::http;
using local_stream = boost::asio::local::stream_protocol;

namespace {

std::string limit_text(rt::Duration limit) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    if (ms % 1000 == 0) {
        return fmt::format("timed out after {}s", ms / 1000);
    }
    return fmt::format("timed out after {}ms", ms);
}

} // namespace

std::string status_text(unsigned status) {
    const std::string_view reason = http::obsolete_reason(http::int_to_status(status));
    if (http::int_to_status(status) == http::status::unknown || reason.empty()) {
        return std::to_string(status);
    }
    return fmt::format("{} {}", status, reason);
}

rt::Awaitable<Result<AdminResponse, HttpClientError>> AdminHttpClient::request(
    Request request, std::optional<rt::Duration> limit) const {
    const auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    const http::verb verb = http::string_to_verb(request.method);
    if (verb == http::verb::unknown) {
        co_return Err(HttpClientError::request("invalid HTTP method: " + request.method));
    }
    if (request.target.empty() || request.target.front() != '/') {
        co_return Err(HttpClientError::request("invalid request path: " + request.target));
    }
    http::request<http::string_body> message(verb, request.target, 11);
    message.set(http::field::host, "");
    if (request.content_type) {
        message.set(http::field::content_type, *request.content_type);
    }
    message.body() = std::move(request.body);
    if (!message.body().empty() || verb == http::verb::post) {
        message.prepare_payload();
    }

    auto executor = co_await boost::asio::this_coro::executor;
    beast::basic_stream<local_stream> stream(executor);
    if (limit) {
        stream.expires_after(*limit);
    } else {
        stream.expires_never();
    }
    const auto connect_error = [&](const beast::error_code& ec) {
        return HttpClientError::connect(ec == beast::error::timeout ? limit_text(*limit) : ec.message());
    };
    // Opened here rather than by Asio, which leaves descriptors inheritable.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        co_return Err(HttpClientError::connect(IoError::last_os_error().display()));
    }
    beast::error_code assign_error;
    stream.socket().assign(local_stream(), fd, assign_error);
    if (assign_error) {
        ::close(fd);
        co_return Err(HttpClientError::connect(assign_error.message()));
    }
    auto [connect_failed] =
        co_await stream.async_connect(local_stream::endpoint(transport_.socket_path().string()), token);
    if (connect_failed) {
        co_return Err(connect_error(connect_failed));
    }
    auto [write_failed, written] = co_await http::async_write(stream, message, token);
    (void)written;
    if (write_failed) {
        co_return Err(connect_error(write_failed));
    }
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    auto [head_failed, head_read] = co_await http::async_read_header(stream, buffer, parser, token);
    (void)head_read;
    if (head_failed) {
        co_return Err(connect_error(head_failed));
    }
    AdminResponse response;
    response.status = parser.get().result_int();
    if (request.read_body) {
        auto [body_failed, body_read] = co_await http::async_read(stream, buffer, parser, token);
        (void)body_read;
        if (body_failed) {
            if (body_failed == beast::error::timeout) {
                co_return Err(HttpClientError::connect(limit_text(*limit)));
            }
            co_return Err(HttpClientError::body(body_failed.message()));
        }
        response.body = std::move(parser.get().body());
    }
    co_return response;
}

rt::Awaitable<bool> is_caddy_admin_healthy(AdminTransport admin, rt::Duration limit) {
    AdminHttpClient client(std::move(admin));
    // Built as a named value: g++ 12 destroys a braced temporary passed to a
    // coroutine twice.
    AdminHttpClient::Request request;
    request.method = "GET";
    request.target = "/config/";
    request.read_body = false;
    auto response = co_await client.request(std::move(request), limit);
    co_return response && response->status >= 200 && response->status <= 299;
}

rt::Awaitable<Result<void, ProxyError>> reload_caddy_config(AdminTransport admin, json::Value config,
                                                            rt::Duration limit) {
    AdminHttpClient client(std::move(admin));
    AdminHttpClient::Request request;
    request.method = "POST";
    request.target = "/load";
    request.content_type = "application/json";
    request.body = json::to_compact(config);
    auto response = co_await client.request(std::move(request), limit);
    if (!response) {
        co_return Err(ProxyError::http_error(std::move(response.error())));
    }
    if (response->status < 200 || response->status > 299) {
        co_return Err(ProxyError::admin_api_error(
            fmt::format("reload failed ({}): {}", status_text(response->status), lossy_utf8(response->body))));
    }
    co_return Result<void, ProxyError>{};
}

rt::Awaitable<Result<std::string, ProxyError>> fetch_root_ca_pem(AdminTransport admin) {
    AdminHttpClient client(std::move(admin));
    // No bound of its own: the callers bound the whole fetch.
    AdminHttpClient::Request request;
    request.method = "GET";
    request.target = "/pki/ca/local";
    auto response = co_await client.request(std::move(request), std::nullopt);
    if (!response) {
        co_return Err(ProxyError::http_error(std::move(response.error())));
    }
    if (response->status < 200 || response->status > 299) {
        co_return Err(ProxyError::admin_api_error(fmt::format("fetch root CA failed ({}): {}",
                                                              status_text(response->status),
                                                              lossy_utf8(response->body))));
    }
    co_return parse_root_ca_pem(response->body);
}

rt::Awaitable<Result<std::string, ProxyError>> fetch_root_ca_pem_with_retry(AdminTransport admin,
                                                                            const rt::Clock& clock) {
    std::function<rt::Awaitable<Result<std::string, ProxyError>>()> attempt = [admin]() {
        return fetch_root_ca_pem(admin);
    };
    auto result = co_await retry_async<std::string>(kRootCaFetchAttempts, kRootCaFetchPause, clock, std::move(attempt));
    co_return result;
}

} // namespace tolvex::proxy
