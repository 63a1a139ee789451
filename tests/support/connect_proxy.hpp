#pragma once

// An HTTP proxy on loopback that answers every CONNECT by tunnelling to one
// loopback port, whatever host was asked for. A program given
// https_proxy=proxy.url() then reaches an HttpsServer under a public name
// (the server's certificate must name it: TestCa::create({"name"})).
//
//   ConnectProxy proxy(server.port());
//   ... https_proxy=proxy.url(), SSL_CERT_FILE=<the test CA> ...
//   ... fetching https://registry.npmjs.org/pnpm reaches the stand-in ...
//
// The destructor closes the listener and every tunnel and joins its
// threads.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tolvex::test {

class ConnectProxy {
public:
    explicit ConnectProxy(std::uint16_t target_port);
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    // "http://127.0.0.1:{port}"
    std::string url() const;
    // The "host:port" of every CONNECT received, in order.
    std::vector<std::string> connects() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace tolvex::test
