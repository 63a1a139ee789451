/*
 * Pins the JSON documents generated for Caddy: the full configuration, the bootstrap one, the
 * fallback subroute and the per-project localhost servers. Expected values are written as JSON
 * text and compared after parsing, so layout and key order do not matter but array order does.
 * Later tests adapt a finished document for a Caddy that binds its own ports, choose that mode
 * from a version string, and clear a leftover admin socket. A route without an upstream port
 * stands for a project that is down, and much of the logic turns on whether a fallback target
 * exists for it.
 */
#include "core/proxy/config.hpp"

#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

namespace tolvex::proxy {
namespace {

namespace fs = std::filesystem;

// Malformed expected text records a failure and yields a null value, so the comparison fails
// instead of dereferencing an error. EXPECT is needed here because ASSERT macros cannot be used in
// a function that returns a value.
json::Value parse(std::string_view text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : json::Value();
}

// A fixed id lets the tests spell out server names and header values that contain it.
const Uuid kProject = *Uuid::parse("6f1c2d3e-4b5a-4c6d-8e7f-0123456789ab");

// Passing nullopt for the port makes a down route. The route is listed on the main server unless a
// test clears host_route, and has no localhost listener until localhost_port is set.
ProxyRoute route(std::string name, std::optional<std::uint16_t> port) {
    ProxyRoute r;
    r.name = std::move(name);
    r.tld = "test";
    r.upstream_port = port;
    r.project_id = kProject;
    return r;
}

TEST(ProxyConfig, EmptyRouteListWithHttpsServesRedirectAndLocalCa) {
    const json::Value doc = generate_caddy_config({}, "/d/caddy/admin.sock", true, "/d/caddy/data", std::nullopt);
    const json::Value expected = parse(R"({
      "admin": {"listen": "unix//d/caddy/admin.sock|0600", "origins": ["", "localhost"]},
      "storage": {"module": "file_system", "root": "/d/caddy/data"},
      "apps": {
        "http": {"servers": {
          "tolvex": {"listen": ["fd/4"], "protocols": ["h1", "h2"],
                     "automatic_https": {"disable_redirects": true}, "routes": []},
          "tolvex_http": {"listen": ["fd/3"], "automatic_https": {"disable": true},
            "routes": [{"handle": [{"handler": "static_response", "status_code": 308,
              "headers": {"Location": ["https://{http.request.host}{http.request.uri}"]}}]}]}
        }},
        "tls": {"automation": {"policies": [{"issuers": [{"module": "internal"}]}]}},
        "pki": {"certificate_authorities": {"local": {"name": "Tolvex Local CA",
          "root_common_name": "Tolvex Local CA", "intermediate_common_name": "Tolvex Local CA - Intermediate",
          "install_trust": false}}}
      }
    })");
    EXPECT_EQ(doc, expected) << doc.dump(2);
}

TEST(ProxyConfig, HttpsOffHasOnePlainServerAndNoTls) {
    const json::Value doc = generate_caddy_config({}, "/s", false, "/data", std::nullopt);
    // Without HTTPS the main server moves to the plain descriptor fd/3. The whole servers object
    // is compared, so a leftover redirect server would fail the test too.
    const json::Value expected = parse(R"({"tolvex": {"listen": ["fd/3"], "automatic_https": {"disable": true},
                                            "routes": []}})");
    EXPECT_EQ(doc["apps"]["http"]["servers"], expected);
    EXPECT_FALSE(doc["apps"].contains("tls"));
    EXPECT_FALSE(doc["apps"].contains("pki"));
}

TEST(ProxyConfig, MainRoutesFollowUpstreamAndFallback) {
    const FallbackTarget fallback{"tok", 7001};
    // Three kinds of route: "a" is live, "b" is down, and "c" is live but kept off the main
    // server.
    ProxyRoute down = route("b", std::nullopt);
    ProxyRoute hidden = route("c", 3001);
    hidden.host_route = false;
    const std::vector<ProxyRoute> routes{route("a", 3000), down, hidden};

    const json::Value without = generate_caddy_config(routes, "/s", true, "/data", std::nullopt);
    const json::Value& plain_routes = without["apps"]["http"]["servers"]["tolvex"]["routes"];
    ASSERT_EQ(plain_routes.size(), 1u) << "a down route without a fallback target and a hidden route add nothing";
    EXPECT_EQ(plain_routes[0], parse(R"({"match": [{"host": ["a.test"]}], "handle": [{"handler": "reverse_proxy",
        "upstreams": [{"dial": "127.0.0.1:3000"}],
        "load_balancing": {"selection_policy": {"policy": "first"}, "retries": 1}}]})"));
    // Without a fallback target there is nowhere to send failed requests, so the errors key is
    // left out altogether.
    EXPECT_FALSE(without["apps"]["http"]["servers"]["tolvex"].contains("errors"));

    // With a fallback target the down route "b" gets an entry too, after "a" as in the input,
    // while the hidden "c" still gets none.
    const json::Value with = generate_caddy_config(routes, "/s", true, "/data", fallback);
    const json::Value& main = with["apps"]["http"]["servers"]["tolvex"];
    ASSERT_EQ(main["routes"].size(), 2u);
    EXPECT_EQ(main["routes"][1]["match"], parse(R"([{"host": ["b.test"]}])"));
    EXPECT_EQ(main["routes"][1]["handle"][0], fallback_subroute_inner(fallback, std::nullopt));
    // The error routes cover a live route whose upstream fails while handling a request: it ends
    // up at the same fallback as a project known to be down.
    EXPECT_EQ(main["errors"]["routes"][0]["handle"][0], fallback_subroute_inner(fallback, std::nullopt));
}

TEST(ProxyConfig, FallbackSubrouteCarriesTokenHostAndProjectOnlyWhenGiven) {
    const FallbackTarget fallback{"secret", 7001};
    const json::Value main = fallback_subroute_inner(fallback, std::nullopt);
    const json::Value own = fallback_subroute_inner(fallback, kProject);
    const json::Value& forward = main["routes"][0]["handle"][0];
    // The token travels as a request header. The original host is passed on as a Caddy
    // placeholder, filled in for each request, so the fallback server can tell which name was
    // asked for.
    EXPECT_EQ(forward, parse(R"({"handler": "reverse_proxy", "upstreams": [{"dial": "127.0.0.1:7001"}],
        "headers": {"request": {"set": {"X-Tolvex-Fallback-Token": ["secret"],
                                        "X-Tolvex-Original-Host": ["{http.request.host}"]}}}})"));
    EXPECT_EQ(own["routes"][0]["handle"][0]["headers"]["request"]["set"]["X-Tolvex-Project-Id"],
              parse(R"(["6f1c2d3e-4b5a-4c6d-8e7f-0123456789ab"])"));
    // The subroute has error routes of its own. If the fallback server cannot be reached either,
    // Caddy answers 503 with the built-in offline page, which needs no other process.
    const json::Value& offline = main["errors"]["routes"][0]["handle"][0];
    EXPECT_EQ(offline["status_code"], 503);
    EXPECT_EQ(offline["headers"], parse(R"({"Content-Type": ["text/html; charset=utf-8"]})"));
    EXPECT_EQ(offline["body"], offline_page_html());
    EXPECT_EQ(main["handler"], "subroute");
}

TEST(ProxyConfig, OfflinePageIsOneFixedLineWithoutScript) {
    const std::string& page = offline_page_html();
    // The exact byte count is pinned, so any change to the page's wording or style that alters its
    // length must update this number.
    EXPECT_EQ(page.size(), 732u);
    // It tells the user the command that starts Tolvex.
    EXPECT_NE(page.find("Run <code>tolvex up</code> to start it.</p>"), std::string::npos);
    EXPECT_TRUE(page.starts_with("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"));
    EXPECT_NE(page.find("font-family:ui-monospace,\"SF Mono\",Menlo,monospace;padding:24px}"), std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find('\n'), std::string::npos);
}

TEST(ProxyConfig, PerProjectServers) {
    const FallbackTarget fallback{"tok", 7001};
    // Each row sets up one route and states two separate results: the server expected for that
    // project, and whether the document gains the tls and pki apps.
    struct Case {
        const char* what;
        std::optional<std::uint16_t> upstream;
        bool tls;
        bool host_route;
        bool with_fallback;
        const char* expected_server; // null: no per-project server
        bool expects_tls_apps;
    };
    const std::string live = R"({"handler": "reverse_proxy", "upstreams": [{"dial": "127.0.0.1:3000"}],
        "load_balancing": {"selection_policy": {"policy": "first"}, "retries": 1}})";
    // Over TLS the per-project server accepts only the hosts localhost and 127.0.0.1. The plain
    // variant below has no matcher and handles any host on that listener.
    const std::string tls_server = R"({"listen": ["127.0.0.1:4400"], "protocols": ["h1", "h2"],
        "automatic_https": {"disable_redirects": true},
        "routes": [{"match": [{"host": ["localhost", "127.0.0.1"]}], "handle": [)" + live + "]}]}";
    const std::string plain_server = R"({"listen": ["127.0.0.1:4400"], "protocols": ["h1", "h2"],
        "automatic_https": {"disable": true}, "routes": [{"handle": [)" + live + "]}]}";
    // The rows hold pointers into tls_server and plain_server, so both strings must outlive the
    // array. The last row expects the tls and pki apps although no server is generated: a route
    // that asks for a TLS listener is enough to bring them in, even while it is down.
    const Case cases[] = {
        {"tls listener, live upstream, not on main server", 3000, true, false, false, tls_server.c_str(), true},
        {"plain listener has no matcher", 3000, false, true, false, plain_server.c_str(), false},
        {"down without fallback gets no server", std::nullopt, true, true, false, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProxyRoute r = route("a", c.upstream);
        r.localhost_port = 4400;
        r.localhost_tls = c.tls;
        r.host_route = c.host_route;
        // HTTPS is off for the main server here, so the tls and pki apps can only come from the
        // route's own localhost_tls flag.
        const json::Value doc = generate_caddy_config({r}, "/s", false, "/data",
                                                      c.with_fallback ? std::optional(fallback) : std::nullopt);
        const json::Value& servers = doc["apps"]["http"]["servers"];
        const std::string name = "tolvex_localhost_6f1c2d3e-4b5a-4c6d-8e7f-0123456789ab";
        if (c.expected_server) {
            EXPECT_EQ(servers[name], parse(c.expected_server)) << servers[name].dump(2);
        } else {
            EXPECT_FALSE(servers.contains(name));
        }
        // The main server lists the route only if it is both visible and live: zero routes in the
        // first row, one in the second, zero in the third.
        EXPECT_EQ(servers["tolvex"]["routes"].size(), c.host_route && c.upstream ? 1u : 0u);
        EXPECT_EQ(doc["apps"].contains("tls"), c.expects_tls_apps);
        EXPECT_EQ(doc["apps"].contains("pki"), c.expects_tls_apps);
    }

    // A down route with a fallback target: the per-project server names the
    // project to the fallback server, the main route does not.
    ProxyRoute down = route("a", std::nullopt);
    down.localhost_port = 4400;
    down.localhost_tls = false;
    const json::Value doc = generate_caddy_config({down}, "/s", true, "/data", fallback);
    const json::Value& own = doc["apps"]["http"]["servers"]["tolvex_localhost_6f1c2d3e-4b5a-4c6d-8e7f-0123456789ab"];
    // The same subroute serves as the normal handler and as the error handler, and both carry the
    // project id.
    EXPECT_EQ(own["routes"][0]["handle"][0], fallback_subroute_inner(fallback, kProject));
    EXPECT_EQ(own["errors"]["routes"][0]["handle"][0], fallback_subroute_inner(fallback, kProject));
    EXPECT_FALSE(doc["apps"]["http"]["servers"]["tolvex"]["routes"][0]["handle"][0]["routes"][0]["handle"][0]
                     ["headers"]["request"]["set"]
                         .contains("X-Tolvex-Project-Id"));
}

TEST(ProxyConfig, HttpsUpstreamGetsTransportAndPlainHasNoKey) {
    // The transport block makes Caddy speak TLS to the upstream and accept its certificate without
    // verification, so a self-signed one works. A plain upstream gets no transport key at all,
    // rather than an empty one.
    EXPECT_EQ(live_handler(3000, true).to_json()["transport"],
              parse(R"({"protocol": "http", "tls": {"insecure_skip_verify": true}})"));
    EXPECT_FALSE(live_handler(3000, false).to_json().contains("transport"));
}

TEST(ProxyConfig, BootstrapDocument) {
    const AdminTransport admin("/d/admin.sock");
    // The bootstrap server has no routes; it just holds the listeners. With HTTPS on it takes both
    // descriptors and names its protocols, otherwise only fd/3. Automatic HTTPS is off in both
    // forms, so no certificates are managed at this stage.
    EXPECT_EQ(generate_bootstrap_caddy_config(admin, true), parse(R"({
      "admin": {"listen": "unix//d/admin.sock|0600", "origins": ["", "localhost"]},
      "apps": {"http": {"servers": {"bootstrap": {"listen": ["fd/4", "fd/3"], "automatic_https": {"disable": true},
                                                  "protocols": ["h1", "h2"]}}}}})"));
    EXPECT_EQ(generate_bootstrap_caddy_config(admin, false), parse(R"({
      "admin": {"listen": "unix//d/admin.sock|0600", "origins": ["", "localhost"]},
      "apps": {"http": {"servers": {"bootstrap": {"listen": ["fd/3"], "automatic_https": {"disable": true}}}}}})"));
}

TEST(ProxyConfig, SelfBindAdaptsOnlyListenersAndAdminAddress) {
    ProxyRoute r = route("a", 3000);
    r.localhost_port = 4400;
    r.localhost_tls = true;
    // The document includes HTTPS, a per-project TLS server and a fallback, so the comparison at
    // the end covers the parts that must stay untouched.
    const json::Value doc = generate_caddy_config({r}, "/d/admin.sock", true, "/data", FallbackTarget{"t", 7001});
    json::Value adapted = adapt_for_listener_mode(doc, CaddyListenerMode::SelfBind);
    // The permission suffix is dropped: "unix//d/admin.sock|0600" becomes "unix//d/admin.sock".
    EXPECT_EQ(adapted["admin"]["listen"], "unix//d/admin.sock");
    // fd/4 becomes port 443 and fd/3 port 80, matching their HTTPS and HTTP roles.
    EXPECT_EQ(adapted["apps"]["http"]["servers"]["tolvex"]["listen"], parse(R"([":443"])"));
    EXPECT_EQ(adapted["apps"]["http"]["servers"]["tolvex_http"]["listen"], parse(R"([":80"])"));
    // Everything else is the same document.
    adapted["admin"]["listen"] = doc["admin"]["listen"];
    adapted["apps"]["http"]["servers"]["tolvex"]["listen"] = doc["apps"]["http"]["servers"]["tolvex"]["listen"];
    adapted["apps"]["http"]["servers"]["tolvex_http"]["listen"] =
        doc["apps"]["http"]["servers"]["tolvex_http"]["listen"];
    EXPECT_EQ(adapted, doc);
    EXPECT_EQ(adapt_for_listener_mode(doc, CaddyListenerMode::Inherited), doc);

    // Both descriptors sit in one list here. Each is replaced in place, so the order 443, 80
    // follows fd/4, fd/3.
    const json::Value boot =
        adapt_for_listener_mode(generate_bootstrap_caddy_config(AdminTransport("/a"), true), CaddyListenerMode::SelfBind);
    EXPECT_EQ(boot["apps"]["http"]["servers"]["bootstrap"]["listen"], parse(R"([":443", ":80"])"));
}

TEST(ProxyConfig, ListenerModeFromCaddyVersion) {
    EXPECT_EQ(listener_mode_for_version("2.6.2\n"), CaddyListenerMode::SelfBind);
    EXPECT_EQ(listener_mode_for_version("v2.9.1 h1:abcdef="), CaddyListenerMode::Inherited);
    EXPECT_EQ(listener_mode_for_version("v2.10.0 h1:x"), CaddyListenerMode::Inherited);
    EXPECT_EQ(listener_mode_for_version("v2.8.4"), CaddyListenerMode::SelfBind);
    EXPECT_EQ(listener_mode_for_version("v3.0.0"), CaddyListenerMode::Inherited);
    EXPECT_EQ(listener_mode_for_version("garbage"), CaddyListenerMode::SelfBind);
}

TEST(ProxyConfig, AdminTransportRemovesOnlyAStaleSocket) {
    test::TmpDir dir;
    const AdminTransport admin(dir / "admin.sock");
    EXPECT_EQ(admin.display_label(), "unix:" + (dir / "admin.sock").string());
    // A missing file is a success carrying false: the flag says whether something was removed, not
    // whether the call worked.
    auto nothing = admin.remove_stale_socket();
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing);

    // A stale socket is made by binding the path and closing the descriptor. Closing does not
    // delete the file, so it stays behind with nobody listening, as after a crashed process.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = admin.socket_path().string();
    // The strict comparison leaves room for a terminating zero, which the zero-initialised
    // structure already holds after the copied path.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::copy(path.begin(), path.end(), addr.sun_path);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    auto removed = admin.remove_stale_socket();
    ASSERT_TRUE(removed);
    EXPECT_TRUE(*removed);
    EXPECT_FALSE(fs::exists(admin.socket_path()));

    // An ordinary file at the same path must survive: only a socket may be deleted, so a wrongly
    // configured path does not cost the user a file.
    std::ofstream(admin.socket_path()) << "not a socket";
    auto kept = admin.remove_stale_socket();
    ASSERT_TRUE(kept);
    EXPECT_FALSE(*kept);
    EXPECT_TRUE(fs::exists(admin.socket_path()));
}

} // namespace
} // namespace tolvex::proxy
