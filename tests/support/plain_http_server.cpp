/*
 * Runs a blocking accept loop on a background thread that looks each request target up in a route
 * table. The test's thread changes routes and reads counters through the same mutex the loop
 * takes. Shutdown sets a flag and then connects to the server itself, since the loop notices the
 * flag only after an accept returns.
 */
#include "support/plain_http_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <istream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvex::test {

using tcp = boost::asio::ip::tcp;

struct PlainHttpServer::Impl {
    boost::asio::io_context io;
    // Bound and listening as soon as it is constructed, so the port is known and clients can
    // connect before the thread runs. It uses io, which must be declared first.
    tcp::acceptor acceptor{io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)};
    std::thread thread;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::map<std::string, Route> routes;
    std::map<std::string, int> hits;
    // Touched only by the serving thread while it runs, hence no lock. Declared after io so that
    // the sockets are destroyed before it.
    std::vector<tcp::socket> stalled;

    void serve() {
        for (;;) {
            tcp::socket socket(io);
            boost::system::error_code ec;
            acceptor.accept(socket, ec);
            if (ec || stopping) {
                return;
            }
            boost::asio::streambuf head;
            boost::asio::read_until(socket, head, "\r\n\r\n", ec);
            if (ec) {
                // A connection that ends before its headers are complete is dropped and not
                // counted.
                continue;
            }
            std::istream in(&head);
            std::string method;
            std::string target;
            in >> method >> target;
            Route r{404, "not found", false};
            {
                // Counts the request even when it has no route or will stall. The route is copied
                // out so that the lock is not held while the answer is written.
                std::lock_guard lock(mutex);
                ++hits[target];
                if (auto it = routes.find(target); it != routes.end()) {
                    r = it->second;
                }
            }
            if (r.stall) {
                stalled.push_back(std::move(socket));
                continue;
            }
            const std::string response = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Length: " +
                                         std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" + r.body;
            // The error code keeps a client that has already gone from throwing and ending the
            // thread.
            boost::asio::write(socket, boost::asio::buffer(response), ec);
        }
    }
};

PlainHttpServer::PlainHttpServer() : impl_(std::make_unique<Impl>()) {
    impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

PlainHttpServer::~PlainHttpServer() {
    // Must be set before the connection below, or the loop could take that for a client and go
    // back to waiting.
    impl_->stopping = true;
    boost::system::error_code ec;
    tcp::socket wake(impl_->io);
    wake.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port()), ec);
    // The thread uses Impl through a raw pointer, so it has to end before impl_ is released.
    impl_->thread.join();
}

std::uint16_t PlainHttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

void PlainHttpServer::route(const std::string& target, Route r) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[target] = std::move(r);
}

int PlainHttpServer::hits(const std::string& target) const {
    std::lock_guard lock(impl_->mutex);
    // A lookup with find adds no entry for a target that was never requested.
    auto it = impl_->hits.find(target);
    return it == impl_->hits.end() ? 0 : it->second;
}

int PlainHttpServer::total_requests() const {
    std::lock_guard lock(impl_->mutex);
    int n = 0;
    for (const auto& [target, count] : impl_->hits) {
        n += count;
    }
    return n;
}

} // namespace tolvex::test
