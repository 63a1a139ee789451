/*
 * Binds a loopback port and accepts on one background thread, which hands each connection to a
 * thread of its own that reads a request and writes the page, over and over, until either step
 * fails. The calls block, so the io_context is never run and only backs the sockets. Destruction
 * ends the accept loop, then joins its thread.
 */
#pragma once

// A stand-in dev server for benchmarks: keep-alive HTTP/1.1 on 127.0.0.1,
// answering every request with one small page, one thread per connection.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <thread>
#include <utility>

namespace tolvex::bench {

class LoopbackDevServer {
public:
    explicit LoopbackDevServer(std::string page)
        : page_(std::move(page)), acceptor_(io_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
        // Port 0 above lets the system pick a free port, so the real number has to be read back.
        // The acceptor is already listening here, so clients can connect as soon as the
        // constructor returns.
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] {
            for (;;) {
                tcp::socket socket(io_);
                boost::system::error_code ec;
                acceptor_.accept(socket, ec);
                if (ec) {
                    return;
                }
                std::thread([s = std::move(socket), page = page_]() mutable { serve(s, page); }).detach();
            }
        });
    }
    ~LoopbackDevServer() {
        // A blocking accept is woken by a shutdown of its socket, not by
        // a close from another thread.
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        boost::system::error_code ec;
        acceptor_.close(ec);
        thread_.join();
    }
    LoopbackDevServer(const LoopbackDevServer&) = delete;
    LoopbackDevServer& operator=(const LoopbackDevServer&) = delete;

    std::uint16_t port() const { return port_; }

private:
    using tcp = boost::asio::ip::tcp;

    static void serve(tcp::socket& s, const std::string& page) {
        namespace http = boost::beast::http;
        // Kept outside the loop because a read may take in bytes past the end of one request; they
        // stay here for the next read.
        boost::beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> request;
            boost::system::error_code ec;
            http::read(s, buffer, request, ec);
            if (ec) {
                return;
            }
            http::response<http::string_body> response(http::status::ok, 11);
            response.set(http::field::content_type, "text/html");
            response.body() = page;
            response.keep_alive(true);
            // Sets Content-Length from the body; without it a client on a kept-open connection
            // could not tell where the page ends.
            response.prepare_payload();
            http::write(s, response, ec);
            if (ec) {
                return;
            }
        }
    }

    std::string page_;
    boost::asio::io_context io_;
    tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

} // namespace tolvex::bench
