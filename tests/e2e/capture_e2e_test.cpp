// A running project's pages come through the capture middleware with the
// capture agent in them, and what the agent posts ends up in the project's
// events, through a real daemon and a real Node.js dev server.

#include "project_fixture.hpp"

#include <boost/asio/connect.hpp>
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

constexpr const char* kCapturePage = "<!doctype html><html><head><title>w</title></head><body>web</body></html>";

// One request on its own connection to 127.0.0.1:port.
http::response<http::string_body> exchange(std::uint16_t port, http::verb method, const std::string& target,
                                           std::vector<std::pair<std::string, std::string>> headers,
                                           std::string body = {}) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::address_v4::loopback(), port});
    http::request<http::string_body> request(method, target, 11);
    request.set(http::field::host, "web.test");
    for (const auto& [name, value] : headers) {
        request.set(name, value);
    }
    request.body() = std::move(body);
    request.prepare_payload();
    http::write(socket, request);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    return response;
}

class CaptureE2e : public ProjectsDaemonE2e {
protected:
    void SetUp() override {
        DaemonE2e::SetUp();
        install_fixture_node();
        projects::ProjectRegistry registry;
        const auto dir = root_ / "web";
        fs::create_directories(dir);
        std::ofstream(dir / "package.json") << R"({"name": "web", "scripts": {"dev": "node server.js"}})";
        std::ofstream(dir / "server.js")
            << "const port = Number(process.env.PORT);\n"
               "require('http').createServer((q, s) => { s.setHeader('content-type', 'text/html');\n"
               "  s.end('"
            << kCapturePage
            << "'); }).listen(port, '127.0.0.1', () =>\n"
               "  console.log(`listening on http://127.0.0.1:${port}`));\n";
        web_ = register_project(registry, dir, "web", "generic-node").id;
        fs::create_directories(data_);
        ASSERT_TRUE(registry.save(data_ / "projects.json"));
    }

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

    const auto page = exchange(port, http::verb::get, "/", {{"sec-fetch-dest", "document"}, {"accept", "text/html"}});
    std::string token;
    ASSERT_TRUE(RE2::PartialMatch(page.body(), R"(<head><script src="/__tolvex/agent\.js\?t=([0-9a-f]{32})&f=0&b=0"></script><title>)",
                                  &token))
        << page.body();
    std::string without_tag = page.body();
    RE2::Replace(&without_tag, R"(<script src="[^"]*"></script>)", "");
    EXPECT_EQ(without_tag, kCapturePage);

    const auto agent = exchange(port, http::verb::get, "/__tolvex/agent.js?t=" + token, {});
    EXPECT_EQ(agent.result_int(), 200u);
    EXPECT_NE(agent.body().find("__tolvexAgent"), std::string::npos);

    const std::string batch = R"({"token":")" + token + R"(","tab":"tab-e2e","events":[{"origin":"browser_console",)"
                              R"("kind":"console_message","payload":{"level":"log","message":"hello from e2e"}}]})";
    EXPECT_EQ(exchange(port, http::verb::post, "/__tolvex/events", {{"content-type", "application/json"}}, batch)
                  .result_int(),
              204u);

    nlohmann::json events;
    ASSERT_TRUE(eventually([&] {
        events = rpc(socket(), call("query_network_events", {{"project_id", web_.to_string()}, {"limit", 10}}));
        return events.contains("result") && events["result"].dump().find("caddy_access") != std::string::npos &&
               events["result"].dump().find("hello from e2e") != std::string::npos;
    }, 30s)) << events.dump();
}

} // namespace
} // namespace tolvex::e2e
