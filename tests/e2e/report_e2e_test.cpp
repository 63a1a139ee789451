// Problem reports through the built program: the daemon's report method and
// `tolvex report`, against a loopback HTTPS stand-in of the problem-report
// service trusted through SSL_CERT_FILE. The default address is never used:
// every run names the stand-in in TOLVEX_REPORTS_ENDPOINT.

#include "core/logs/snapshots.hpp"
#include "e2e/e2e_fixture.hpp"
#include "e2e/pty_runner.hpp"
#include "project_fixture.hpp"
#include "support/free_port.hpp"
#include "support/https_server.hpp"
#include "support/report_service.hpp"

namespace tolvex::e2e {
namespace {

// Secrets of the kinds the redaction knows, as a child program, a setting
// or the environment would carry them.
const std::vector<std::pair<std::string, std::string>> kSeeded = {
    {"GITHUB_TOKEN", "ghs_" "Zz9Zz9Zz9Zz9Zz9Zz9Zz9Zz9Zz9Zz9Zz9Zz9"},
    {"DATABASE_URL_PASSWORD", "pg-pa55w0rd-e2e"},
    {"STRIPE_KEY", "sk_" "live_Q1w2E3r4T5y6U7i8O9p0"},
    {"OPENAI", "sk-" "proj-e2eE2Ee2eE2Ee2eE2Ee2eE2E"},
    {"SLACK", "xox" "p-2468013579-qwertyuiop"},
};

std::string seeded_lines() {
    std::string out;
    for (const auto& [name, secret] : kSeeded) {
        if (name == "DATABASE_URL_PASSWORD") {
            out += "connecting to postgres://app:" + secret + "@db.internal:5432/app\n";
        } else {
            out += "export " + name + "=" + secret + "\n";
            out += "using " + secret + " for the call\n";
        }
    }
    return out;
}

void append(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::app) << text;
}

class ReportE2e : public ProjectsDaemonE2e {
protected:
    void SetUp() override {
        ProjectsDaemonE2e::SetUp();
        ca_.write_ca(root_ / "ca.pem");
    }

    std::map<std::string, std::string> report_env(const std::string& endpoint) const {
        return {{"TOLVEX_REPORTS_ENDPOINT", endpoint}, {"SSL_CERT_FILE", (root_ / "ca.pem").string()}};
    }
    std::string endpoint() const { return service_.url("/v1/reports"); }
    Ran report(std::vector<std::string> args, const std::string& endpoint) {
        args.insert(args.begin(), "report");
        return tolvex(on_data(std::move(args)), {}, report_env(endpoint));
    }
    static std::string plain(std::string text) {
        for (std::size_t at; (at = text.find("\x1b[")) != std::string::npos;) {
            text.erase(at, text.find('m', at) - at + 1);
        }
        return text;
    }

    test::TestCa ca_ = test::TestCa::create();
    test::HttpsServer service_{ca_};
};

TEST_F(ReportE2e, BundleOfARealDaemonsDataDirectoryHoldsNoSecret) {
    // A setting and the daemon's own environment carry secrets.
    fs::create_directories(data_);
    std::ofstream(data_ / "config.json") << R"({"schema_version": 1, "data": {"preferred_editor":"GITHUB_TOKEN=)"
                                         << kSeeded[0].second << "\"}}\n";
    auto env = this->env();
    for (const auto& [name, secret] : kSeeded) {
        env[name] = secret;
    }
    for (const auto& [k, v] : report_env(endpoint())) {
        env[k] = v;
    }
    // The daemon's output is its data directory's daemon.log, as when it is
    // started in the background.
    DaemonChild daemon(on_data({"daemon", "run"}), env, data_ / "daemon.log");
    ASSERT_TRUE(answering()) << slurp(data_ / "daemon.log");

    // What its children and failures left: log lines, a failure snapshot,
    // failure ledgers and a crash report, all holding the secrets.
    append(data_ / "daemon.log", seeded_lines());
    const Uuid unit = Uuid::new_v4();
    const auto snap = logs::snapshot_path(data_ / "logs", unit, UtcTime::now(), "Crashed", Uuid::new_v4());
    append(snap, seeded_lines());
    append(data_ / "units" / "failures.jsonl", seeded_lines());
    append(data_ / "units" / unit.to_string() / "failures.jsonl", seeded_lines());
    append(root_ / "home" / ".local" / "state" / "tolvex" / "crashes" / "tolvex-crash.ips", seeded_lines());

    // The daemon's own report method, with diagnostics.
    service_.serve_bytes("/v1/reports", R"({"reference":"R-7"})", 201);
    auto req = request("submit_bug_report");
    req["params"] = {{"message", "it broke, token " + kSeeded[0].second},
                     {"include_diagnostics", true},
                     {"contact_email", "  me@example.com "}};
    const auto answer = rpc(socket(), req);
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    EXPECT_EQ(answer["result"]["status"], "sent");
    EXPECT_EQ(answer["result"]["reference"], "R-7");
    EXPECT_EQ(answer["result"]["included_diagnostics"], true);
    EXPECT_GT(answer["result"]["bundle_bytes"].get<std::uint64_t>(), 0u);

    // The command line, without the daemon, on the same directory.
    const auto ran = report({"--json", "-m", "cli report", "--include-logs"}, endpoint());
    EXPECT_EQ(ran.status, 0) << ran.err;
    const auto line = nlohmann::json::parse(ran.out);
    EXPECT_EQ(line["status"], "sent");
    EXPECT_EQ(line["included_logs"], true);

    const auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& posted : requests) {
        const auto fields = test::form_fields(posted);
        ASSERT_EQ(fields.size(), 2u);
        const auto entries = test::read_tar_gz(fields[1].data);
        std::vector<std::string> names;
        std::string everything = fields[0].data;
        for (const auto& e : entries) {
            names.push_back(e.name);
            everything += e.name + e.data;
        }
        EXPECT_NE(std::find(names.begin(), names.end(), "daemon.log"), names.end());
        EXPECT_NE(std::find(names.begin(), names.end(), "snapshots/" + snap.filename().string()), names.end());
        EXPECT_NE(std::find(names.begin(), names.end(), "crashes/tolvex-crash.ips"), names.end());
        EXPECT_NE(std::find(names.begin(), names.end(), "units/failures.jsonl"), names.end());
        for (const auto& [name, secret] : kSeeded) {
            EXPECT_EQ(everything.find(secret), std::string::npos) << name;
        }
    }
    EXPECT_NE(test::form_fields(requests[0])[0].data.find(R"("contact_email":"me@example.com")"), std::string::npos);

    // Request errors of the method: nothing is prepared or sent.
    for (const nlohmann::json& message : {nlohmann::json("   "), nlohmann::json(42), nlohmann::json()}) {
        auto bad = request("submit_bug_report");
        bad["params"] = nlohmann::json::object();
        if (!message.is_null()) {
            bad["params"]["message"] = message;
        }
        const auto refused = rpc(socket(), bad);
        EXPECT_EQ(refused["error"]["code"], -32602) << refused.dump();
        EXPECT_EQ(refused["error"]["message"], "missing or empty param: message");
    }
    // A unit name that names none registered, or what is no text, is
    // refused: sent without it, the report would lack what the user asked
    // to attach.
    const std::vector<std::pair<nlohmann::json, std::string>> refused_members = {
        {{{"unit", "nope"}}, "no unit matches \"nope\""},
        {{{"unit", 7}}, "submit_bug_report: `unit` must be a string"},
        {{{"contact_email", 7}}, "submit_bug_report: `contact_email` must be a string"},
        {{{"contact_email", {{"to", "me@example.com"}}}}, "submit_bug_report: `contact_email` must be a string"},
    };
    for (const auto& [members, text] : refused_members) {
        auto bad = request("submit_bug_report");
        bad["params"] = {{"message", "m"}, {"include_diagnostics", true}};
        bad["params"].update(members);
        const auto refused = rpc(socket(), bad);
        if (!refused.contains("error")) {
            ADD_FAILURE() << members.dump() << " ran: " << refused.dump();
            continue;
        }
        EXPECT_EQ(refused["error"]["code"], -32602) << refused.dump();
        EXPECT_EQ(refused["error"]["message"], text) << members.dump();
    }
    EXPECT_EQ(service_.requests().size(), 2u);

    // The method's results, keys sorted, for each kind of answer.
    auto plain_report = request("submit_bug_report");
    plain_report["params"] = {{"message", "m"}, {"include_diagnostics", false}, {"contact_email", "  "}};
    service_.serve_bytes("/v1/reports", R"({"reference":"R-1"})", 201);
    EXPECT_EQ(rpc(socket(), plain_report)["result"].dump(),
              R"({"bundle_bytes":0,"included_diagnostics":false,"reference":"R-1","status":"sent"})");
    service_.serve_bytes("/v1/reports", "slow", 429);
    EXPECT_EQ(rpc(socket(), plain_report)["result"].dump(),
              R"({"bundle_bytes":0,"included_diagnostics":false,"server_message":"HTTP 429: Too many requests. Please try again in a moment.","status":"rejected"})");
    service_.close_early("/v1/reports", "{", 50);
    const auto failed = rpc(socket(), plain_report)["result"];
    EXPECT_EQ(failed["status"], "network_failure");
    EXPECT_FALSE(failed.contains("reference"));
    EXPECT_TRUE(failed["server_message"].get<std::string>().starts_with("request to " + endpoint() + " failed: "))
        << failed.dump();

    // A file where the reports directory belongs: the bundle cannot be made.
    fs::remove_all(data_ / "reports");
    std::ofstream(data_ / "reports") << "in the way";
    const auto sent_before = service_.requests().size();
    const auto blocked = rpc(socket(), req);
    EXPECT_EQ(blocked["error"]["code"], -32000) << blocked.dump();
    EXPECT_TRUE(blocked["error"]["message"].get<std::string>().starts_with(
        "failed to submit report: io error building the report bundle: "))
        << blocked.dump();
    EXPECT_EQ(service_.requests().size(), sent_before);
}

// The unit a report names, by name or by id, has its snapshot in the bundle
// even when newer snapshots of other units fill the bundle's share; so has
// a removed unit's, by its id. A name that matches none is refused with what
// was given.
TEST_F(ReportE2e, TheNamedUnitsSnapshotIsAttached) {
    projects::ProjectRegistry registry;
    write_node_server(root_ / "alpha", "alpha", "a");
    const Uuid alpha = register_project(registry, root_ / "alpha", "alpha", "generic-node").id;
    fs::create_directories(data_);
    ASSERT_TRUE(registry.save(data_ / "projects.json"));
    auto env = this->env();
    for (const auto& [k, v] : report_env(endpoint())) {
        env[k] = v;
    }
    DaemonChild daemon(on_data({"daemon", "run"}), env, root_ / "daemon.err");
    ASSERT_TRUE(answering()) << slurp(root_ / "daemon.err");

    // The unit's snapshot and a removed unit's are the oldest; five newer
    // ones of other units.
    const auto now = UtcTime::now();
    const auto own = logs::snapshot_path(data_ / "logs", alpha, now - std::chrono::hours(2), "Crashed", Uuid::new_v4());
    append(own, "alpha crashed\n");
    const Uuid removed = Uuid::new_v4();
    const auto gone =
        logs::snapshot_path(data_ / "logs", removed, now - std::chrono::hours(3), "Crashed", Uuid::new_v4());
    append(gone, "removed unit crashed\n");
    for (int i = 0; i < 5; ++i) {
        append(logs::snapshot_path(data_ / "logs", Uuid::new_v4(), now - std::chrono::minutes(i), "Crashed",
                                   Uuid::new_v4()),
               "another unit crashed\n");
    }
    const std::string own_name = "snapshots/" + own.filename().string();
    const std::string gone_name = "snapshots/" + gone.filename().string();

    struct Row {
        nlohmann::json unit;
        std::string attached;     // the snapshot that must be in the bundle; empty: neither
        std::string refused_with; // empty: sent
    };
    const std::string unknown = Uuid::new_v4().to_string();
    const std::vector<Row> rows = {
        {"alpha", own_name, ""},
        {alpha.to_string(), own_name, ""},
        {" ALPHA ", own_name, ""},
        {" " + removed.to_string() + " ", gone_name, ""},
        {unknown, "", ""},
        {nullptr, "", ""},
        {"  ", "", ""},
        {"nope", "", "no unit matches \"nope\""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.unit.dump());
        service_.serve_bytes("/v1/reports", R"({"reference":"R-9"})", 201);
        auto req = request("submit_bug_report");
        req["params"] = {{"message", "it broke"}, {"include_diagnostics", true}, {"unit", row.unit}};
        const auto before = service_.requests().size();
        const auto answer = rpc(socket(), req);
        if (!row.refused_with.empty()) {
            if (!answer.contains("error")) {
                ADD_FAILURE() << "ran: " << answer.dump();
                continue;
            }
            EXPECT_EQ(answer["error"]["code"], -32602) << answer.dump();
            EXPECT_EQ(answer["error"]["message"], row.refused_with);
            EXPECT_EQ(service_.requests().size(), before);
            continue;
        }
        if (!answer.contains("result")) {
            ADD_FAILURE() << "refused: " << answer.dump();
            continue;
        }
        EXPECT_EQ(answer["result"]["status"], "sent") << answer.dump();
        const auto requests = service_.requests();
        ASSERT_EQ(requests.size(), before + 1);
        std::vector<std::string> names;
        for (const auto& e : test::read_tar_gz(test::form_fields(requests.back())[1].data)) {
            names.push_back(e.name);
        }
        for (const auto& name : {own_name, gone_name}) {
            EXPECT_EQ(std::find(names.begin(), names.end(), name) != names.end(), name == row.attached) << name;
        }
    }
}

TEST_F(ReportE2e, FailedSubmissionsAreNeverReportedAsSent) {
    fs::create_directories(data_);
    append(data_ / "daemon.log", "daemon output\n");

    // A refused connection, with diagnostics: the bundle stays for a retry.
    const std::string refused = "https://127.0.0.1:" + std::to_string(test::free_port()) + "/v1/reports";
    auto ran = report({"-m", "x", "--include-logs"}, refused);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out.find("Sent"), std::string::npos) << ran.out;
    const auto err = plain(ran.err);
    EXPECT_NE(err.find("⚠ Couldn't reach the server — your report was not sent.\n  Your report is saved at: "),
              std::string::npos)
        << err;
    const auto at = err.find("saved at: ") + 10;
    const fs::path kept = err.substr(at, err.find('\n', at) - at);
    EXPECT_TRUE(fs::is_regular_file(kept)) << kept;
    EXPECT_EQ(kept.parent_path(), data_ / "reports");

    // The JSON form of the same, and a connection closed mid-answer.
    service_.close_early("/closed", "{", 50);
    ran = report({"--json", "-m", "x", "--include-logs"}, service_.url("/closed"));
    EXPECT_EQ(ran.status, 1);
    auto line = nlohmann::json::parse(ran.out);
    EXPECT_EQ(line["status"], "network_failure");
    EXPECT_EQ(line["saved"], kept.string());
    EXPECT_EQ(line["included_logs"], true);
    EXPECT_EQ(ran.err, "");

    // Without diagnostics, the retry line instead of a path.
    ran = report({"-m", "x"}, refused);
    EXPECT_EQ(ran.status, 1);
    EXPECT_NE(plain(ran.err).find("  Retry when you're back online, or email support@tolvex.dev.\n"), std::string::npos)
        << ran.err;

    // A refusal by the service.
    service_.serve_bytes("/v1/reports", "slow", 429);
    ran = report({"-m", "x"}, endpoint());
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(plain(ran.err), "⚠ The server rejected the report: Too many requests. Please try again in a moment.\n");
    ran = report({"--json", "-m", "x"}, endpoint());
    EXPECT_EQ(ran.out, R"({"http_status":429,"message":"Too many requests. Please try again in a moment.","status":"rejected"})"
                       "\n");
    EXPECT_EQ(ran.status, 1);
}

TEST_F(ReportE2e, CommandPathsWithoutATerminal) {
    service_.serve_bytes("/v1/reports", R"({"reference":"R-1"})", 201);
    auto ran = report({"--json", "-m", "x"}, endpoint());
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, R"({"bundle_bytes":0,"included_logs":false,"reference":"R-1","status":"sent"})"
                       "\n");
    auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(test::request_header(requests[0], "X-Tolvex-Client"), "tolvex-console-9b7e");
    const auto fields = test::form_fields(requests[0]);
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0].name, "metadata");

    service_.serve_bytes("/v1/reports", "", 201);
    ran = report({"-m", "x", "--no-logs"}, endpoint());
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(plain(ran.out), "✓ Sent — reference (unknown)\n  Keep this reference if you'd like to follow up.\n");

    // Errors before anything is prepared.
    ran = report({"-m", "   "}, endpoint());
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, "Error: a problem description is required — pass -m \"…\" (or run in a terminal to use $EDITOR)\n");
    ran = report({}, endpoint());
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, "Error: no message given — pass -m \"a description of the problem\"\n");
    EXPECT_FALSE(fs::exists(data_ / "reports"));

    // --save implies diagnostics, creates the parents and sends nothing.
    const fs::path saved = root_ / "a" / "b" / "r.tar.gz";
    ran = report({"-m", "x", "--save", saved.string()}, endpoint());
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_NE(ran.out.find("  Diagnostics included:\n    system   system info ("), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find("Wrote bundle → " + saved.string() + " (not sent)\n"), std::string::npos) << ran.out;
    EXPECT_FALSE(test::read_tar_gz(slurp(saved)).empty());

    ran = report({"-m", "x", "--dry-run"}, endpoint());
    EXPECT_EQ(ran.out, "Nothing written (message-only; no diagnostics to bundle).\n");
    ran = report({"--json", "-m", "x", "--dry-run", "--no-logs", "--include-logs"}, endpoint());
    {
        const auto line = nlohmann::json::parse(ran.out);
        EXPECT_EQ(line["status"], "not_sent");
        EXPECT_EQ(line["included_logs"], true);
        EXPECT_TRUE(fs::is_regular_file(line["saved"].get<std::string>()));
    }

    // Units: a full UUID is taken as it is; a name that matches nothing is
    // noted and the report goes on.
    ran = report({"-m", "x", "--dry-run", "--unit", "00000000-0000-4000-8000-000000000001"}, endpoint());
    EXPECT_EQ(ran.err, "");
    ran = report({"-m", "x", "--dry-run", "--unit", "api"}, endpoint());
    EXPECT_EQ(ran.err, "note: no unit matched api; sending without a unit snapshot\n");
    EXPECT_EQ(service_.requests().size(), 2u);
}

TEST_F(ReportE2e, OnATerminalTheEditorAndQuestionsDecide) {
    // The editor is the first word of VISUAL, its other words lead, and the
    // message file comes last; the script keeps only comment lines.
    const fs::path editor = root_ / "bin" / "ed-script";
    std::ofstream(editor) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << (root_ / "editor-args").string()
                          << "\nprintf '# only a comment\\n\\n' > \"$2\"\n";
    fs::permissions(editor, fs::perms::owner_all);
    auto env = this->env();
    env["VISUAL"] = editor.string() + " --flag";
    for (const auto& [k, v] : report_env(endpoint())) {
        env[k] = v;
    }
    auto ran = run_on_pty(on_data({"report"}), env);
    EXPECT_EQ(ran.status, 1);
    EXPECT_NE(ran.screen.find("a problem description is required"), std::string::npos) << ran.screen;
    const auto args = slurp(root_ / "editor-args");
    EXPECT_TRUE(args.starts_with("--flag\n")) << args;
    const auto file = args.substr(7, args.size() - 8);
    EXPECT_TRUE(fs::path(file).filename().string().starts_with("tolvex-report-")) << file;
    EXPECT_TRUE(file.ends_with(".md")) << file;
    EXPECT_FALSE(fs::exists(file));

    // Questions: diagnostics (default yes), e-mail, then the confirmation;
    // "n" cancels and nothing is sent.
    service_.serve_bytes("/v1/reports", R"({"reference":"R-5"})", 201);
    ran = run_on_pty(on_data({"report", "-m", "x"}), env,
                     {{"[Y/n]", "\n"}, {"Enter to skip): ", "me@example.com\n"}, {"Send this report?", "n\n"}});
    EXPECT_EQ(ran.status, 0) << ran.screen;
    EXPECT_NE(ran.screen.find("Diagnostics included:"), std::string::npos) << ran.screen;
    EXPECT_NE(ran.screen.find("Cancelled — nothing was sent."), std::string::npos) << ran.screen;
    EXPECT_TRUE(service_.requests().empty());

    // -y skips only the send confirmation; "YES" includes diagnostics.
    ran = run_on_pty(on_data({"report", "-m", "x", "-y", "--email", "a@b"}), env, {{"[Y/n]", "YES\n"}});
    EXPECT_EQ(ran.status, 0) << ran.screen;
    EXPECT_NE(plain(ran.screen).find("✓ Sent — reference R-5"), std::string::npos) << ran.screen;
    const auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(test::form_fields(requests[0]).size(), 2u);
}

} // namespace
} // namespace tolvex::e2e
