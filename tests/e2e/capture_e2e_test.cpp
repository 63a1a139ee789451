// A running project's pages come through the capture middleware with the
// capture agent in them, and what the agent posts ends up in the project's
// events, through a real daemon and a real Node.js dev server.

#include "project_fixture.hpp"

#include "core/services/registry.hpp"
#include "support/free_port.hpp"

#include <boost/asio/connect.hpp>
#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <re2/re2.h>

namespace tolvex::e2e {
namespace {

namespace http = boost::beast::http;

// The project's server sends this text and the test compares against it after taking the agent's
// tag out. It is pasted into a single-quoted JavaScript string, so it must hold no single quote,
// backslash or line break. The tag is expected between <head> and <title>, so those two must stay
// adjacent.
constexpr const char* kCapturePage = "<!doctype html><html><head><title>w</title></head><body>web</body></html>";

// One request on its own connection to 127.0.0.1:port.
http::response<http::string_body> exchange(std::uint16_t port, http::verb method, const std::string& target,
                                           std::vector<std::pair<std::string, std::string>> headers,
                                           std::string body = {}) {
    // Everything here blocks, and a failed connect, write or read throws, which fails the test.
    // The connection closes when the socket goes out of scope.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::address_v4::loopback(), port});
    http::request<http::string_body> request(method, target, 11);
    // Set before the caller's headers, so a caller that passes its own Host replaces this one.
    request.set(http::field::host, "web.test");
    for (const auto& [name, value] : headers) {
        request.set(name, value);
    }
    request.body() = std::move(body);
    // Derives Content-Length from the body, so it has to come after the body is set.
    request.prepare_payload();
    http::write(socket, request);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    return response;
}

// Registers one plain Node.js project, "web", without starting anything. The tests start the
// daemon themselves, which leaves them room to put more files in the data directory first.
class CaptureE2e : public ProjectsDaemonE2e {
protected:
    void SetUp() override {
        DaemonE2e::SetUp();
        install_fixture_node();
        projects::ProjectRegistry registry;
        const auto dir = root_ / "web";
        fs::create_directories(dir);
        std::ofstream(dir / "package.json") << R"({"name": "web", "scripts": {"dev": "node server.js"}})";
        // The server takes its port from PORT and answers any path with the same HTML page, so a
        // different answer from the project's port was not made by this server.
        std::ofstream(dir / "server.js")
            << "const port = Number(process.env.PORT);\n"
               "require('http').createServer((q, s) => { s.setHeader('content-type', 'text/html');\n"
               "  s.end('"
            << kCapturePage
            << "'); }).listen(port, '127.0.0.1', () =>\n"
               "  console.log(`listening on http://127.0.0.1:${port}`));\n";
        web_ = register_project(registry, dir, "web", "generic-node").id;
        fs::create_directories(data_);
        // The registry has to be on disk before a test runs the daemon, which is then asked for
        // the project by the id kept in web_.
        ASSERT_TRUE(registry.save(data_ / "projects.json"));
    }

    // Gives the port that running_projects reports for the project. The result is 0 when the
    // project has no row, its port is not a number or the answer has no result, so callers can
    // poll it for both start and stop.
    std::uint16_t served_port() {
        for (const auto& row : rpc(socket(), call("running_projects", nullptr)).value("result", nlohmann::json::array())) {
            if (row.value("project_id", "") == web_.to_string() && row["port"].is_number()) {
                return row["port"].get<std::uint16_t>();
            }
        }
        return 0;
    }

    Uuid web_;
};

TEST_F(CaptureE2e, PagesCarryTheAgentAndItsEventsAreStored) {
    auto daemon = run_offline_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    const auto started = ask_streamed(call_on("start_project", web_)).response;
    ASSERT_TRUE(started.contains("result")) << started.dump();
    ASSERT_TRUE(eventually([&] { return unit_ready(web_); }, 120s)) << unit_lifecycle(web_).dump();
    const std::uint16_t port = served_port();
    ASSERT_NE(port, 0);

    // These are the headers a browser sends when it opens a page, as opposed to loading a script
    // or an image.
    const auto page = exchange(port, http::verb::get, "/", {{"sec-fetch-dest", "document"}, {"accept", "text/html"}});
    std::string token;
    // The match also captures the 32-digit token, which the two requests below need.
    ASSERT_TRUE(RE2::PartialMatch(page.body(), R"(<head><script src="/__tolvex/agent\.js\?t=([0-9a-f]{32})&f=0&b=0"></script><title>)",
                                  &token))
        << page.body();
    // Only the first match is removed, so a second injected tag, or any other change to the page,
    // would fail the comparison.
    std::string without_tag = page.body();
    RE2::Replace(&without_tag, R"(<script src="[^"]*"></script>)", "");
    EXPECT_EQ(without_tag, kCapturePage);

    // The status alone would prove little, since the project's own server also answers 200 on this
    // path. The agent's name in the body tells the two apart.
    const auto agent = exchange(port, http::verb::get, "/__tolvex/agent.js?t=" + token, {});
    EXPECT_EQ(agent.result_int(), 200u);
    EXPECT_NE(agent.body().find("__tolvexAgent"), std::string::npos);

    const std::string batch = R"({"token":")" + token + R"(","tab":"tab-e2e","events":[{"origin":"browser_console",)"
                              R"("kind":"console_message","payload":{"level":"log","message":"hello from e2e"}}]})";
    EXPECT_EQ(exchange(port, http::verb::post, "/__tolvex/events", {{"content-type", "application/json"}}, batch)
                  .result_int(),
              204u);

    // Declared outside the lambda so that the last answer is printed on a timeout. Storage lags
    // behind the 204, hence the polling, and both kinds must be in one answer: the access log's
    // record of the requests and the console message posted above.
    nlohmann::json events;
    ASSERT_TRUE(eventually([&] {
        events = rpc(socket(), call("query_network_events", {{"project_id", web_.to_string()}, {"limit", 10}}));
        return events.contains("result") && events["result"].dump().find("caddy_access") != std::string::npos &&
               events["result"].dump().find("hello from e2e") != std::string::npos;
    }, 30s)) << events.dump();
}

// The daemon keeps its own name across the start it makes of itself, and a
// port its capture listener holds is named as Tolvex's: a service start on
// it says so, and a service cannot be moved onto it.
TEST_F(CaptureE2e, APortTheDaemonHoldsIsNamedAsTolvexsAndRefusedToAService) {
    // Two Valkeys (redis-server under that name), both on free ports.
    const fs::path services = data_ / "services";
    // The installation is laid out by hand: a program and a data directory for each version, and a
    // registry naming them, saved before the daemon starts.
    services::ServiceRegistry installed;
    for (const std::string version : {"7.0.15", "7.2.4"}) {
        const fs::path dir = services / "valkey" / version;
        fs::create_directories(dir / "bin");
        fs::create_directories(services / "valkey" / "data" / version);
        fs::create_symlink("/usr/bin/redis-server", dir / "bin" / "valkey-server");
        installed.services.push_back(services::InstalledService::create(
            services::service_uuid("valkey", version), "valkey", "Valkey", version, dir,
            services / "valkey" / "data" / version, services::ServiceConfig{{{"main", test::free_port()}}, false}));
    }
    ASSERT_TRUE(installed.save(services / "registry.json"));

    auto daemon = run_offline_daemon();
    ASSERT_TRUE(eventually([&] { return answering(); }, 60s)) << daemon->err();
    // What ps, top, ss and pgrep read.
    EXPECT_EQ(slurp("/proc/" + std::to_string(daemon->pid()) + "/comm"), "tolvex\n");

    const auto started = ask_streamed(call_on("start_project", web_)).response;
    ASSERT_TRUE(started.contains("result")) << started.dump();
    ASSERT_TRUE(eventually([&] { return unit_ready(web_); }, 120s)) << unit_lifecycle(web_).dump();
    const std::uint16_t held = served_port();
    ASSERT_NE(held, 0);
    // Both refusals below are searched for this text, so the two commands must word the conflict
    // alike and name the project as well as the port.
    const std::string ours = fmt::format("main port {} is in use by Tolvex itself (the capture listener of web)", held);

    const auto moved = tolvex(on_data({"service", "set", "valkey@7.2.4", "port", std::to_string(held)}));
    EXPECT_NE(moved.status, 0) << moved.out;
    EXPECT_NE(moved.err.find(ours), std::string::npos) << moved.err;
    // The refused change must leave nothing behind: the port may not show up in the service's
    // stored settings.
    const auto info = tolvex(on_data({"--json", "service", "info", "valkey@7.2.4"}));
    EXPECT_EQ(info.out.find(std::to_string(held)), std::string::npos) << info.out;

    // A service whose port the listener takes later fails its start with
    // the same words. The listener comes back on the same port: nothing
    // else in this network wants it.
    ASSERT_EQ(tolvex(on_data({"stop", "web"})).status, 0);
    // The listener has to be gone first, because setting a port it still holds is refused, as
    // shown above. Once it is free, the same command succeeds.
    ASSERT_TRUE(eventually([&] { return served_port() == 0; }, 30s));
    const auto set = tolvex(on_data({"service", "set", "valkey@7.0.15", "port", std::to_string(held)}));
    ASSERT_EQ(set.status, 0) << set.err;
    ASSERT_EQ(tolvex(on_data({"start", "web"})).status, 0);
    // The start command can return before the listener is up, so its port is awaited.
    ASSERT_TRUE(eventually([&] { return served_port() != 0; }, 120s));
    // Without the same port there would be no conflict, and the refusal checked next would not be
    // the one meant.
    ASSERT_EQ(served_port(), held);
    const auto refused = tolvex(on_data({"service", "start", "valkey@7.0.15"}));
    EXPECT_NE(refused.status, 0) << refused.out;
    // The message may come on either stream, so both are searched. Here the sentence must also end
    // after the project's name.
    EXPECT_NE((refused.out + refused.err).find(ours + "."), std::string::npos) << refused.out << refused.err;
}

} // namespace
} // namespace tolvex::e2e
