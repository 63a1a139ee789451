#include "core/reports/submit.hpp"

#include "core/reports/reports.hpp"
#include "support/free_port.hpp"
#include "support/https_server.hpp"
#include "support/report_service.hpp"
#include "support/scoped_env.hpp"
#include "support/tmp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tolvex::reports {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <class T>
T run(rt::Awaitable<T> aw) {
    boost::asio::io_context io;
    std::optional<T> out;
    boost::asio::co_spawn(io, [&]() -> rt::Awaitable<void> { out.emplace(co_await std::move(aw)); },
                          [](std::exception_ptr e) {
                              if (e) {
                                  std::rethrow_exception(e);
                              }
                          });
    io.run();
    return std::move(*out);
}

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The problem-report service on loopback HTTPS, trusted through
// SSL_CERT_FILE as the system's bundle would be.
class ReportsSubmit : public ::testing::Test {
protected:
    ReportsSubmit() { ca.write_ca(tmp / "ca.pem"); }

    test::TmpDir tmp;
    fs::path data = tmp / "data";
    test::TestCa ca = test::TestCa::create();
    test::HttpsServer service{ca};
    test::ScopedEnv trust{"SSL_CERT_FILE", (tmp / "ca.pem").string()};
    test::ScopedEnv state_home{"XDG_STATE_HOME", (tmp / "state").string()};
    rt::BlockingPool pool{2};
    std::string url = service.url("/v1/reports");

    ~ReportsSubmit() override { pool.join(); }

    Result<std::pair<PreparedReport, SubmitOutcome>, ReportError> send(
        ReportFields fields, bool diagnostics, std::shared_ptr<const submit::Uploader> uploader = nullptr,
        std::string endpoint = "") {
        ReportOptions options;
        options.include_diagnostics = diagnostics;
        return run(prepare_and_submit(pool, data, std::move(fields), std::move(options),
                                      endpoint.empty() ? url : endpoint, std::move(uploader)));
    }
};

TEST_F(ReportsSubmit, WithoutDiagnosticsOnlyTheMetadataIsPosted) {
    service.serve_bytes("/v1/reports", R"({"reference":"R-1","extra":true})", 201);
    auto sent = send({"it broke", "  "}, false);
    ASSERT_TRUE(sent) << sent.error().display();
    const auto& [prepared, outcome] = *sent;
    ASSERT_TRUE(std::holds_alternative<Sent>(outcome));
    EXPECT_EQ(std::get<Sent>(outcome).reference, "R-1");
    EXPECT_EQ(prepared.manifest, ReportManifest{});
    EXPECT_FALSE(prepared.bundle_path);
    EXPECT_FALSE(fs::exists(data / "reports"));

    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1/reports");
    EXPECT_EQ(test::request_header(requests[0], "X-Tolvex-Client"), "tolvex-console-9b7e");
    const auto fields = test::form_fields(requests[0]);
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0].name, "metadata");
    const auto& s = prepared.system_info;
    EXPECT_EQ(fields[0].data, R"({"type":"bug","message":"it broke","include_diagnostics":false,"system_info":{"os":")" +
                                  s.os + R"(","os_version":")" + s.os_version + R"(","arch":")" + s.arch +
                                  R"(","tolvex_version":")" + s.tolvex_version + R"("}})");
}

TEST_F(ReportsSubmit, WithDiagnosticsTheBundleGoesAlongAndSecretsStayHome) {
    std::ofstream((fs::create_directories(data), data / "daemon.log")) << "api_key=abc123supersecret\n";
    service.serve_bytes("/v1/reports", R"({"reference":"R-2"})", 200);
    const std::string message = "  crashed with token ghp_" + std::string(36, 'a') + "  ";
    auto sent = send({message, " a@b "}, true);
    ASSERT_TRUE(sent) << sent.error().display();
    const auto& [prepared, outcome] = *sent;
    EXPECT_EQ(std::get<Sent>(outcome).reference, "R-2");
    ASSERT_TRUE(prepared.bundle_path);

    const auto fields = test::form_fields(service.requests().at(0));
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields[0].data.find("ghp_"), std::string::npos);
    EXPECT_NE(fields[0].data.find(R"("message":"  crashed with token ***REDACTED***  ","contact_email":"a@b","include_diagnostics":true,)"),
              std::string::npos)
        << fields[0].data;
    EXPECT_EQ(fields[1].name, "bundle");
    EXPECT_EQ(fields[1].file_name, "bundle.tar.gz");
    EXPECT_EQ(fields[1].content_type, "application/gzip");
    EXPECT_EQ(fields[1].data, file_bytes(*prepared.bundle_path));
    for (const auto& e : test::read_tar_gz(fields[1].data)) {
        EXPECT_EQ(e.data.find("abc123supersecret"), std::string::npos) << e.name;
    }
}

TEST_F(ReportsSubmit, AnswersOfTheServiceBecomeOutcomes) {
    struct Case {
        int status;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string expected; // the reference, or the rejection's message
    };
    const std::string utf16 = std::string("\xFF\xFE", 2) + std::string("o\0o\0p\0s\0", 8);
    const std::vector<Case> cases = {
        {201, "", {}, "(unknown)"},
        {202, "not json", {}, "(unknown)"},
        {429, "slow", {}, "Too many requests. Please try again in a moment."},
        {429, R"({"error":{"message":"slow down"}})", {}, "slow down"},
        {400, R"({"message":"bad field"})", {}, "bad field"},
        {500, std::string(300, 'x'), {}, "The server rejected the report (HTTP 500)."},
        {500, "", {}, "The server rejected the report (HTTP 500)."},
        {400, "  bad  ", {}, "bad"},
        {400, utf16, {}, "oops"},
        {400, "caf\xE9", {{"Content-Type", "text/plain; charset=ISO-8859-1"}}, "café"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        SCOPED_TRACE(c.body);
        service.serve_bytes("/v1/reports", c.body, c.status, c.headers);
        auto sent = send({"m", std::nullopt}, false);
        ASSERT_TRUE(sent) << sent.error().display();
        const auto& outcome = sent->second;
        if (c.status < 300) {
            EXPECT_EQ(std::get<Sent>(outcome).reference, c.expected);
        } else {
            ASSERT_TRUE(std::holds_alternative<Rejected>(outcome));
            EXPECT_EQ(std::get<Rejected>(outcome).status, c.status);
            EXPECT_EQ(std::get<Rejected>(outcome).message, c.expected);
        }
    }
}

TEST_F(ReportsSubmit, UnreachableServiceIsAFailureAndTheBundleStays) {
    std::ofstream((fs::create_directories(data), data / "daemon.log")) << "log\n";
    const std::uint16_t closed = test::free_port();
    const std::string refused = "https://127.0.0.1:" + std::to_string(closed) + "/v1/reports";
    service.stall("/stall", "", 10);
    service.close_early("/close", "{", 100);
    auto quick = submit::system_trust_uploader(1s);
    ASSERT_TRUE(quick);
    std::shared_ptr<const submit::Uploader> one_second = std::move(*quick);

    for (const auto& endpoint : {refused, service.url("/stall"), service.url("/close")}) {
        SCOPED_TRACE(endpoint);
        auto sent = send({"m", std::nullopt}, true, one_second, endpoint);
        ASSERT_TRUE(sent) << sent.error().display();
        const auto* failed = std::get_if<NetworkFailure>(&sent->second);
        ASSERT_NE(failed, nullptr);
        EXPECT_TRUE(failed->message.starts_with("request to " + endpoint + " failed: ")) << failed->message;
        EXPECT_EQ(failed->bundle_path, sent->first.bundle_path);
        ASSERT_TRUE(failed->bundle_path);
        EXPECT_TRUE(fs::is_regular_file(*failed->bundle_path));
    }
    // A service the client's trust does not cover is no better.
    test::TestCa stranger = test::TestCa::create();
    test::HttpsServer untrusted(stranger);
    untrusted.serve_bytes("/v1/reports", R"({"reference":"R-9"})", 201);
    auto sent = send({"m", std::nullopt}, false, nullptr, untrusted.url("/v1/reports"));
    ASSERT_TRUE(sent);
    EXPECT_TRUE(std::holds_alternative<NetworkFailure>(sent->second));
    EXPECT_TRUE(untrusted.requests().empty());
}

TEST_F(ReportsSubmit, ErrorsBeforeAnythingIsSent) {
    service.serve_bytes("/v1/reports", "{}", 201);
    auto empty = send({" \n\t", std::nullopt}, false);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().display(), "report message is empty");

    {
        test::ScopedEnv no_trust{"SSL_CERT_FILE", (tmp / "missing.pem").string()};
        auto no_client = send({"m", std::nullopt}, false);
        ASSERT_FALSE(no_client);
        EXPECT_TRUE(no_client.error().display().starts_with("http client construction failed: cannot read certificate bundle"))
            << no_client.error().display();
    }

    // A file where the reports directory belongs: the bundle cannot be made.
    fs::create_directories(data);
    std::ofstream(data / "reports") << "in the way";
    auto blocked = send({"m", std::nullopt}, true);
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().display().starts_with("io error building the report bundle: ")) << blocked.error().display();
    EXPECT_TRUE(service.requests().empty());
}

TEST(ReportsEndpoint, TheEnvironmentOverridesTheDefault) {
    {
        test::ScopedEnv unset{"TOLVEX_REPORTS_ENDPOINT", std::nullopt};
        EXPECT_EQ(endpoint(), "https://reports.tolvex.dev/v1/reports");
    }
    test::ScopedEnv set{"TOLVEX_REPORTS_ENDPOINT", "http://127.0.0.1:1/v1/reports"};
    EXPECT_EQ(endpoint(), "http://127.0.0.1:1/v1/reports");
}

} // namespace
} // namespace tolvex::reports
