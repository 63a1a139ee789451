// `tolvex node install|remove`, `tolvex service` and `tolvex infra
// start|retry` through the built program, against a scripted daemon on the
// data directory's socket (the built daemon's installs would reach the real
// distribution site and release host, and the infrastructure's failures are
// scripted); terminal-only behaviour on a pseudo-terminal.

#include "cli/roster_fixture.hpp"
#include "core/base/json.hpp"
#include "core/daemon/orchestration.hpp"
#include "core/units/failure_record.hpp"
#include "scripted_daemon.hpp"

namespace tolvex::e2e {
namespace {

using test::FakeReply;
using test::FakeRequest;

// The install reply that the terminal run and the --json run share. The document expected from
// --json repeats these fields in this order, so a change here has to be made there as well.
const json::Value kInstalledLts = json::parse(
    R"({"version":{"major":22,"minor":11,"patch":0},"path":"/rt/v22.11.0","lts_codename":"Jod","lts_resolved":true})")
                                      .value();

TEST_F(ScriptedDaemonE2e, NodeInstallDrawsTheDaemonsProgressOnATerminal) {
    // Two progress notifications go in ahead of the reply's own line, so the command reads them
    // while it still waits for the result. The first has a fraction to draw a bar from, the second
    // names just a stage.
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
    // A substring match, so it also holds for a bar with more signs before its head.
    EXPECT_NE(shown.screen.find("==============>"), std::string::npos) << shown.screen;
    // The pseudo-terminal turns a newline into \r\n, which is why this ending differs from the
    // plain \n in the piped runs below.
    EXPECT_NE(shown.screen.find("\x1b[32mok\x1b[39m Installed Node.js \x1b[1mv22.11.0\x1b[0m\r\n"), std::string::npos)
        << shown.screen;
    // Requests add up over a test and the whole list is compared, so this also proves that a
    // single request was sent. It has to stand before the --json run, which sends another.
    EXPECT_EQ(params_of("install_node"), std::vector<json::Value>{json::Value::object({{"version", "lts"}})});

    // Not a terminal, and --json: the document alone.
    auto json_out = tolvex(on_data({"--json", "node", "install", "lts"}));
    EXPECT_EQ(json_out.status, 0) << json_out.err;
    // The daemon still sends both progress lines in this run, so an empty standard error shows
    // that they were left undrawn.
    EXPECT_EQ(json_out.err, "");
    EXPECT_EQ(json_out.out, "{\n  \"version\": {\n    \"major\": 22,\n    \"minor\": 11,\n    \"patch\": 0\n  },\n"
                            "  \"path\": \"/rt/v22.11.0\",\n  \"lts_codename\": \"Jod\",\n  \"lts_resolved\": true\n}\n");

    // A second handler for the same method takes the place of the first, so installs fail from
    // here on.
    fake_->on("install_node", [](const FakeRequest& r) {
        return FakeReply::error(r, -32000, "download failed: connection refused");
    });
    auto failed = tolvex(on_data({"node", "install", "23"}));
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    // The failure in plain words with what to check, not a protocol code.
    EXPECT_EQ(failed.err, "Error: download failed: connection refused\n"
                          "  Check your network connection, then run `tolvex node install 23` again.\n");
}

// No reply for remove_node is scripted in this test; the one the fixture gives by itself is enough
// for the command to succeed.
TEST_F(ScriptedDaemonE2e, NodeRemoveWritesAValidDocumentWhateverWasTyped) {
    auto removed = tolvex(on_data({"node", "remove", "v22\"\\", "--json"}));
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out, "{\n  \"removed\": \"v22\\\"\\\\\"\n}\n");
    EXPECT_EQ(params_of("remove_node"), std::vector<json::Value>{json::Value::object({{"version", "v22\"\\"}})});
}

// One record serves as the reply to list, install and info. Its display version, 16.6, differs
// from its full version, 16.6.0, so the expected texts show which of the two a command prints.
const json::Value kPostgres = json::parse(
    R"({"id":"00000000-0000-0000-0000-00000000000a","name":"postgres","display_name":"PostgreSQL","version":"16.6.0",)"
    R"("version_display":"16.6","service_ref":"postgres@16.6.0","is_default":true,"ports":{"main":5432},)"
    R"("state":"Running","auto_start":false,"connection_string":"postgres://127.0.0.1:5432","env_vars":[],)"
    R"("web_ui_url":null,"data_dir":"/d/pg","install_dir":"/i/pg"})")
                                   .value();

// Replies stay in force until the same method is answered again, and requests add up to the end of
// the test, so the counts and lists below depend on the order of the commands.
TEST_F(ScriptedDaemonE2e, ServiceListInstallAndSetSendWhatTheUserAsked) {
    auto minio = kPostgres;
    minio["display_name"] = "MinIO";
    // With the display version empty, the table falls back to the full version, 2024.1.1.
    minio["version_display"] = "";
    minio["version"] = "2024.1.1";
    minio["is_default"] = false;
    // The ports are given with console first, yet the table prints api=9000,console=9001. Two
    // ports are shown with their names, where the single port of the other record is the bare
    // number 5432.
    minio["ports"] = json::parse(R"({"console":9001,"api":9000})").value();
    minio["state"] = "Stopped";
    minio["auto_start"] = true;
    answer("list_services", json::Value::array({kPostgres, minio}));
    auto table = tolvex(on_data({"service", "list"}));
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_EQ(table.out, " SERVICE     VERSION   DEFAULT  PORTS                  STATUS   AUTO-START\n"
                         " PostgreSQL  16.6      *        5432                   Running  no\n"
                         " MinIO       2024.1.1           api=9000,console=9001  Stopped  yes\n");
    auto listed = tolvex(on_data({"--json", "service", "list"}));
    // rfind with position 0 can match nowhere but at the start, so this is a prefix check. Sorted
    // keys would put auto_start first and fail it.
    ASSERT_EQ(listed.status, 0) << listed.err;
    // The record's own field order.
    EXPECT_EQ(listed.out.rfind("[\n  {\n    \"id\": \"00000000-0000-0000-0000-00000000000a\",\n    \"name\": "
                               "\"postgres\",\n    \"display_name\": ",
                               0),
              0U)
        << listed.out;
    answer("list_services", json::Value::array());
    EXPECT_EQ(tolvex(on_data({"service", "list"})).out,
              "No services installed. Run `tolvex service catalog` to see available services.\n");

    answer("install_service", kPostgres);
    // The version is given twice, but both say 16, so the command accepts it and sends the name
    // and the version apart.
    auto installed = tolvex(on_data({"service", "install", "postgres@16", "--version", "16"}));
    ASSERT_EQ(installed.status, 0) << installed.err;
    // The 16.6 comes from the daemon's record, not from the 16 that was asked for.
    EXPECT_EQ(installed.out, kGreenOk + " Installed PostgreSQL 16.6\n"
                                        "  Connection: postgres://127.0.0.1:5432\n");
    auto conflict = tolvex(on_data({"service", "install", "postgres@16", "--version", "17"}));
    EXPECT_EQ(conflict.status, 1);
    EXPECT_EQ(conflict.err, "Error: conflicting version: spec carries '@16' but --version is '17'\n");
    EXPECT_EQ(tolvex(on_data({"service", "install", "postgres"})).status, 0);
    // Three commands ran but two requests arrived: the conflict was refused before anything was
    // sent, and a missing version goes out as null. The parentheses round the list keep its commas
    // from splitting the macro's arguments.
    EXPECT_EQ(params_of("install_service"),
              (std::vector<json::Value>{json::parse(R"({"name":"postgres","version":"16"})").value(),
                                        json::parse(R"({"name":"postgres","version":null})").value()}));
    // A fetch that failed, in the daemon's words, with what to do about it
    // by its cause.
    const std::vector<std::pair<std::string, std::string>> fetches = {
        {"catalog fetch failed: request to https://downloads.example/services/catalog.json failed: Could not "
         "resolve host: downloads.example",
         "Check your network connection, then run `tolvex service install postgres@16` again."},
        {"download failed: HTTP status 404 for https://downloads.example/pg.tar.gz",
         "The host has no such file: check the service asked for (postgres@16)."},
        {"catalog fetch failed: HTTP status 503 for https://downloads.example/services/catalog.json",
         "The host failed to answer: try `tolvex service install postgres@16` again later."},
    };
    // All three failures carry the same code, -32000, and follow the same command, so the message
    // text is what the advice is chosen by.
    for (const auto& [message, advice] : fetches) {
        // The handler outlives this turn of the loop inside the fake, so it holds its own copy of
        // the message.
        fake_->on("install_service", [message](const FakeRequest& r) { return FakeReply::error(r, -32000, message); });
        auto failed = tolvex(on_data({"service", "install", "postgres@16"}));
        EXPECT_EQ(failed.status, 1);
        EXPECT_EQ(failed.err, "Error: " + message + "\n  " + advice + "\n");
    }

    // Setting one value reads the service's record first and then sends the whole configuration
    // back with that value changed.
    answer("service_info", kPostgres);
    auto set = tolvex(on_data({"service", "set", "postgres@16.6.0", "port", "5433"}));
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, kGreenOk + " Set postgres@16.6.0 port = 5433\n");
    auto auto_start = tolvex(on_data({"--json", "service", "set", "postgres", "auto-start", "on"}));
    ASSERT_EQ(auto_start.status, 0) << auto_start.err;
    EXPECT_EQ(auto_start.out, "{\n  \"key\": \"auto-start\",\n  \"updated\": \"postgres\",\n  \"value\": \"on\"\n}\n");
    // The port change keeps auto_start at false, and the auto-start change keeps the port. The
    // second request says 5432 rather than 5433 because the scripted record never changes. The
    // name goes out as typed, version included.
    EXPECT_EQ(params_of("update_service_config"),
              (std::vector<json::Value>{
                  json::parse(R"({"name":"postgres@16.6.0","config":{"auto_start":false,"ports":{"main":5433}}})").value(),
                  json::parse(R"({"name":"postgres","config":{"auto_start":true,"ports":{"main":5432}}})").value()}));
    auto unknown = tolvex(on_data({"service", "set", "postgres", "colour", "red"}));
    EXPECT_EQ(unknown.status, 1);
    // The third read belongs to the unknown key: the record is fetched before the key is refused,
    // and no update follows, so the updates stay at two.
    EXPECT_EQ(params_of("service_info").size(), 3U);
    EXPECT_EQ(params_of("update_service_config").size(), 2U);

    auto cleared = tolvex(on_data({"--json", "service", "set", "postgres@16", "default-version", "-"}));
    ASSERT_EQ(cleared.status, 0) << cleared.err;
    EXPECT_EQ(cleared.out, "{\n  \"key\": \"default-version\",\n  \"updated\": \"postgres\",\n  \"value\": \"-\"\n}\n");
    // A dash clears the default. The default belongs to the service as a whole, so postgres@16 is
    // sent as postgres, while restart below passes the version on.
    EXPECT_EQ(params_of("unset_default_version"), std::vector<json::Value>{json::Value::object({{"name", "postgres"}})});

    auto started = tolvex(on_data({"service", "restart", "postgres@16"}));
    EXPECT_EQ(started.out, kGreenOk + " Restarted postgres@16\n");
    EXPECT_EQ(tolvex(on_data({"--json", "service", "stop", "postgres"})).out, "{\n  \"stopped\": \"postgres\"\n}\n");
    EXPECT_EQ(params_of("restart_service"), std::vector<json::Value>{json::Value::object({{"name", "postgres@16"}})});
}

// Each pair given to on_terminal is a prompt to wait for and the text typed in answer to it.
TEST_F(ScriptedDaemonE2e, ServiceUninstallAsksOnlyOnATerminal) {
    // The typed word, with blanks around it, goes ahead.
    auto typed = on_terminal({"service", "uninstall", "postgres", "--delete-data"},
                             {{"to confirm: ", " delete \n"}});
    EXPECT_EQ(typed.status, 0) << typed.screen;
    EXPECT_NE(typed.screen.find("\x1b[1m\x1b[33mWarning:\x1b[39m\x1b[0m This deletes \x1b[1mpostgres\x1b[0m's data "
                                "directory. The data is not recoverable."),
              std::string::npos)
        << typed.screen;
    EXPECT_NE(typed.screen.find("\x1b[32mok\x1b[39m Uninstalled \x1b[1mpostgres\x1b[0m"), std::string::npos) << typed.screen;
    // The word is matched by case, though blanks around it are ignored. A wrong word aborts with
    // status 1, whereas declining the plain question below is a normal end with status 0.
    auto shouted = on_terminal({"service", "uninstall", "postgres", "--delete-data"}, {{"to confirm: ", "DELETE\n"}});
    EXPECT_EQ(shouted.status, 1);
    EXPECT_NE(shouted.screen.find("Error: Aborted."), std::string::npos) << shouted.screen;
    // An empty line takes the default of the [y/N] question, which is no.
    auto declined = on_terminal({"service", "uninstall", "postgres"}, {{"[y/N] ", "\n"}});
    EXPECT_EQ(declined.status, 0) << declined.screen;
    EXPECT_NE(declined.screen.find("Uninstall postgres? Its data directory is kept. [y/N] "), std::string::npos);
    EXPECT_NE(declined.screen.find("\x1b[2m•\x1b[0m Kept \x1b[1mpostgres\x1b[0m."), std::string::npos)
        << declined.screen;
    // Three runs but one request: neither the aborted nor the declined run reached the daemon.
    // This has to come before the runs below, which send more.
    EXPECT_EQ(params_of("uninstall_service"),
              std::vector<json::Value>{json::parse(R"({"name":"postgres","delete_data":true})").value()});

    // No terminal, --yes or --json: nothing is asked.
    EXPECT_EQ(tolvex(on_data({"service", "uninstall", "postgres@16", "--delete-data"})).status, 0);
    // No answer is scripted for this terminal, and --json goes ahead without one even though data
    // is to be deleted.
    auto json_out = on_terminal({"--json", "service", "uninstall", "postgres", "--delete-data"});
    EXPECT_EQ(json_out.status, 0) << json_out.screen;
    EXPECT_NE(json_out.screen.find("{\r\n  \"uninstalled\": \"postgres\"\r\n}\r\n"), std::string::npos)
        << json_out.screen;
    EXPECT_EQ(on_terminal({"service", "uninstall", "postgres", "--yes"}).status, 0);
    // One request from the confirmed run and one from each of the three unasked runs make four.
    EXPECT_EQ(params_of("uninstall_service").size(), 4U);
}

// Starts each test with a ready system helper and an empty infrastructure state, so a test scripts
// just the part that departs from this.
class InfraDriveE2e : public ScriptedDaemonE2e {
protected:
    void SetUp() override {
        ScriptedDaemonE2e::SetUp();
        helper_ready(true);
        answer("infrastructure_state", json::parse(R"({"dns":null,"proxy":null})").value());
    }
    // Can be called again in the middle of a test: the new list replaces the old one and the next
    // command sees the helper in its new state. The list holds the helper alone, without the DNS
    // and proxy units.
    void helper_ready(bool ready) {
        auto helper = cli::testing::bare(9, units::UnitKind::HelperBootstrap, "System helper");
        // Replaces the id that came with the bare unit by the one the daemon code defines for the
        // helper.
        helper.unit.id = daemon::kHelperBootstrapUnitId;
        if (ready) {
            helper.unit.lifecycle = units::Lifecycle::active(units::Phase::Ready, UtcTime{}, 0);
        }
        answer("list_units", json::write<json::Value>(std::vector<daemon::ListedUnit>{helper}));
    }
    // Gives one id for each request so far, in the order sent. Earlier commands in the same test
    // count too, so a test that wants one command's share compares sizes before and after.
    std::vector<std::string> units_sent(const std::string& method) const {
        std::vector<std::string> out;
        for (const auto& params : params_of(method)) {
            out.push_back(params["unit_id"].get<std::string>());
        }
        return out;
    }
};

TEST_F(InfraDriveE2e, StartReportsEachUnitAndStopsAtTheFirstFailure) {
    auto healthy = tolvex(on_data({"infra", "start"}));
    EXPECT_EQ(healthy.status, 0) << healthy.err;
    EXPECT_EQ(healthy.out, "ready System helper\nstarted DNS resolver\n"
                           "started Reverse proxy\n" + kGreenOk + " Infrastructure started\n");

    auto report = tolvex(on_data({"--json", "infra", "start"}));
    ASSERT_EQ(report.status, 0) << report.err;
    // Parsed as ordered_json to keep the keys as printed. Plain nlohmann::json would sort them,
    // and the checks on the first key and on the dumped text would prove nothing about the order.
    const auto document = nlohmann::ordered_json::parse(report.out);
    EXPECT_EQ(document.begin().key(), "infrastructure");
    ASSERT_EQ(document["infrastructure"].size(), 3U) << report.out;
    EXPECT_EQ(document["infrastructure"][0]["label"], "System helper");
    // The daemon's reply to a start carries no word for the outcome, so it is null; a retry can
    // fill it, as the last test shows.
    EXPECT_EQ(document["infrastructure"][1].dump(),
              R"({"label":"DNS resolver","ok":true,"outcome":null,"unit_id":"00000000-0000-0000-0000-000000000001"})");
    EXPECT_EQ(document["state"].dump(), R"({"dns":null,"proxy":null})");

    units::UnitFailure failure(units::FailureKind::other("spawn failed"));
    failure.user_message = "The DNS resolver could not start";
    failure.remediations = {units::Remediation::Instruction{"Install dnsmasq", "", "  apt-get install dnsmasq", {}}};
    // The record travels as the error's data. The text report is built from its message and
    // remediations and leaves the log path out.
    const auto envelope = json::write<json::Value>(units::WireFailureEnvelope{failure, "/d/daemon.log"});
    // Just the DNS unit fails. The proxy would still start if asked, so its absence below is the
    // command's own decision to stop.
    fake_->on("start_unit", [envelope](const FakeRequest& r) {
        return r.params["unit_id"] == daemon::kDnsUnitId.to_string()
                   ? FakeReply::error(r, -32099, "registry error: spawn failed", envelope)
                   : FakeReply::result(r, nullptr);
    });
    const auto before = units_sent("start_unit").size();
    auto failed = tolvex(on_data({"infra", "start"}));
    EXPECT_EQ(failed.status, 1);
    // The whole report of a failed step goes to standard output; the status is what marks the
    // failure.
    EXPECT_EQ(failed.err, "");
    // The remedy's command has two leading blanks in the record, yet it is printed in line with
    // the word Install above it.
    EXPECT_EQ(failed.out, "ready System helper\n"
                          "failed DNS resolver -- The DNS resolver could not "
                          "start\n"
                          "  what to try:\n"
                          "    1. Install dnsmasq\n"
                          "       apt-get install dnsmasq\n"
                          "  ↳ recover with tolvex infra retry\n");
    // One more request is the DNS unit's own: the ready helper is reported without a start, and
    // the proxy is never reached.
    EXPECT_EQ(units_sent("start_unit").size(), before + 1);

    auto failed_json = tolvex(on_data({"--json", "infra", "start"}));
    EXPECT_EQ(failed_json.status, 1);
    const auto steps = nlohmann::ordered_json::parse(failed_json.out)["infrastructure"];
    // The list ends with the step that failed, so it holds the helper and the DNS resolver and has
    // no entry for the proxy.
    ASSERT_EQ(steps.size(), 2U) << failed_json.out;
    EXPECT_EQ(steps[1]["code"], -32099);
    EXPECT_EQ(steps[1]["message"], "registry error: spawn failed");
    EXPECT_EQ(steps[1]["failure"]["user_message"], "The DNS resolver could not start");
    EXPECT_EQ(steps[1].begin().key(), "code");

    // No failure record: the message stands in, and a retry gives no hint.
    fake_->on("drive_unit_to_running",
              [](const FakeRequest& r) { return FakeReply::error(r, -32000, "dnsmasq is not installed"); });
    // Retry drives the units through another method than start, so the failing start_unit handler
    // above plays no part here.
    auto retried = tolvex(on_data({"--json", "infra", "retry"}));
    EXPECT_EQ(retried.status, 1);
    EXPECT_EQ(nlohmann::ordered_json::parse(retried.out)["infrastructure"][1]["failure"], nullptr);
}

// The helper is checked before the other units, so when it is not ready both start and retry end
// with that one failed step.
TEST_F(InfraDriveE2e, AnUnreadyHelperLeavesTheUnitsAlone) {
    helper_ready(false);
    auto text = tolvex(on_data({"infra", "start"}));
    EXPECT_EQ(text.status, 1);
    // Another prefix check; the reason after the dashes is left open.
    EXPECT_EQ(text.out.rfind("failed System helper -- ", 0), 0U) << text.out;
    EXPECT_EQ(text.out.find("recover with"), std::string::npos);
    auto report = tolvex(on_data({"--json", "infra", "retry"}));
    EXPECT_EQ(report.status, 1);
    const auto steps = nlohmann::ordered_json::parse(report.out)["infrastructure"];
    ASSERT_EQ(steps.size(), 1U) << report.out;
    EXPECT_EQ(steps[0]["ok"], false);
    EXPECT_TRUE(units_sent("start_unit").empty());
    EXPECT_TRUE(units_sent("drive_unit_to_running").empty());

    // Retry outcomes are written as their words.
    helper_ready(true);
    answer("drive_unit_to_running", "Retried");
    auto recovered = tolvex(on_data({"--json", "infra", "retry"}));
    ASSERT_EQ(recovered.status, 0) << recovered.err;
    // Steps run helper, DNS resolver, proxy, so index 2 is the proxy, and reaching it shows that
    // the retry went through the whole list.
    EXPECT_EQ(nlohmann::ordered_json::parse(recovered.out)["infrastructure"][2]["outcome"], "Retried");
}

} // namespace
} // namespace tolvex::e2e
