/*
 * Runs the sidecar's HTTP client against a small loopback server and checks the request it sends,
 * the JSON it returns and the error it gives for each kind of failure. A test builds the bytes of
 * a response, hands them to the stub, posts to the stub's port and inspects the result. Client and
 * stub share one io_context served by two runner threads, while the test thread blocks for the
 * answer. The context and its threads must therefore be created before a stub and outlive it. One
 * test carries the deepest permitted value on through decoding and the daemon's line protocol.
 */
#include "core/sidecar/client.hpp"

#include "core/base/json.hpp"
#include "core/daemon/protocol.hpp"
#include "core/sidecar/marshal.hpp"
#include "core/sidecar/shim.hpp"
#include "core/runtime/executor.hpp"

#include "support/free_port.hpp"
#include "support/io_threads.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace tolvex::sidecar::client {
namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// A loopback server that answers every request with `raw` (a whole HTTP
// response, written as is) after `delay`, and keeps the last request.
class StubSidecar {
public:
    // Port 0 lets the system choose a free port, which `port()` reads back. The task starts in the
    // constructor's body, when all members exist, because a runner thread may enter `serve` at
    // once.
    StubSidecar(boost::asio::io_context& io, std::string raw, std::chrono::milliseconds delay = 0ms)
        : acceptor_(io, {boost::asio::ip::address_v4::loopback(), 0}), raw_(std::move(raw)), delay_(delay) {
        task_ = rt::spawn(io.get_executor(), serve(this));
    }
    // The task is cancelled on the runner threads; the acceptor it waits on
    // must outlive that.
    ~StubSidecar() {
        // Aborting only asks the task to stop, and the loop then waits until a runner thread has
        // ended it. The threads must still be running at that point, so the tests declare their
        // `Call` before any stub.
        task_.abort();
        while (!task_.is_finished()) {
            std::this_thread::sleep_for(1ms);
        }
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    // Returns a copy made under the lock, since `serve` may overwrite the request on a runner
    // thread.
    http::request<http::string_body> last() const {
        std::lock_guard lock(mutex_);
        return last_;
    }

private:
    static rt::Awaitable<void> serve(StubSidecar* self) {
        // With this token a failed read, wait or write comes back as a value, so a client that
        // hangs up early does not end the server. The accept uses the plain token, so its failure
        // throws and leaves the loop.
        const auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
        for (;;) {
            auto socket = co_await self->acceptor_.async_accept(boost::asio::use_awaitable);
            boost::beast::flat_buffer buffer;
            http::request<http::string_body> request;
            auto [read_error, n] = co_await http::async_read(socket, buffer, request, token);
            (void)n;
            if (read_error) {
                continue;
            }
            {
                // Stored before the answer is written, so a test that has received its answer is
                // sure to find the request in `last()`.
                std::lock_guard lock(self->mutex_);
                self->last_ = request;
            }
            boost::asio::steady_timer timer(socket.get_executor(), self->delay_);
            auto [timer_error] = co_await timer.async_wait(token);
            (void)timer_error;
            // The bytes go out unaltered, which lets a test send a chunked body or odd headers.
            // The socket then goes out of scope and closes, as the `Connection: close` header
            // announces.
            auto [write_error, w] = co_await boost::asio::async_write(socket, boost::asio::buffer(self->raw_), token);
            (void)write_error;
            (void)w;
        }
    }

    tcp::acceptor acceptor_;
    std::string raw_;
    std::chrono::milliseconds delay_;
    mutable std::mutex mutex_;
    http::request<http::string_body> last_;
    rt::JoinHandle<void> task_;
};

// Sends no Content-Type, which the error text for a non-JSON body reports as "no content type".
std::string answer(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// The order of members matters: the runners are destroyed first, while the context they use still
// exists. The default client has a cap of 1024 bytes, on which the size tests below rely.
struct Call {
    boost::asio::io_context io;
    test::IoThreads runners{io, 2};

    Result<json::Value, SidecarError> post(std::uint16_t port, SidecarClient client = {5s, 1024}) {
        return runners.run(client.post(port, "tok", "ping", json::Value::object()));
    }
};

TEST(SidecarClient, SendsTheRequestAndParsesTheAnswer) {
    Call call;
    StubSidecar stub(call.io, answer(200, R"({"ok":true,"boot":"b"})"));
    auto r = call.runners.run(SidecarClient(5s, 1024).post(stub.port(), "the-token", "do-describe",
                                                            *json::parse(R"({"className":"Counter"})")));
    ASSERT_TRUE(r) << r.error().display();
    // The members come back in name order, not in the order they were sent.
    EXPECT_EQ(json::to_compact(*r), R"({"boot":"b","ok":true})");
    const auto seen = stub.last();
    EXPECT_EQ(seen.method(), http::verb::post);
    EXPECT_EQ(seen.target(), "/cdn-cgi/tolvex/do-describe");
    EXPECT_EQ(seen["content-type"], "application/json");
    EXPECT_EQ(seen["x-tolvex-sidecar-token"], "the-token");
    EXPECT_EQ(seen.body(), R"({"className":"Counter"})");

    // Any JSON value is an answer.
    StubSidecar array(call.io, answer(200, "[1]"));
    auto a = call.post(array.port());
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->is_array());
}

TEST(SidecarClient, Failures) {
    Call call;
    const std::string forbidden = R"({"ok":false,"error":"forbidden","detail":"bad or missing token"})";
    StubSidecar denied(call.io, answer(403, forbidden));
    auto r = call.post(denied.port());
    ASSERT_FALSE(r);
    // The body is valid JSON, but a 403 makes it an error anyway, with the body quoted in the
    // message.
    EXPECT_EQ(r.error().kind(), SidecarError::Kind::Status);
    EXPECT_EQ(r.error().http_status(), 403);
    EXPECT_EQ(r.error().display(), "sidecar returned HTTP 403: " + forbidden);

    // A body that is not JSON is described: status, size, type and first
    // bytes, the run's token never among them.
    struct NotJsonCase {
        std::string raw;
        std::string shown;
    };
    // The page is 27 characters up to the x's, then 200 of them and a 4-character closing tag: 231
    // bytes. The message shows 120 characters, so 27 + 93 x's, with the newline turned into a
    // space and each `tok` masked.
    const std::string page = "<!DOCTYPE html>\n<p>tok tok " + std::string(200, 'x') + "</p>";
    const NotJsonCase not_json_cases[] = {
        {answer(200, ""), "EOF while parsing a value at line 1 column 0 (HTTP 200, empty body)"},
        {answer(200, "worker"),
         "expected value at line 1 column 1 (HTTP 200, 6 bytes of no content type: \"worker\")"},
        {"HTTP/1.1 201 X\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) +
             "\r\nConnection: close\r\n\r\n" + page,
         "expected value at line 1 column 1 (HTTP 201, 231 bytes of text/html: \"<!DOCTYPE html> <p>*** *** " +
             std::string(93, 'x') + "...\")"},
    };
    for (const auto& c : not_json_cases) {
        StubSidecar junk(call.io, c.raw);
        auto j = call.post(junk.port());
        ASSERT_FALSE(j);
        EXPECT_EQ(j.error().kind(), SidecarError::Kind::NotJson) << j.error().display();
        EXPECT_EQ(j.error().display(), "sidecar response was not JSON: " + c.shown);
    }

    // The cap: exactly its size is read, one byte more is refused.
    const std::string exact = "\"" + std::string(1022, 'a') + "\"";
    StubSidecar at_cap(call.io, answer(200, exact));
    EXPECT_TRUE(call.post(at_cap.port()));
    StubSidecar over(call.io, answer(200, exact + " "));
    auto big = call.post(over.port());
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().display(), "sidecar response exceeded 1024 bytes");
    StubSidecar chunked(call.io, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n401\r\n" + std::string(1025, 'a') +
                                     "\r\n0\r\n\r\n");
    // The chunk size 401 is hexadecimal for 1025, one byte over the cap. No Content-Length
    // announces it, so the client has to count while reading. The text isn't JSON either, but the
    // size error comes first.
    EXPECT_EQ(call.post(chunked.port()).error().kind(), SidecarError::Kind::TooLarge);

    auto nobody = call.post(test::free_port());
    ASSERT_FALSE(nobody);
    EXPECT_EQ(nobody.error().kind(), SidecarError::Kind::Transport);
    EXPECT_TRUE(nobody.error().display().starts_with("sidecar transport error: ")) << nobody.error().display();

    // The stub waits 10 s and the client gives up after 300 ms, shown in seconds as 0.3s.
    StubSidecar slow(call.io, answer(200, "{}"), 10s);
    auto late = call.post(slow.port(), SidecarClient(300ms, 1024));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().display(), "sidecar request timed out after 0.3s");
}

// Counts nested containers: a scalar is 0, an empty array or object 1, and `[[]]` 2.
std::size_t depth_of(const json::Value& v) {
    std::size_t deepest = 0;
    if (v.is_structured()) {
        for (const auto& child : v) {
            deepest = std::max(deepest, depth_of(child));
        }
        return deepest + 1;
    }
    return 0;
}

// The deepest value the sidecar sends: objects kept down to the last kept
// depth, and the object below cut to a marker.
json::Value deepest_wire() {
    // Built from the inside out. The marker has depth 1 and each turn adds three levels: the
    // object, its `props` array and the name-value pair. With K as the kept depth that makes 3 *
    // (K + 1) + 1 levels, and the outermost object gets `$id` 1.
    json::Value v = {{"$type", "truncated"}, {"reason", "depth"}, {"kind", "Object"}};
    for (std::size_t d = marshal::kMaxKeptDepth + 1; d-- > 0;) {
        json::Value object = {{"$type", "object"}, {"$id", d + 1}};
        // The explicit array calls keep the name and value an array; plain braces around such a
        // pair denote an object member, as in the line above.
        object["props"] = json::Value::array({json::Value::array({"next", std::move(v)})});
        v = std::move(object);
    }
    return v;
}

TEST(SidecarClient, TheDeepestKeptValueReachesTheClientAndDeeperTextIsRefused) {
    // The sidecar module cuts where the daemon expects it to.
    EXPECT_NE(shim::kMarshalModule.find("depth: " + std::to_string(marshal::kMaxKeptDepth) + ","), std::string::npos);

    const json::Value wire = deepest_wire();
    // Ties the hand-built value to the constant, so a change to either limit alone fails here.
    ASSERT_EQ(depth_of(wire), marshal::kMaxWireDepth);
    const json::Value answer_body = {{"ok", true}, {"threw", false}, {"value", wire}};
    Call call;
    StubSidecar deep(call.io, answer(200, json::to_compact(answer_body)));
    auto read = call.post(deep.port(), SidecarClient(5s, 1024 * 1024));
    ASSERT_TRUE(read) << read.error().display();
    const auto value = marshal::SidecarValue::from_wire((*read)["value"]);
    EXPECT_EQ(value.summary(), "{1 keys}");

    // The daemon's reply passes it on, and a client reads that line.
    json::Value envelope = {{"ok", true}, {"summary", value.summary()}, {"threw", false}, {"value", (*read)["value"]}};
    // The reply wraps the value in further levels, so this line is deeper than what the sidecar
    // sent and must still stay within the parser's limit.
    const std::string line = daemon::to_line(daemon::RpcResponse::success(7, std::move(envelope)));
    auto reply = daemon::parse_line<daemon::RpcResponse>(line);
    ASSERT_TRUE(reply) << reply.error().display();

    // Past the limit, the answer is refused rather than read.
    std::string too_deep(json::kMaxDepth + 1, '[');
    // Each bracket is closed, so the text is well-formed and the depth is the only reason to
    // refuse it.
    too_deep += std::string(json::kMaxDepth + 1, ']');
    StubSidecar deeper(call.io, answer(200, too_deep));
    auto refused = call.post(deeper.port(), SidecarClient(5s, 1024 * 1024));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), SidecarError::Kind::NotJson);
    EXPECT_NE(refused.error().display().find("recursion limit exceeded"), std::string::npos);
}

TEST(SidecarClient, ErrorTexts) {
    EXPECT_EQ(SidecarError::build("bad").display(), "sidecar request build failed: bad");
    // Whole seconds are shown without a decimal part, unlike the 0.3s above.
    EXPECT_EQ(SidecarError::timeout(5s).display(), "sidecar request timed out after 5s");
    EXPECT_EQ(SidecarError::too_large(16777216).display(), "sidecar response exceeded 16777216 bytes");
}

} // namespace
} // namespace tolvex::sidecar::client
