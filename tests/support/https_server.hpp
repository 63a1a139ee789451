#pragma once

// A loopback HTTPS server for tests, with a certificate authority and a leaf
// certificate made in the test.
//
//   TestCa ca = TestCa::create();
//   HttpsServer server(ca);
//   server.serve_bytes("/a.json", R"({"ok":true})");
//   server.redirect("/old", server.url("/a.json"));
//   ... client trusting ca.ca_pem fetches server.url("/old") ...
//
// The server listens on 127.0.0.1 (an ephemeral port) and serves each
// connection on its own thread. Routes can be added while it runs. The
// destructor stops it: stalled responses end, connections are closed, and
// every thread is joined.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvex::test {

// A fresh certificate authority (EC P-256) and a leaf it signed for
// 127.0.0.1, ::1 and localhost, all in PEM.
struct TestCa {
    std::string ca_pem;
    std::string leaf_cert_pem;
    std::string leaf_key_pem;

    // The leaf also names each of `extra_dns` (a server reached through a
    // ConnectProxy under a public name).
    static TestCa create(const std::vector<std::string>& extra_dns = {});
    // Writes the CA certificate to `path` (for SSL_CERT_FILE or
    // NODE_EXTRA_CA_CERTS).
    void write_ca(const std::filesystem::path& path) const;
};

class HttpsServer {
public:
    struct Request {
        std::string method;
        std::string target;
        // In the order received, names as sent.
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
    };

    explicit HttpsServer(const TestCa& ca);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    std::uint16_t port() const;
    // "https://127.0.0.1:{port}{path}"
    std::string url(std::string_view path) const;

    // `body` byte for byte with its Content-Length.
    void serve_bytes(std::string path, std::string body, int status = 200,
                     std::vector<std::pair<std::string, std::string>> headers = {});
    // The file's bytes, read when asked for.
    void serve_file(std::string path, std::filesystem::path file);
    // `n` bytes of 'x'; without `declare_length` the body ends when the
    // connection closes (no Content-Length, no chunking).
    void serve_length(std::string path, std::uint64_t n, bool declare_length = true);
    // A redirect with the given status and Location.
    void redirect(std::string path, std::string location, int status = 302);
    // Declares `declared_length`, sends `first_bytes`, then sends nothing
    // more until the server stops.
    void stall(std::string path, std::string first_bytes, std::uint64_t declared_length);
    // Declares `declared_length`, sends `first_bytes`, then closes the
    // connection without a TLS close.
    void close_early(std::string path, std::string first_bytes, std::uint64_t declared_length);

    // `body` with status 200, sent only once open_gates() was called: until
    // then each request to the path waits, counted as in flight.
    void gate(std::string path, std::string body);
    void open_gates();
    // Requests waiting at a gate now, and the most that ever waited at once.
    std::size_t gated_in_flight() const;
    std::size_t most_gated_in_flight() const;

    // Every request received so far.
    std::vector<Request> requests() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace tolvex::test
