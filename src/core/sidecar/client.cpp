#include "core/sidecar/client.hpp"

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/base/utf8.hpp"
#include "core/sidecar/marshal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/format.h>

#include <algorithm>

#include <sys/socket.h>
#include <unistd.h>

namespace tolvex::sidecar::client {

// A value the sidecar sends whole must be readable in its answer ({"value":
// ...} or a list of messages holding it) and again in the reply line that
// takes it to a client: a few levels of envelope each.
static_assert(marshal::kMaxWireDepth + 8 <= json::kMaxDepth,
              "the JSON depth limit must hold the deepest value the sidecar keeps");

std::string SidecarError::display() const {
    switch (kind_) {
    case Kind::Build: return "sidecar request build failed: " + text_;
    case Kind::Transport: return "sidecar transport error: " + text_;
    case Kind::Timeout:
        return fmt::format("sidecar request timed out after {}s",
                           std::chrono::duration<double>(limit_).count());
    case Kind::TooLarge: return fmt::format("sidecar response exceeded {} bytes", cap_);
    case Kind::Status: return fmt::format("sidecar returned HTTP {}: {}", status_, text_);
    case Kind::NotJson: return fmt::format("sidecar response was not JSON: {} (HTTP {}, {})", text_, status_, answer_);
    }
    return text_;
}

std::string describe_answer(std::string_view body, std::string_view content_type, std::string_view token) {
    if (body.empty()) {
        return "empty body";
    }
    constexpr std::size_t kShown = 120;
    std::string text(body);
    if (!token.empty()) {
        for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + 3)) {
            text.replace(at, token.size(), "***");
        }
    }
    const bool cut = text.size() > kShown;
    text = lossy_utf8(std::string_view(text).substr(0, kShown));
    std::replace_if(text.begin(), text.end(), [](char c) { return c >= 0 && c < 0x20; }, ' ');
    return fmt::format("{} bytes of {}: \"{}{}\"", body.size(), content_type.empty() ? "no content type" : content_type,
                       text, cut ? "..." : "");
}

rt::Awaitable<Result<json::Value, SidecarError>> SidecarClient::post(std::uint16_t port, std::string token,
                                                                      std::string route, json::Value body) const {
    namespace beast = boost::beast;
    namespace http = beast::http;
    using tcp = boost::asio::ip::tcp;

    const auto token_completion = boost::asio::as_tuple(boost::asio::use_awaitable);
    auto executor = co_await boost::asio::this_coro::executor;
    beast::tcp_stream stream(executor);
    // One deadline for the whole call, the body read included.
    stream.expires_after(timeout_);
    const auto failed = [&](const beast::error_code& ec) {
        if (ec == beast::error::timeout) {
            return SidecarError::timeout(timeout_);
        }
        return SidecarError::transport(ec.message());
    };

    http::request<http::string_body> request(http::verb::post, "/cdn-cgi/tolvex/" + route, 11);
    request.set(http::field::host, fmt::format("127.0.0.1:{}", port));
    request.set(http::field::content_type, "application/json");
    request.set("x-tolvex-sidecar-token", token);
    request.body() = json::to_compact(body);
    request.prepare_payload();

    // Opened here rather than by Asio, which leaves descriptors inheritable.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        co_return Err(SidecarError::transport(IoError::last_os_error().display()));
    }
    beast::error_code assign_error;
    stream.socket().assign(tcp::v4(), fd, assign_error);
    if (assign_error) {
        ::close(fd);
        co_return Err(SidecarError::transport(assign_error.message()));
    }
    const tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), port);
    auto [connect_error] = co_await stream.async_connect(endpoint, token_completion);
    if (connect_error) {
        co_return Err(failed(connect_error));
    }
    auto [write_error, written] = co_await http::async_write(stream, request, token_completion);
    (void)written;
    if (write_error) {
        co_return Err(failed(write_error));
    }
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(max_body_);
    auto [read_error, read] = co_await http::async_read(stream, buffer, parser, token_completion);
    (void)read;
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    if (read_error == http::error::body_limit) {
        co_return Err(SidecarError::too_large(max_body_));
    }
    if (read_error) {
        co_return Err(failed(read_error));
    }
    const auto& response = parser.get();
    const unsigned status = response.result_int();
    if (status < 200 || status > 299) {
        co_return Err(SidecarError::status(static_cast<std::uint16_t>(status), lossy_utf8(response.body())));
    }
    auto parsed = json::parse(response.body());
    if (!parsed) {
        co_return Err(SidecarError::not_json(parsed.error().display(), static_cast<std::uint16_t>(status),
                                             describe_answer(response.body(), response[http::field::content_type],
                                                             token)));
    }
    co_return std::move(*parsed);
}

} // namespace tolvex::sidecar::client
