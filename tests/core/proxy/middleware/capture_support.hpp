#pragma once

// What the capture middleware tests share: the fixture dev server (a real
// Node.js HTTP server, tests/fixtures/capture/dev_server.mjs) in a process
// of its own, and a small blocking HTTP/1.1 client.

#include "support/eventually.hpp"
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

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
    explicit NodeDevServer(std::uint16_t port = 0) {
        const std::filesystem::path node = fixture_node();
        const std::string script = std::string(kFixturesDir) + "/capture/dev_server.mjs";
        const std::string port_file = (dir_ / "port").string();
        std::vector<std::string> args{node.string(), script, port_file, std::to_string(port)};
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            const int in = ::open("/dev/null", O_RDWR);
            ::dup2(in, 0);
            ::dup2(in, 1);
            std::vector<char*> argv;
            for (auto& a : args) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::setpgid(pid_, pid_);
        const bool up = eventually([&] { return std::filesystem::exists(port_file); }, std::chrono::seconds(30));
        if (!up) {
            throw std::runtime_error("the fixture dev server did not start");
        }
        std::ifstream in(port_file);
        int value = 0;
        in >> value;
        port_ = static_cast<std::uint16_t>(value);
    }
    ~NodeDevServer() { stop(); }
    NodeDevServer(const NodeDevServer&) = delete;
    NodeDevServer& operator=(const NodeDevServer&) = delete;

    std::uint16_t port() const { return port_; }
    void stop() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    TmpDir dir_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

// A real Vite dev server (the cached Vite 7 project of the test cache) on
// 127.0.0.1:port.
class ViteDevServer {
public:
    explicit ViteDevServer(std::uint16_t port) : port_(port) {
        const auto cache = test_dep("projects/vite7");
        const std::filesystem::path dir = dir_.path() / "app";
        std::filesystem::create_directories(dir);
        std::filesystem::copy_file(cache / "package.json", dir / "package.json");
        std::filesystem::copy_file(cache / "index.html", dir / "index.html");
        std::filesystem::create_directory_symlink(cache / "node_modules", dir / "node_modules");
        const std::filesystem::path node = fixture_node();
        std::vector<std::string> args{node.string(), (dir / "node_modules/vite/bin/vite.js").string(), "--host",
                                      "127.0.0.1", "--port", std::to_string(port), "--strictPort"};
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            const int in = ::open("/dev/null", O_RDWR);
            ::dup2(in, 0);
            ::dup2(in, 1);
            ::dup2(in, 2);
            if (::chdir(dir.c_str()) != 0) {
                ::_exit(126);
            }
            std::vector<char*> argv;
            for (auto& a : args) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::setpgid(pid_, pid_);
        const bool up = eventually(
            [&] {
                boost::asio::io_context io;
                boost::asio::ip::tcp::socket probe(io);
                boost::system::error_code ec;
                probe.connect({boost::asio::ip::address_v4::loopback(), port_}, ec);
                return !ec;
            },
            std::chrono::seconds(60));
        if (!up) {
            throw std::runtime_error("vite did not start");
        }
    }
    ~ViteDevServer() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ViteDevServer(const ViteDevServer&) = delete;
    ViteDevServer& operator=(const ViteDevServer&) = delete;

private:
    TmpDir dir_;
    std::uint16_t port_;
    pid_t pid_ = -1;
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
