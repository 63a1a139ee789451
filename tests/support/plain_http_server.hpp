#pragma once

// A plain HTTP server on 127.0.0.1 (an ephemeral port) with a fixed table of
// answers, standing in for a project's dev server. It serves one connection
// at a time on a thread of its own, answers each with Connection: close, and
// counts the requests per request target. Routes can change while it runs.

#include <cstdint>
#include <memory>
#include <string>

namespace tolvex::test {

class PlainHttpServer {
public:
    struct Route {
        int status = 200;
        std::string body;
        // Read the request and never answer (the connection stays open until
        // the server ends).
        bool stall = false;
    };

    PlainHttpServer();
    ~PlainHttpServer();
    PlainHttpServer(const PlainHttpServer&) = delete;
    PlainHttpServer& operator=(const PlainHttpServer&) = delete;

    std::uint16_t port() const;

    // A target with no route is answered 404.
    void route(const std::string& target, Route r);
    int hits(const std::string& target) const;
    int total_requests() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace tolvex::test
