#include "core/proxy/middleware/manager.hpp"

#include "core/capture/store.hpp"
#include "core/proxy/middleware/agent.hpp"
#include "core/proxy/middleware/server.hpp"
#include "core/base/json.hpp"
#include "core/runtime/executor.hpp"
#include "capture_support.hpp"
#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "support/io_threads.hpp"
#include "support/tmp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace tolvex::proxy::middleware {
namespace {

namespace cs = test::capture_support;
using capture::BrowserNetworkEvent;
using capture::EventOrigin;

constexpr Uuid kProject = Uuid::from_literal("7a1d2c3e-0000-4000-8000-00000000c0de");
const cs::Headers kNavigation = {{"sec-fetch-dest", "document"},
                                 {"accept", "text/html,application/xhtml+xml"},
                                 {"accept-encoding", "gzip, br"}};

class CaptureMiddleware : public ::testing::Test {
protected:
    void SetUp() override {
        auto store = capture::EventStoreHandle::spawn(tmp_.path(), capture::kDaemonRowCap, capture::kDaemonByteCap);
        ASSERT_TRUE(store.has_value());
        store_.emplace(std::move(*store));
        manager_ = std::make_shared<CaptureMiddlewareManager>(io_.get_executor(), *store_);
    }
    void TearDown() override {
        if (manager_) {
            runners_.run(manager_->remove(kProject));
            // Connection tasks are detached: they must be gone before the
            // runtime they run on.
            EXPECT_TRUE(test::eventually([&] { return manager_->open_connections() == 0; }));
        }
        runners_.run(store_->shutdown());
    }

    // Adds the project's listener in front of `upstream`; its port.
    std::uint16_t listen(std::uint16_t upstream, CaptureOptions options = {false, false, false}) {
        const std::uint16_t port = test::free_port();
        auto added = runners_.run(manager_->add(kProject, port, upstream, false, options));
        EXPECT_TRUE(added.has_value()) << (added ? "" : added.error());
        return port;
    }
    std::string token() const { return manager_->config_of(kProject)->token; }

    std::vector<BrowserNetworkEvent> events() {
        capture::EventQuery q;
        q.limit = 100000;
        auto r = runners_.run(store_->query(kProject, q));
        EXPECT_TRUE(r.has_value());
        auto all = r.value_or(std::vector<BrowserNetworkEvent>{});
        std::reverse(all.begin(), all.end()); // oldest first
        return all;
    }
    std::vector<BrowserNetworkEvent> access_events() {
        std::vector<BrowserNetworkEvent> out;
        for (auto& e : events()) {
            if (e.origin == EventOrigin::CaddyAccess) {
                out.push_back(std::move(e));
            }
        }
        return out;
    }

    test::TmpDir tmp_;
    // The store's thread holds replies bound to the context: the store goes
    // first.
    boost::asio::io_context io_;
    std::optional<capture::EventStoreHandle> store_;
    std::shared_ptr<CaptureMiddlewareManager> manager_;
    test::IoThreads runners_{io_};
};

std::string with_tag_after_head(const std::string& page, const std::string& tag) {
    const auto at = page.find("<HEAD lang=en>") + std::string("<HEAD lang=en>").size();
    return page.substr(0, at) + tag + page.substr(at);
}

TEST_F(CaptureMiddleware, PageEqualsTheDevServersBytesPlusTheAgentTag) {
    cs::NodeDevServer dev;
    const auto port = listen(dev.port(), {true, false, false});
    const auto direct = cs::fetch(dev.port(), "GET", "/page");
    const auto through = cs::fetch(port, "GET", "/page", kNavigation);
    ASSERT_EQ(through.status, 200u);
    const std::string tag = "<script src=\"/__tolvex/agent.js?t=" + token() + "&f=0&b=1\"></script>";
    EXPECT_EQ(token().size(), 32u);
    EXPECT_EQ(through.body, with_tag_after_head(direct.body, tag));
    EXPECT_FALSE(through.has("content-length"));
    EXPECT_FALSE(through.has("content-security-policy"));
    EXPECT_FALSE(through.has("content-security-policy-report-only"));
    EXPECT_EQ(through.header("x-dev"), "1");
    EXPECT_EQ(through.header("transfer-encoding"), "chunked");

    // Not a document: passed on as the dev server sent it.
    const auto image = cs::fetch(port, "GET", "/page", {{"sec-fetch-dest", "image"}, {"accept", "text/html"}});
    EXPECT_EQ(image.body, direct.body);
    EXPECT_EQ(image.header("content-length"), direct.header("content-length"));
    EXPECT_TRUE(image.has("content-security-policy"));
}

TEST_F(CaptureMiddleware, NavigationsAskForIdentityAndOtherRequestsKeepTheirEncoding) {
    cs::NodeDevServer dev;
    const auto port = listen(dev.port());
    auto seen = json::parse(cs::fetch(port, "GET", "/headers?x=1", kNavigation).body);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ((*seen)["headers"]["accept-encoding"], "identity");
    EXPECT_EQ((*seen)["headers"]["host"], "myapp.test");
    EXPECT_EQ((*seen)["url"], "/headers?x=1");
    auto fetched =
        json::parse(cs::fetch(port, "GET", "/headers", {{"sec-fetch-dest", "empty"}, {"accept-encoding", "gzip, br"}}).body);
    ASSERT_TRUE(fetched.has_value());
    EXPECT_EQ((*fetched)["headers"]["accept-encoding"], "gzip, br");
}

TEST_F(CaptureMiddleware, GzipStreamedAndUploadedBodiesPassUntouched) {
    cs::NodeDevServer dev;
    const auto port = listen(dev.port());
    // A gzip page is never rewritten, even for a navigation the dev server
    // answered compressed anyway.
    const auto gz_direct = cs::fetch(dev.port(), "GET", "/gz", {{"accept-encoding", "gzip"}});
    const auto gz = cs::fetch(port, "GET", "/gz", {{"sec-fetch-dest", "document"}, {"accept-encoding", "gzip"}});
    EXPECT_EQ(gz.header("content-encoding"), "gzip");
    EXPECT_EQ(gz.body, gz_direct.body);
    EXPECT_EQ(gz.header("content-length"), gz_direct.header("content-length"));

    const auto streamed = cs::fetch(port, "GET", "/stream");
    EXPECT_EQ(streamed.body, "part 0\npart 1\npart 2\npart 3\npart 4\n");
    EXPECT_EQ(streamed.header("transfer-encoding"), "chunked");

    const auto uploaded = cs::fetch(port, "POST", "/upload", {}, std::string(300000, 'u'));
    EXPECT_EQ(uploaded.body, "300000");
}

TEST_F(CaptureMiddleware, RecordsOneAccessEventPerForwardedResponse) {
    cs::NodeDevServer dev;
    const auto port = listen(dev.port());
    cs::Client client(port);
    EXPECT_EQ(client.exchange("GET", "/len12?token=secret").body, "hello world!");
    EXPECT_EQ(client.exchange("GET", "/stream").status, 200u);
    EXPECT_EQ(client.exchange("GET", "/nothing").status, 404u);
    ASSERT_TRUE(test::eventually([&] { return access_events().size() == 3; }));
    const auto got = access_events();
    EXPECT_EQ(got[0].payload["method"], "GET");
    EXPECT_EQ(got[0].payload["url"], "/len12?token=<redacted>");
    EXPECT_EQ(got[0].payload["status"], 200);
    EXPECT_EQ(got[0].payload["size_bytes"], 12);
    EXPECT_TRUE(got[0].payload["duration_ms"].is_number_unsigned());
    EXPECT_FALSE(got[0].tab_id.has_value());
    EXPECT_EQ(got[0].id.version(), 7);
    EXPECT_FALSE(got[1].payload.contains("size_bytes"));
    EXPECT_EQ(got[2].payload["status"], 404);
}

// Until the dev server first answers, the project is starting and a request
// it cannot take is answered as the fallback server would (503 with the
// fallback header); once it has answered, its absence is a 502. Neither
// answer has a body or records an event.
TEST_F(CaptureMiddleware, ADevServerNotListeningYetAnswersAsTheFallbackAndOneGoneAnswers502) {
    const std::uint16_t dev_port = test::free_port();
    const auto port = listen(dev_port);
    cs::Client kept(port);
    for (int request = 0; request < 2; ++request) {
        for (const auto& reply : {cs::fetch(port, "GET", "/", kNavigation), kept.exchange("GET", "/_tolvex/status")}) {
            EXPECT_EQ(reply.status, 503u);
            EXPECT_EQ(reply.header("x-tolvex-fallback"), "1");
            EXPECT_EQ(reply.header("cache-control"), "no-store");
            EXPECT_EQ(reply.body, "");
            EXPECT_FALSE(reply.has("content-type"));
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(events().empty());

    {
        cs::NodeDevServer dev(dev_port);
        EXPECT_EQ(kept.exchange("GET", "/len12").body, "hello world!");
    }
    ASSERT_TRUE(test::eventually([&] { return access_events().size() == 1; }));
    for (const auto& reply : {cs::fetch(port, "GET", "/", kNavigation), kept.exchange("GET", "/len12")}) {
        EXPECT_EQ(reply.status, 502u);
        EXPECT_FALSE(reply.has("x-tolvex-fallback"));
        EXPECT_EQ(reply.body, "");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(access_events().size(), 1u);
}

TEST_F(CaptureMiddleware, ServesTheSameAgentBytesForAnyQueryAndMethod) {
    const auto port = listen(test::free_port());
    const auto a = cs::fetch(port, "GET", "/__tolvex/agent.js?t=x&f=1&b=0");
    const auto b = cs::fetch(port, "POST", "/__tolvex/agent.js", {}, "ignored");
    for (const auto& r : {a, b}) {
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, std::string(agent_script()));
        EXPECT_EQ(r.header("content-type"), "application/javascript; charset=utf-8");
        EXPECT_EQ(r.header("cache-control"), "no-cache");
    }
    // Paths that merely begin like the agent's own go to the dev server.
    cs::NodeDevServer dev;
    runners_.run(manager_->set_upstream(kProject, dev.port()));
    EXPECT_EQ(cs::fetch(port, "POST", "/__tolvex/events/", {}, "{}").body, "missing");
}

TEST_F(CaptureMiddleware, IngestAnswersAndStoresByTheBatchRules) {
    const auto port = listen(test::free_port(), {false, false, false});
    const std::string t = token();
    const std::string ok_event = R"({"origin":"browser_console","kind":"console_message","payload":{"message":"hi"}})";
    struct Case {
        std::string name;
        std::string method;
        std::string body;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {"get with a good token", "GET", "", 405},
        {"empty object", "POST", "{}", 403},
        {"wrong token", "POST", R"({"token":"nope","events":[)" + ok_event + "]}", 403},
        {"stray letter", "POST", R"({"token":")" + t + R"("} x)", 400},
        {"token twice", "POST", R"({"token":")" + t + R"(","token":")" + t + R"("})", 400},
        {"event without kind", "POST", R"({"token":")" + t + R"(","events":[{"origin":"browser_console"}]})", 400},
        {"bad ts", "POST",
         R"({"token":")" + t + R"(","events":[{"origin":"browser_console","kind":"error","ts":"yesterday"}]})", 400},
        {"no events member", "POST", R"({"token":")" + t + R"("})", 204},
        {"empty events", "POST", R"({"token":")" + t + R"(","events":[]})", 204},
        {"not json", "POST", "nope", 400},
    };
    for (const auto& c : cases) {
        const auto reply = cs::fetch(port, c.method, "/__tolvex/events", {}, c.body);
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_EQ(reply.body, "") << c.name;
    }
    EXPECT_EQ(cs::fetch(port, "POST", "/__tolvex/events", {}, std::string(8388609, ' ')).status, 413u);
    EXPECT_TRUE(events().empty());

    const std::string batch = R"({"token":")" + t + R"(","tab":"tab-1","events":[)"
                              R"({"id":"0f1e2d3c-4b5a-4978-8877-665544332211","origin":"browser_console","kind":"console_message","ts":"2026-01-02T03:04:05+01:00","payload":{"message":"one","headers":[["authorization","Bearer x"]]}},)"
                              R"({"id":"not-a-uuid","origin":"browser_sidecar","kind":"frame"}]})";
    EXPECT_EQ(cs::fetch(port, "POST", "/__tolvex/events", {}, batch).status, 204u);
    const auto stored = events();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].id.to_string(), "0f1e2d3c-4b5a-4978-8877-665544332211");
    EXPECT_EQ(stored[0].tab_id, std::optional<std::string>("tab-1"));
    EXPECT_EQ(stored[0].timestamp.to_rfc3339(), "2026-01-02T02:04:05Z");
    EXPECT_EQ(stored[0].payload["headers"][0][1], "<redacted>");
    EXPECT_EQ(stored[1].origin, EventOrigin::Unknown);
    EXPECT_EQ(stored[1].id.version(), 7);
    EXPECT_TRUE(stored[1].payload.is_null());
}

TEST_F(CaptureMiddleware, RelaysUpgradesAndPassesRefusalsBack) {
    cs::NodeDevServer dev;
    const auto port = listen(dev.port());
    const auto refused = cs::fetch(port, "GET", "/ws-refuse", {{"connection", "Upgrade"}, {"upgrade", "websocket"}});
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.body, "no");
    EXPECT_EQ(refused.header("x-refused"), "yes");

    cs::Client client(port);
    const std::string handshake =
        "GET /ws HTTP/1.1\r\nHost: myapp.test\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
    boost::asio::write(client.socket(), boost::asio::buffer(handshake));
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos) {
        boost::asio::read(client.socket(), boost::asio::buffer(&c, 1));
        head.push_back(c);
    }
    EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
    const auto echo = [&](const std::string& text) {
        boost::asio::write(client.socket(), boost::asio::buffer(text));
        std::string back(text.size(), '\0');
        boost::asio::read(client.socket(), boost::asio::buffer(back));
        return back;
    };
    EXPECT_EQ(echo("ping"), "ping");
    // The relay outlives the listener.
    runners_.run(manager_->remove(kProject));
    EXPECT_EQ(echo("still here"), "still here");
    EXPECT_TRUE(access_events().empty());
}

// Vite's page gets the agent, and its HMR WebSocket works through the
// listener: the handshake is relayed and Vite's first message arrives.
TEST_F(CaptureMiddleware, ViteHmrWebSocketPassesThrough) {
    const std::uint16_t vite_port = test::free_port();
    cs::ViteDevServer vite(vite_port);
    const auto port = listen(vite_port);
    const cs::Headers local = {{"host", "localhost"}};
    auto page_headers = kNavigation;
    page_headers.emplace_back("host", "localhost");
    const auto page = cs::fetch(port, "GET", "/", page_headers);
    ASSERT_EQ(page.status, 200u) << page.body;
    EXPECT_NE(page.body.find("<head><script src=\"/__tolvex/agent.js?t=" + token()), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("/@vite/client"), std::string::npos);

    const auto client_js = cs::fetch(port, "GET", "/@vite/client", local);
    std::string ws_token;
    ASSERT_TRUE(RE2::PartialMatch(client_js.body, R"re(const wsToken = "([^"]+)")re", &ws_token));

    cs::Client ws(port);
    const std::string handshake = "GET /?token=" + ws_token +
                                  " HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                  "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                  "Sec-WebSocket-Protocol: vite-hmr\r\n\r\n";
    boost::asio::write(ws.socket(), boost::asio::buffer(handshake));
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos) {
        boost::asio::read(ws.socket(), boost::asio::buffer(&c, 1));
        head.push_back(c);
    }
    ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
    unsigned char frame_head[2];
    boost::asio::read(ws.socket(), boost::asio::buffer(frame_head));
    EXPECT_EQ(frame_head[0], 0x81); // one text frame
    ASSERT_LT(frame_head[1], 126);
    std::string message(frame_head[1], '\0');
    boost::asio::read(ws.socket(), boost::asio::buffer(message));
    EXPECT_EQ(message, R"({"type":"connected"})");
}

TEST_F(CaptureMiddleware, RetargetMovesAnOpenKeepAliveConnection) {
    cs::NodeDevServer first;
    cs::NodeDevServer second;
    const auto port = listen(first.port());
    cs::Client client(port);
    EXPECT_EQ((*json::parse(client.exchange("GET", "/headers").body))["port"], first.port());
    runners_.run(manager_->set_upstream(kProject, second.port()));
    EXPECT_EQ((*json::parse(client.exchange("GET", "/headers").body))["port"], second.port());
}

TEST_F(CaptureMiddleware, AddOnAHeldPortFailsAndLeavesNoListener) {
    const auto port = listen(test::free_port());
    const std::string old_token = token();
    const auto again = listen(test::free_port());
    EXPECT_NE(again, port);
    EXPECT_NE(token(), old_token); // a new listener, a new token
    auto failed = runners_.run(manager_->add(kProject, again, 1, false, {}));
    // The old listener went first, so its own port is free to be taken again;
    // a port held by someone else is not.
    EXPECT_TRUE(failed.has_value());
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    auto held = runners_.run(manager_->add(kProject, ntohs(addr.sin_port), 1, false, {}));
    ::close(fd);
    ASSERT_FALSE(held.has_value());
    EXPECT_NE(held.error().find("os error 98"), std::string::npos) << held.error();
    EXPECT_FALSE(manager_->config_of(kProject).has_value());
}

TEST_F(CaptureMiddleware, ConcurrentRequestsLoseNoEventAndKeepTheirOrderPerConnection) {
    cs::NodeDevServer dev;
    const auto port = listen(dev.port());
    constexpr int kConnections = 50;
    constexpr int kPerConnection = 4;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < kConnections; ++c) {
        threads.emplace_back([&, c] {
            cs::Client client(port);
            for (int n = 0; n < kPerConnection; ++n) {
                const auto r = client.exchange("GET", "/len12?c=" + std::to_string(c) + "&n=" + std::to_string(n));
                if (r.body == "hello world!") {
                    ++ok;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(ok.load(), kConnections * kPerConnection);
    ASSERT_TRUE(test::eventually([&] { return access_events().size() == kConnections * kPerConnection; }))
        << access_events().size();
    std::map<std::string, int> next;
    for (const auto& e : access_events()) {
        const std::string url = e.payload["url"];
        const auto amp = url.find("&n=");
        const std::string conn = url.substr(0, amp);
        EXPECT_EQ(std::stoi(url.substr(amp + 3)), next[conn]) << url;
        next[conn] = std::stoi(url.substr(amp + 3)) + 1;
    }
}

} // namespace
} // namespace tolvex::proxy::middleware
