#pragma once

// What the capture middleware tests share: the fixture dev server (a real
// Node.js HTTP server, tests/fixtures/capture/dev_server.mjs) in a process
// of its own, and a small blocking HTTP/1.1 client.

#include "support/eventually.hpp"
#include "support/process_group.hpp"
#include "support/test_deps.hpp"
#include "support/tmp_dir.hpp"
#include "support/test_paths.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tolvex::test::capture_support {

class NodeDevServer {
public:
    explicit NodeDevServer(std::uint16_t port = 0)
        : server_({fixture_node().string(), std::string(kFixturesDir) + "/capture/dev_server.mjs",
                   (dir_.path() / "port").string(), std::to_string(port)}) {
        const auto port_file = dir_.path() / "port";
        const bool up = eventually([&] { return std::filesystem::exists(port_file); }, std::chrono::seconds(30));
        if (!up) {
            throw std::runtime_error("the fixture dev server did not start");
        }
        std::ifstream in(port_file);
        int value = 0;
        in >> value;
        port_ = static_cast<std::uint16_t>(value);
    }

    std::uint16_t port() const { return port_; }

private:
    TmpDir dir_;
    ProcessGroup server_;
    std::uint16_t port_ = 0;
};

// A real Vite dev server (the cached Vite 7 project of the test cache) on
// 127.0.0.1:port.
class ViteDevServer {
public:
    explicit ViteDevServer(std::uint16_t port)
        : app_(prepared_app(dir_)), server_(command(app_, port), quiet_in(app_)) {
        const bool up = eventually(
            [&] {
                boost::asio::io_context io;
                boost::asio::ip::tcp::socket probe(io);
                boost::system::error_code ec;
                probe.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
                return !ec;
            },
            std::chrono::seconds(60));
        if (!up) {
            throw std::runtime_error("vite did not start");
        }
    }

private:
    static std::filesystem::path prepared_app(const TmpDir& dir) {
        const auto cache = test_dep("projects/vite7");
        const std::filesystem::path app = dir.path() / "app";
        std::filesystem::create_directories(app);
        std::filesystem::copy_file(cache / "package.json", app / "package.json");
        std::filesystem::copy_file(cache / "index.html", app / "index.html");
        std::filesystem::create_directory_symlink(cache / "node_modules", app / "node_modules");
        return app;
    }
    static ProcessGroup::Options quiet_in(const std::filesystem::path& app) {
        ProcessGroup::Options options;
        options.cwd = app;
        options.quiet = true;
        return options;
    }
    static std::vector<std::string> command(const std::filesystem::path& app, std::uint16_t port) {
        return {fixture_node().string(), (app / "node_modules/vite/bin/vite.js").string(), "--host", "127.0.0.1",
                "--port", std::to_string(port), "--strictPort"};
    }

    TmpDir dir_;
    std::filesystem::path app_;
    ProcessGroup server_;
};

struct Reply {
    unsigned status = 0;
    // Lower-case names.
    std::multimap<std::string, std::string> headers;
    std::string body;

    bool has(const std::string& name) const { return headers.count(name) > 0; }
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One blocking keep-alive connection to 127.0.0.1:port.
class Client {
public:
    explicit Client(std::uint16_t port) : socket_(io_) {
        socket_.connect({boost::asio::ip::address_v4::loopback(), port});
    }

    Reply exchange(const std::string& method, const std::string& target, const Headers& headers = {},
                   const std::string& body = {}) {
        namespace http = boost::beast::http;
        http::request<http::string_body> request;
        request.method_string(method);
        request.target(target);
        request.version(11);
        request.set(http::field::host, "myapp.test");
        for (const auto& [name, value] : headers) {
            request.set(name, value);
        }
        if (!body.empty() || method == "POST") {
            request.body() = body;
            request.prepare_payload();
        }
        http::write(socket_, request);
        http::response_parser<http::string_body> parser;
        parser.body_limit(boost::none);
        if (method == "HEAD") {
            parser.skip(true);
        }
        http::read(socket_, buffer_, parser);
        Reply reply;
        reply.status = parser.get().result_int();
        for (const auto& field : parser.get()) {
            std::string name(field.name_string());
            for (auto& c : name) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            reply.headers.emplace(name, std::string(field.value()));
        }
        reply.body = parser.get().body();
        return reply;
    }

    boost::asio::ip::tcp::socket& socket() { return socket_; }
    boost::beast::flat_buffer& buffer() { return buffer_; }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
};

inline Reply fetch(std::uint16_t port, const std::string& method, const std::string& target,
                   const Headers& headers = {}, const std::string& body = {}) {
    Client client(port);
    return client.exchange(method, target, headers, body);
}

} // namespace tolvex::test::capture_support
