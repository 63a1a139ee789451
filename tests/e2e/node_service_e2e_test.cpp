// `tolvex node install|remove` and `tolvex service` through the built
// program, against a scripted daemon on the data directory's socket (the
// daemon's install and service methods are not served yet); terminal-only
// behaviour on a pseudo-terminal.

#include "core/base/json.hpp"
#include "e2e_fixture.hpp"
#include "pty_runner.hpp"
#include "support/fake_daemon.hpp"

namespace tolvex::e2e {
namespace {

using test::FakeReply;
using test::FakeRequest;

class ScriptedDaemonE2e : public DaemonE2e {
protected:
    void SetUp() override {
        DaemonE2e::SetUp();
        fs::create_directories(data_);
        fs::permissions(data_, fs::perms::owner_all);
        fake_ = std::make_unique<test::FakeDaemon>(data_ / "tolvex.sock");
    }
    void TearDown() override {
        fake_.reset();
        DaemonE2e::TearDown();
    }
    void answer(const std::string& method, json::Value result) {
        fake_->on(method, [result](const FakeRequest& r) { return FakeReply::result(r, result); });
    }
    std::vector<json::Value> params_sent(const std::string& method) const {
        std::vector<json::Value> out;
        for (auto& r : fake_->requests()) {
            if (r.method == method) {
                out.push_back(r.params);
            }
        }
        return out;
    }
    PtyRan on_terminal(std::vector<std::string> args, std::vector<PtyAnswer> answers = {}) {
        auto environment = env();
        environment["TERM"] = "dumb";
        return run_on_pty(on_data(std::move(args)), environment, std::move(answers));
    }

    std::unique_ptr<test::FakeDaemon> fake_;
};

const json::Value kInstalledLts = json::parse(
    R"({"version":{"major":22,"minor":11,"patch":0},"path":"/rt/v22.11.0","lts_codename":"Jod","lts_resolved":true})")
                                      .value();

TEST_F(ScriptedDaemonE2e, NodeInstallDrawsTheDaemonsProgressOnATerminal) {
    fake_->on("install_node", [](const FakeRequest& r) {
        auto reply = FakeReply::result(r, kInstalledLts);
        reply.lines.insert(reply.lines.begin(),
                           {test::notification_line("install_node.progress",
                                                    json::parse(R"({"stage":"download","fraction":0.5})").value()),
                            test::notification_line("install_node.progress",
                                                    json::parse(R"({"stage":"extract"})").value())});
        return reply;
    });
    auto shown = on_terminal({"node", "install", "lts"});
    EXPECT_EQ(shown.status, 0) << shown.screen;
    // Half a bar, then the line cleared before the result.
    EXPECT_NE(shown.screen.find("\r\x1b[2K"), std::string::npos) << shown.screen;
    EXPECT_NE(shown.screen.find("==============>"), std::string::npos) << shown.screen;
    EXPECT_NE(shown.screen.find(kGreenOk + " Installed Node.js \x1b[1mv22.11.0\x1b[0m\r\n"), std::string::npos)
        << shown.screen;
    EXPECT_EQ(params_sent("install_node"), std::vector<json::Value>{json::Value::object({{"version", "lts"}})});

    // Not a terminal, and --json: the document alone.
    auto json_out = tolvex(on_data({"--json", "node", "install", "lts"}));
    EXPECT_EQ(json_out.status, 0) << json_out.err;
    EXPECT_EQ(json_out.err, "");
    EXPECT_EQ(json_out.out, "{\n  \"version\": {\n    \"major\": 22,\n    \"minor\": 11,\n    \"patch\": 0\n  },\n"
                            "  \"path\": \"/rt/v22.11.0\",\n  \"lts_codename\": \"Jod\",\n  \"lts_resolved\": true\n}\n");

    fake_->on("install_node", [](const FakeRequest& r) {
        return FakeReply::error(r, -32000, "download failed: connection refused");
    });
    auto failed = tolvex(on_data({"node", "install", "23"}));
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err, "Error: daemon error [-32000]: download failed: connection refused\n");
}

TEST_F(ScriptedDaemonE2e, NodeRemoveWritesAValidDocumentWhateverWasTyped) {
    auto removed = tolvex(on_data({"node", "remove", "v22\"\\", "--json"}));
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out, "{\n  \"removed\": \"v22\\\"\\\\\"\n}\n");
    EXPECT_EQ(params_sent("remove_node"), std::vector<json::Value>{json::Value::object({{"version", "v22\"\\"}})});
}

} // namespace
} // namespace tolvex::e2e
