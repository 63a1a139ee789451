#include "core/process/http_probe.hpp"

#include "core/base/error.hpp"
#include "core/base/text.hpp"
#include "core/runtime/select.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <charconv>

namespace tolvex::process {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::string describe(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) {
        return IoError::from_errno(ec.value()).display();
    }
    return ec.message();
}

bool iequals_prefix(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    return ascii_lowercase(text.substr(0, prefix.size())) == prefix;
}

// Reads the status code from "HTTP/1.x NNN ...".
Result<std::uint16_t, std::string> parse_status_line(std::string_view line) {
    if (line.substr(0, 5) != "HTTP/") {
        return Err(std::string("invalid HTTP response"));
    }
    auto space = line.find(' ');
    if (space == std::string_view::npos || line.size() < space + 4) {
        return Err(std::string("invalid HTTP status line"));
    }
    std::uint16_t status = 0;
    const char* first = line.data() + space + 1;
    auto [end, ec] = std::from_chars(first, first + 3, status);
    if (ec != std::errc() || end != first + 3 || status < 100) {
        return Err(std::string("invalid HTTP status line"));
    }
    return status;
}

template <class Stream>
rt::Awaitable<Result<std::uint16_t, std::string>> exchange(Stream& stream, const ProbeUrl& url) {
    std::string request = fmt::format(
        "GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: tolvex-health-probe\r\nAccept: */*\r\n"
        "Connection: close\r\n\r\n",
        url.target, url.host_header);
    boost::system::error_code ec;
    co_await asio::async_write(stream, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        co_return Err(describe(ec));
    }
    asio::streambuf buf(16 * 1024);
    co_await asio::async_read_until(stream, buf, "\r\n", asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        co_return Err(ec == asio::error::eof ? std::string("connection closed before message completed")
                                             : describe(ec));
    }
    std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
    co_return parse_status_line(data.substr(0, data.find("\r\n")));
}

class LoopbackProbe final : public HttpProbeClient {
public:
    LoopbackProbe(rt::Duration timeout, const rt::Clock& clock) : timeout_(timeout), clock_(&clock) {}

    rt::Awaitable<Result<std::uint16_t, std::string>> get_status(std::string url) override {
        auto parsed = parse_probe_url(url);
        if (!parsed) {
            co_return Err(std::move(parsed).error());
        }
        auto r = co_await rt::select(request(*parsed), clock_->sleep_for(timeout_));
        if (r.index() == 1) {
            co_return Err(std::string("request timed out"));
        }
        co_return std::get<0>(std::move(r));
    }

private:
    static rt::Awaitable<Result<std::uint16_t, std::string>> request(ProbeUrl url) {
        auto ex = co_await asio::this_coro::executor;
        boost::system::error_code ec;
        tcp::resolver resolver(ex);
        auto endpoints = co_await resolver.async_resolve(url.host, std::to_string(url.port),
                                                         asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            co_return Err(fmt::format("error trying to connect: {}", describe(ec)));
        }
        tcp::socket socket(ex);
        co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            co_return Err(fmt::format("error trying to connect: {}", describe(ec)));
        }
        if (!url.https) {
            co_return co_await exchange(socket, url);
        }
        // Local dev servers present self-signed certificates: no verification.
        asio::ssl::context tls(asio::ssl::context::tls_client);
        tls.set_verify_mode(asio::ssl::verify_none);
        asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
        SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str());
        co_await stream.async_handshake(asio::ssl::stream_base::client,
                                        asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            co_return Err(fmt::format("error trying to connect: {}", describe(ec)));
        }
        co_return co_await exchange(stream, url);
    }

    rt::Duration timeout_;
    const rt::Clock* clock_;
};

} // namespace

Result<ProbeUrl, std::string> parse_probe_url(std::string_view url) {
    ProbeUrl out;
    std::string_view rest;
    if (iequals_prefix(url, "http://")) {
        rest = url.substr(7);
    } else if (iequals_prefix(url, "https://")) {
        out.https = true;
        rest = url.substr(8);
    } else {
        return Err(fmt::format("invalid URL {}: not an absolute http or https URL", debug_quote(url)));
    }
    auto authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    std::string_view tail = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::string_view port_text;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return Err(fmt::format("invalid URL {}: invalid IPv6 address", debug_quote(url)));
        }
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return Err(fmt::format("invalid URL {}: invalid port number", debug_quote(url)));
            }
            port_text = after.substr(1);
        }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port_text = authority.substr(colon + 1);
    }
    if (host.empty()) {
        return Err(fmt::format("invalid URL {}: empty host", debug_quote(url)));
    }
    out.port = out.https ? 443 : 80;
    if (!port_text.empty()) {
        std::uint16_t port = 0;
        auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0) {
            return Err(fmt::format("invalid URL {}: invalid port number", debug_quote(url)));
        }
        out.port = port;
    }
    out.host = std::string(host);
    out.host_header = std::string(authority);
    std::string_view target = tail.substr(0, tail.find('#'));
    if (target.empty() || target.front() != '/') {
        out.target = "/" + std::string(target);
    } else {
        out.target = std::string(target);
    }
    for (char c : out.target) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
            return Err(fmt::format("invalid URL {}: invalid character in path", debug_quote(url)));
        }
    }
    return out;
}

std::shared_ptr<HttpProbeClient> localhost_health_probe(rt::Duration request_timeout,
                                                        const rt::Clock& clock) {
    return std::make_shared<LoopbackProbe>(request_timeout, clock);
}

} // namespace tolvex::process
