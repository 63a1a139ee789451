/*
 * Exercises the HTTPS client over loopback: a test makes its own CA, starts an HttpsServer with it
 * and serves the routes it will request. Trust reaches the client in two ways, through
 * process-wide extra roots for supply_chain_builder() and through SSL_CERT_FILE for
 * system_trust_builder(), and the tests set it up before they build the client. A request then
 * gives either a response or an HttpError, whose kind tells refused URLs, exceeded limits and
 * transport failures apart. The last test needs no server, since enforce_https judges the URL text
 * alone.
 */
#include "core/net/http_client.hpp"

#include "core/net/net.hpp"
#include "support/extra_root.hpp"
#include "support/https_server.hpp"
#include "support/scoped_env.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tolvex::net {
namespace {

using namespace std::chrono_literals;
using test::HttpsServer;
using test::ScopedEnv;
using test::TestCa;

// Sets both limits last, so they replace any the caller put on the builder. A test that needs a
// shorter limit has to call build() itself.
HttpClient client(HttpClientBuilder builder) {
    auto c = builder.connect_timeout(30s).timeout(60s).build();
    EXPECT_TRUE(c) << c.error().display();
    return std::move(*c);
}

TEST(NetHttp, SupplyChainTrustsTheExtraRootsOnly) {
    const TestCa ca = TestCa::create();
    HttpsServer server(ca);
    server.serve_bytes("/doc.json", R"({"ok":true})", 200, {{"Content-Type", "application/json"}});

    {
        test::ExtraRoot root(ca);
        auto r = client(supply_chain_builder()).get({server.url("/doc.json"), {}}, 1024);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, R"({"ok":true})");
        // Served as Content-Type and looked up in lower case: the lookup must not depend on the
        // case the server used.
        EXPECT_EQ(r->header("content-type"), "application/json");
    }
    // Same server and URL as above, but the ExtraRoot has gone out of scope. Trust is the one
    // thing that changed, so the failure can be put down to it.
    auto r = client(supply_chain_builder()).get({server.url("/doc.json"), {}}, 1024);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), HttpError::Kind::Transport);
    // curl's own text of the verification failure
    EXPECT_NE(r.error().display().find("certificate"), std::string::npos) << r.error().display();

    // A root that does not parse is skipped, not fatal.
    set_supply_chain_extra_roots({"not a certificate", ca.ca_pem});
    EXPECT_TRUE(client(supply_chain_builder()).get({server.url("/doc.json"), {}}, 1024));
    // The list was set here without an ExtraRoot to undo it, so it is emptied by hand; otherwise
    // later tests in this process would still trust this CA.
    set_supply_chain_extra_roots({});
}

TEST(NetHttp, SystemTrustHonoursSslCertFile) {
    const TestCa ca = TestCa::create();
    HttpsServer server(ca);
    server.serve_bytes("/a", "a");
    test::TmpDir tmp;
    ca.write_ca(tmp / "ca.pem");
    {
        ScopedEnv env("SSL_CERT_FILE", (tmp / "ca.pem").string());
        auto r = client(system_trust_builder()).get({server.url("/a"), {}}, 10);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(r->body, "a");
    }
    {
        // This bundle has to exist on the machine, because a missing file already fails in
        // build(), as the next block shows. It lacks the test CA, so here the build succeeds and
        // the request fails.
        ScopedEnv env("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt");
        auto r = client(system_trust_builder()).get({server.url("/a"), {}}, 10);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), HttpError::Kind::Transport);
    }
    {
        ScopedEnv env("SSL_CERT_FILE", (tmp / "missing.pem").string());
        // Calls build() directly because client() expects success. An unreadable trust file is
        // reported at build time as Trust, not at the first request as Transport.
        auto built = system_trust_builder().build();
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().kind(), HttpError::Kind::Trust);
    }
}

TEST(NetHttp, RedirectsOnlyToHttpsAndAtMostTen) {
    const TestCa ca = TestCa::create();
    test::ExtraRoot root(ca);
    HttpsServer server(ca);
    server.serve_bytes("/final", "done");
    server.redirect("/to-http", "http://127.0.0.1:" + std::to_string(server.port()) + "/final");
    server.redirect("/to-https", server.url("/final"), 307);
    // /hop/0 -> /hop/1 -> ... -> /hop/N -> /final
    for (int i = 0; i < 11; ++i) {
        server.redirect("/hop/" + std::to_string(i), server.url("/hop/" + std::to_string(i + 1)));
    }
    // Starting at /hop/n, 12 - n redirects lead to /final: /hop/2 takes 10 and /hop/1 takes 11,
    // one on each side of the limit.
    server.redirect("/hop/11", server.url("/final"));
    const HttpClient c = client(supply_chain_builder());

    auto insecure = c.get({server.url("/to-http"), {}}, 100);
    ASSERT_FALSE(insecure);
    EXPECT_EQ(insecure.error().kind(), HttpError::Kind::InsecureUrl);
    // The error names the redirect target that was refused, not the https URL the caller asked
    // for.
    EXPECT_NE(insecure.error().display().find("http://127.0.0.1"), std::string::npos);

    auto followed = c.get({server.url("/to-https"), {}}, 100);
    ASSERT_TRUE(followed) << followed.error().display();
    EXPECT_EQ(followed->body, "done");
    EXPECT_EQ(followed->url, server.url("/final"));

    auto ten = c.get({server.url("/hop/2"), {}}, 100); // 10 redirects
    ASSERT_TRUE(ten) << ten.error().display();
    EXPECT_EQ(ten->body, "done");
    auto eleven = c.get({server.url("/hop/1"), {}}, 100);
    ASSERT_FALSE(eleven);
    EXPECT_EQ(eleven.error().kind(), HttpError::Kind::TooManyRedirects);

    // The kind matters here: a client that tried to connect to port 1 would report a transport
    // failure, whereas InsecureUrl shows that the scheme was checked first.
    auto plain = c.get({"http://127.0.0.1:1/x", {}}, 100);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().kind(), HttpError::Kind::InsecureUrl);
}

TEST(NetHttp, BodyCapCountsTheBytesRead) {
    const TestCa ca = TestCa::create();
    test::ExtraRoot root(ca);
    HttpsServer server(ca);
    constexpr std::uint64_t kCap = 100000;
    server.serve_length("/exact", kCap);
    server.serve_length("/over", kCap + 1);
    server.serve_length("/exact-undeclared", kCap, false);
    server.serve_length("/over-undeclared", kCap + 1, false);
    const HttpClient c = client(supply_chain_builder());
    test::TmpDir tmp;

    for (const char* path : {"/exact", "/exact-undeclared"}) {
        // The cap is inclusive: a body of exactly 100000 bytes passes and one of 100001 fails, for
        // the in-memory and the file variant alike.
        auto r = c.get({server.url(path), {}}, kCap);
        ASSERT_TRUE(r) << path << ": " << r.error().display();
        EXPECT_EQ(r->body.size(), kCap);
        auto d = c.download_to_file({server.url(path), {}}, tmp / "f", kCap);
        ASSERT_TRUE(d) << path << ": " << d.error().display();
        EXPECT_EQ(d->bytes, kCap);
        // Both rounds download to the same file. Its size is 100000 after the second round too, so
        // a download replaces old content instead of appending to it.
        EXPECT_EQ(std::filesystem::file_size(tmp / "f"), kCap);
    }
    for (const char* path : {"/over", "/over-undeclared"}) {
        auto r = c.get({server.url(path), {}}, kCap);
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().kind(), HttpError::Kind::TooLarge) << r.error().display();
        auto d = c.download_to_file({server.url(path), {}}, tmp / "f", kCap);
        ASSERT_FALSE(d) << path;
        EXPECT_EQ(d.error().kind(), HttpError::Kind::TooLarge);
        // A download that runs over the cap may leave a partial file behind, but never one larger
        // than the cap.
        EXPECT_LE(std::filesystem::file_size(tmp / "f"), kCap);
    }
}

TEST(NetHttp, StalledAndTruncatedBodiesFail) {
    const TestCa ca = TestCa::create();
    test::ExtraRoot root(ca);
    HttpsServer server(ca);
    // The 1000 given to these two routes is well below the cap of 10000 used in the requests, so
    // neither of them can end as TooLarge.
    server.stall("/stall", "partial", 1000);
    server.close_early("/short", "partial", 1000);

    // The whole-request limit, shortened as callers' tests shorten theirs.
    auto quick = supply_chain_builder().connect_timeout(30s).timeout(300ms).build();
    ASSERT_TRUE(quick);
    auto stalled = quick->get({server.url("/stall"), {}}, 10000);
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().kind(), HttpError::Kind::TimedOut);
    EXPECT_NE(stalled.error().message().find("timed out"), std::string::npos) << stalled.error().message();

    auto truncated = client(supply_chain_builder()).get({server.url("/short"), {}}, 10000);
    ASSERT_FALSE(truncated);
    EXPECT_EQ(truncated.error().kind(), HttpError::Kind::Transport);
    EXPECT_FALSE(truncated.error().message().empty());
}

TEST(NetHttp, SendsExactlyTheHeadersGiven) {
    const TestCa ca = TestCa::create();
    test::ExtraRoot root(ca);
    HttpsServer server(ca);
    server.serve_bytes("/doc", "{}");
    const HttpClient c = client(supply_chain_builder());

    ASSERT_TRUE(c.get({server.url("/doc"),
                       {{"Accept", "application/vnd.npm.install-v1+json; q=1.0, application/json; q=0.8"}}},
                      100));
    // Reuses the client that just sent an Accept header, so a header that stuck to the client
    // would show up in this second request.
    ASSERT_TRUE(c.get({server.url("/doc"), {}}, 100));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    using Headers = std::vector<std::pair<std::string, std::string>>;
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    // Compares the whole list in order. libcurl adds an Accept header of its own by default, and
    // that or any other extra header would fail the comparison.
    EXPECT_EQ(requests[0].headers,
              (Headers{{"Host", host},
                       {"Accept", "application/vnd.npm.install-v1+json; q=1.0, application/json; q=0.8"}}));
    EXPECT_EQ(requests[1].headers, (Headers{{"Host", host}}));
    EXPECT_EQ(requests[0].method, "GET");
}

TEST(NetHttp, LoopbackIgnoresProxiesFromTheEnvironment) {
    const TestCa ca = TestCa::create();
    test::ExtraRoot root(ca);
    HttpsServer server(ca);
    server.serve_bytes("/a", "direct");
    // Nothing listens on port 1: a request sent through this proxy fails.
    ScopedEnv https_proxy("https_proxy", "http://127.0.0.1:1");
    ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:1");
    // The client is built after both variables are set, so a proxy picked up at build time would
    // be caught as well as one read per request.
    auto r = client(supply_chain_builder()).get({server.url("/a"), {}}, 100);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->body, "direct");
}

TEST(NetHttp, DownloadOfAnErrorStatusWritesNothing) {
    const TestCa ca = TestCa::create();
    test::ExtraRoot root(ca);
    HttpsServer server(ca);
    server.serve_bytes("/gone", "not here", 404);
    test::TmpDir tmp;
    auto d = client(supply_chain_builder()).download_to_file({server.url("/gone"), {}}, tmp / "f", 1000);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind(), HttpError::Kind::Status);
    EXPECT_EQ(d.error().status(), 404);
    // file_size throws for a missing path, so this also pins that the target file is created, and
    // stays empty, although the 404 came with a body.
    EXPECT_EQ(std::filesystem::file_size(tmp / "f"), 0u);
}

// The check is stricter than URL syntax, in which schemes ignore case: an upper-case scheme or a
// leading space is refused. The error value is the refused URL itself, unchanged.
TEST(NetHttp, EnforceHttpsIsAnExactPrefix) {
    EXPECT_TRUE(enforce_https("https://registry.example/x"));
    for (const char* url : {"http://x", "HTTPS://x", " https://x", "ftp://x", ""}) {
        auto r = enforce_https(url);
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error(), url);
    }
}

} // namespace
} // namespace tolvex::net
