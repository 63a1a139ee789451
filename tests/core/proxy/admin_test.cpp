/*
 * Tests the client for Caddy's admin API over a Unix socket: loading a configuration, probing
 * health and fetching the root certificate. Each case puts a fake server with canned raw replies
 * at the same socket path, runs one client call, then checks the result and the bytes the server
 * received. Because the path is shared, a case removes the socket file before the next server
 * binds it. Several tests also measure elapsed time, since the timeouts and retry pauses are part
 * of the behaviour.
 */
#include "core/proxy/admin.hpp"

#include "core/process/process_test_util.hpp"
#include "support/fake_caddy_admin.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tolvex::proxy {
namespace {

using namespace std::chrono_literals;
using test::block_on;

using test::FakeAdmin;

// Content-Length is the body's size in bytes, so a body that is not valid UTF-8 is still framed
// correctly.
FakeAdmin::Reply answer(int status, std::string_view reason, std::string body) {
    return {fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\n\r\n{}", status, reason, body.size(), body)};
}

class AdminClient : public ::testing::Test {
protected:
    AdminTransport transport() const { return AdminTransport(dir_ / "admin.sock"); }
    boost::asio::io_context io_;
    test::TmpDir dir_;
};

TEST_F(AdminClient, LoadSucceedsOn2xxAndSendsOnlyContentTypeAndAnEmptyHost) {
    // The 204 reply has neither a body nor a Content-Length; the client must finish on it without
    // waiting for more data.
    for (const FakeAdmin::Reply& reply : {answer(200, "OK", ""), FakeAdmin::Reply{"HTTP/1.1 204 No Content\r\n\r\n"}}) {
        FakeAdmin admin(dir_ / "admin.sock", {reply});
        auto result = block_on(io_, reload_caddy_config(transport(), json::Value{{"b", 1}, {"a", {1, 2}}}));
        EXPECT_TRUE(result) << result.error().display();
        const auto requests = admin.requests();
        ASSERT_EQ(requests.size(), 1u);
        // The document is sent compact and with sorted keys: "b" was given first, but "a" leads,
        // and the text is 17 bytes long. The Host value is empty, yet the header itself is
        // present.
        EXPECT_EQ(requests[0], "POST /load HTTP/1.1\r\nHost: \r\nContent-Type: application/json\r\n"
                               "Content-Length: 17\r\n\r\n{\"a\":[1,2],\"b\":1}");
        // Binding a Unix socket fails if its path already exists, so the file has to go before the
        // next round.
        std::filesystem::remove(dir_ / "admin.sock");
    }
}

TEST_F(AdminClient, RejectionCarriesStatusAndBodyWithReplacementCharacters) {
    // The byte 0xff is never valid in UTF-8. In the error text it becomes U+FFFD, the three bytes
    // ef bf bd, so the message stays printable.
    FakeAdmin admin(dir_ / "admin.sock", {answer(400, "Bad Request", "{\"error\":\"bad \xff\"}")});
    auto result = block_on(io_, reload_caddy_config(transport(), json::Value::object()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ProxyError::Kind::AdminApiError);
    EXPECT_EQ(result.error().display(),
              "caddy admin API request failed: reload failed (400 Bad Request): {\"error\":\"bad \xef\xbf\xbd\"}");
}

TEST_F(AdminClient, LoadWithoutListenerIsAConnectError) {
    auto result = block_on(io_, reload_caddy_config(transport(), json::Value::object()));
    ASSERT_FALSE(result);
    // A transport failure carries its HTTP client error as the source, which is how a caller tells
    // an unreachable Caddy from one that rejected the configuration.
    ASSERT_NE(result.error().http_source(), nullptr);
    EXPECT_EQ(result.error().http_source()->kind(), HttpClientError::Kind::Connect);
    EXPECT_TRUE(result.error().display().starts_with("HTTP error: admin-api connect failed: "));
}

TEST_F(AdminClient, StalledLoadIsBounded) {
    // The server takes the request and never replies. The time limit covers that wait as well, and
    // its expiry is worded as a connect failure.
    FakeAdmin admin(dir_ / "admin.sock", {FakeAdmin::Reply{.stall = true}});
    const auto started = std::chrono::steady_clock::now();
    auto result = block_on(io_, reload_caddy_config(transport(), json::Value::object(), 1s));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "HTTP error: admin-api connect failed: timed out after 1s");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
}

TEST_F(AdminClient, HealthProbe) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(block_on(io_, is_caddy_admin_healthy(transport())));
    EXPECT_LT(std::chrono::steady_clock::now() - started, kAdminHealthLimit) << "no listener answers false at once";

    struct Case {
        const char* what;
        FakeAdmin::Reply reply;
        bool healthy;
    };
    // Health is a success status, not merely an answer, so 503 and 404 count as unhealthy. The
    // third reply announces 1000 body bytes and sends seven, yet is healthy: the probe does not
    // need the complete body.
    const Case cases[] = {
        {"503", answer(503, "Service Unavailable", "down"), false},
        {"404", answer(404, "Not Found", ""), false},
        {"200 with an unfinished body", {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"apps\""}, true},
        {"silent", {.stall = true}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeAdmin admin(dir_ / "admin.sock", {c.reply});
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(block_on(io_, is_caddy_admin_healthy(transport(), 500ms)), c.healthy);
        // Only the silent server should use up the whole 500 ms limit.
        if (c.reply.stall) {
            EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
        }
        // One request per call shows that the probe does not retry by itself.
        ASSERT_EQ(admin.requests().size(), 1u);
        EXPECT_TRUE(admin.requests()[0].starts_with("GET /config/ HTTP/1.1\r\nHost: \r\n"));
        std::filesystem::remove(dir_ / "admin.sock");
    }
}

TEST_F(AdminClient, RootCertificateFetch) {
    const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    {
        FakeAdmin admin(dir_ / "admin.sock", {answer(500, "Internal Server Error", "no ca")});
        auto failed = block_on(io_, fetch_root_ca_pem(transport()));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().display(),
                  "caddy admin API request failed: fetch root CA failed (500 Internal Server Error): no ca");
        std::filesystem::remove(dir_ / "admin.sock");
    }
    {
        // Two 503 replies and then the certificate: the third attempt succeeds after two pauses of
        // 250 ms, hence the lower bound of 500 ms below. The PEM text comes out of the
        // root_certificate field with its line breaks intact.
        FakeAdmin admin(dir_ / "admin.sock",
                        {answer(503, "Service Unavailable", ""), answer(503, "Service Unavailable", ""),
                         answer(200, "OK", json::to_compact(json::Value{{"root_certificate", pem}}))});
        const auto start = std::chrono::steady_clock::now();
        auto fetched = block_on(io_, fetch_root_ca_pem_with_retry(transport()));
        ASSERT_TRUE(fetched) << fetched.error().display();
        EXPECT_EQ(*fetched, pem);
        EXPECT_EQ(admin.requests().size(), 3u);
        EXPECT_TRUE(admin.requests()[0].starts_with("GET /pki/ca/local HTTP/1.1\r\n"));
        EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
        std::filesystem::remove(dir_ / "admin.sock");
    }
    // The socket file is gone by now, so each attempt fails at once and the elapsed time is almost
    // all pauses: five times 250 ms is 1250 ms. The upper limit leaves 1500 ms for slow machines.
    const auto start = std::chrono::steady_clock::now();
    auto refused = block_on(io_, fetch_root_ca_pem_with_retry(transport()));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().display().starts_with("HTTP error: admin-api connect failed: "));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 1250ms) << "five pauses between six attempts";
    EXPECT_LT(waited, 1500ms + 1250ms);
}

TEST(ProxyStatusText, StandardReasonPhrases) {
    EXPECT_EQ(status_text(400), "400 Bad Request");
    EXPECT_EQ(status_text(500), "500 Internal Server Error");
    // A code without a standard phrase is printed as the bare number, with no trailing space.
    EXPECT_EQ(status_text(299), "299");
}

} // namespace
} // namespace tolvex::proxy
