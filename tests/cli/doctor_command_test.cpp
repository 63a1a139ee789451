#include "cli/commands/doctor.hpp"

#include "cli/error.hpp"
#include "core/daemon/daemon_test_util.hpp"
#include "core/daemon/lifecycle.hpp"
#include "core/units/failure_record.hpp"
#include "mem_stream.hpp"
#include "support/fake_daemon.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

namespace tolvex::commands::doctor {
namespace {

namespace fs = std::filesystem;
using daemon::testing::run;
using units::FailureKind;
using units::Lifecycle;
using units::Remediation;
using units::UnitFailure;

helper_bridge::HelperEnvironment environment(bool process, bool app, bool systemd = true) {
    return {[process] { return process; }, [app] { return app; }, [systemd] { return systemd; }};
}

UnitFailure failure(std::string message, std::vector<Remediation> remediations) {
    UnitFailure f = UnitFailure(FailureKind::other("x")).with_remediations(std::move(remediations));
    f.user_message = std::move(message);
    return f;
}

Remediation instruction(std::string label, std::optional<std::string> command) {
    return Remediation::Instruction{std::move(label), "why", std::move(command), std::nullopt};
}

TEST(DoctorHelper, VerdictsFromTheDaemonsViewAndTheMachine) {
    const auto with_app = environment(false, true);
    EXPECT_EQ(system_helper_check({Lifecycle::active(units::Phase::Ready, UtcTime{}, 0)}, with_app),
              (Check{CheckName::SystemHelper, CheckStatus::Pass, "System helper is installed and responding"}));

    // The first instruction that suggests a command completes the message;
    // every trailing period of the message goes.
    const Remediation retry = Remediation::Action{"Retry", units::InternalAction{}, false};
    const auto failed = system_helper_check(
        {Lifecycle::failed(failure("The helper stopped answering..",
                                   {retry, instruction("Read this", std::nullopt),
                                    instruction("Restart it", "sudo systemctl restart tolvex-helper.service"),
                                    instruction("Or this", "true")}))},
        with_app);
    EXPECT_EQ(failed, (Check{CheckName::SystemHelper, CheckStatus::Fail,
                             "The helper stopped answering. Restart it: sudo systemctl restart "
                             "tolvex-helper.service"}));
    EXPECT_EQ(system_helper_check({Lifecycle::failed(failure("No command here.", {retry}))}, with_app).message,
              "No command here.");

    // Without the application, only instructions help, and one names the install.
    const auto bare = system_helper_check({Lifecycle::pending(units::UnitPending{})}, environment(false, false));
    EXPECT_EQ(bare.status, CheckStatus::Fail);
    EXPECT_NE(bare.message.find(": sudo ./scripts/install-system"), std::string::npos) << bare.message;

    EXPECT_EQ(system_helper_check({HelperStateRead::ReadFailed{"connection reset"}}, with_app),
              (Check{CheckName::SystemHelper, CheckStatus::Warn,
                     "Could not read the system helper's state from the daemon: connection reset"}));

    const std::pair<helper_bridge::HelperEnvironment, std::string> down[] = {
        {environment(true, false),
         "A system helper process is running, but the daemon is down so its version could not be checked"},
        {environment(false, true), "No system helper process is running, and the daemon is down so its "
                                   "registration could not be checked. Start it: sudo systemctl enable --now "
                                   "tolvex-helper.socket"},
        // Without systemd, the start by hand.
        {environment(false, true, false), "No system helper process is running, and the daemon is down so its "
                                          "registration could not be checked. Start it: sudo setsid -f "
                                          "/opt/tolvex/resources/bin/tolvex-helper"},
        {environment(false, false), "No system helper process is running, and /opt/tolvex is not installed. From "
                                    "the Tolvex source tree, run: sudo ./scripts/install-system"},
    };
    for (const auto& [env, message] : down) {
        EXPECT_EQ(system_helper_check({HelperStateRead::DaemonDown{}}, env),
                  (Check{CheckName::SystemHelper, CheckStatus::Warn, message}));
    }
}

TEST(DoctorResolver, TheFileMustExistThroughItsLinks) {
    test::TmpDir dir;
    EXPECT_EQ(resolver_file("test"), fs::path("/etc/systemd/resolved.conf.d/tolvex-test.conf"));
    test::write_text(dir / "present.conf", "[Resolve]\n");
    fs::create_symlink(dir / "gone.conf", dir / "dangling.conf");
    EXPECT_EQ(dns_resolver_check(dir / "present.conf"),
              (Check{CheckName::DnsResolver, CheckStatus::Pass, (dir / "present.conf").string() + " exists"}));
    for (const char* name : {"dangling.conf", "missing.conf"}) {
        EXPECT_EQ(dns_resolver_check(dir / name),
                  (Check{CheckName::DnsResolver, CheckStatus::Fail,
                         "Missing " + (dir / name).string() + ". Run: tolvex infra start"}));
    }
}

// A data directory, a HOME and a PATH without any of the programs the
// probes run, so only the daemon (or its absence) decides.
struct DoctorRun : ::testing::Test {
    test::TmpDir dir;
    fs::path data = dir / "data";
    test::ScopedEnv home{"HOME", (dir / "home").string()};
    test::ScopedEnv path{"PATH", (dir / "empty-bin").string()};
    test::ScopedEnv shell{"SHELL", "/bin/bash"};

    DoctorRun() {
        fs::create_directories(data);
        fs::create_directories(dir / "home");
        fs::create_directories(dir / "empty-bin");
    }

    Machine machine() {
        Machine m;
        m.helper = environment(false, false);
        m.resolver_file = [](std::string_view tld) { return fs::path("/nonexistent-doctor-test") / tld; };
        return m;
    }

    struct Outcome {
        Result<void, AnyError> result;
        std::string out;
    };
    Outcome doctor(bool json, bool strict) {
        cli::testing::MemStream out;
        auto result = run(execute(data, json, strict, out.file(), machine()));
        return {std::move(result), out.text()};
    }

    nlohmann::ordered_json check(const std::string& doc, const char* name) {
        const auto parsed = nlohmann::ordered_json::parse(doc);
        for (const auto& c : parsed["checks"]) {
            if (c["name"] == name) {
                return c;
            }
        }
        return {};
    }
};

TEST_F(DoctorRun, WithoutADaemonReportsTenChecksAndStartsNone) {
    auto text = doctor(false, false);
    ASSERT_TRUE(text.result) << text.result.error().display();
    EXPECT_TRUE(text.out.starts_with("Tolvex Doctor\n\n  \x1b[31mFAIL\x1b[39m Daemon is not running. Start with: "
                                     "tolvex up\n  \x1b[33mwarn\x1b[39m No system helper process is running, and "
                                     "/opt/tolvex is not installed. From the Tolvex source tree, run: sudo "
                                     "./scripts/install-system\n"))
        << text.out;
    EXPECT_NE(text.out.find("  \x1b[31mFAIL\x1b[39m Missing /nonexistent-doctor-test/test. Run: tolvex infra start\n"),
              std::string::npos);
    EXPECT_NE(text.out.find("Cannot check: `dig` not found. Install with: brew install bind\n"), std::string::npos);
    EXPECT_TRUE(text.out.ends_with("  \x1b[33mwarn\x1b[39m Can't check the toolchain environment without a running "
                                   "daemon\n\n4/10 checks passed (4 warning(s)).\n"))
        << text.out;
    EXPECT_FALSE(fs::exists(data / "tolvex.sock"));
    EXPECT_FALSE(fs::exists(data / "daemon.pid"));

    // --json --strict: the document, then a silent failure.
    auto strict = doctor(true, true);
    ASSERT_FALSE(strict.result);
    EXPECT_TRUE(error::is_silent_exit(strict.result.error()));
    const auto doc = nlohmann::ordered_json::parse(strict.out);
    EXPECT_EQ(doc["total"], 10);
    EXPECT_EQ(doc["passed"], 4);
    EXPECT_EQ(doc["checks"].size(), 10U);
    EXPECT_EQ(check(strict.out, "dnsmasq")["status"], "fail");
}

TEST_F(DoctorRun, TheSettingsNameTheResolverFile) {
    test::write_text(data / "config.json", R"({"tld":"box"})");
    auto text = doctor(true, false);
    EXPECT_EQ(check(text.out, "dns_resolver")["message"], "Missing /nonexistent-doctor-test/box. Run: tolvex infra start");
}

TEST_F(DoctorRun, AnOlderDaemonIsNamedAndAskedNothingMore) {
    test::FakeDaemon fake(data / daemon::kSocketFileName);
    fake.on("server_info",
            [](const test::FakeRequest& r) { return test::FakeReply::result(r, test::server_info_result(38)); });
    auto text = doctor(true, false);
    ASSERT_TRUE(text.result);
    EXPECT_EQ(check(text.out, "daemon")["message"],
              "Daemon speaks protocol 38, this CLI speaks 39 — one of them is out of date. Restart Tolvex, or run: "
              "tolvex update");
    EXPECT_EQ(check(text.out, "toolchain_env")["message"],
              "Can't check the toolchain environment without a running daemon");
    EXPECT_EQ(fake.methods(), std::vector<std::string>{"server_info"});
}

TEST_F(DoctorRun, ARunningDaemonReportsTheHelperAndItsEnvironment) {
    test::FakeDaemon fake(data / daemon::kSocketFileName);
    fake.on("list_units", [](const test::FakeRequest& r) { return test::FakeReply::result(r, json::Value::array()); });
    environment::EnvironmentDiagnostics diagnostics;
    diagnostics.summary = "read your zsh login shell";
    diagnostics.only_in_shell = {"/opt/a", "/opt/b"};
    const json::Value reported = environment::to_json<json::Value>(diagnostics);
    fake.on("environment_diagnostics",
            [reported](const test::FakeRequest& r) { return test::FakeReply::result(r, reported); });

    auto text = doctor(true, false);
    ASSERT_TRUE(text.result);
    EXPECT_EQ(check(text.out, "daemon")["message"], "Daemon is running");
    // No helper unit listed: a helper not set up yet, and no application to install it.
    EXPECT_EQ(check(text.out, "system_helper")["status"], "fail");
    EXPECT_EQ(check(text.out, "toolchain_env")["message"],
              "Tolvex read your zsh login shell, and it sees 2 more than the environment it was started with");
    const auto methods = fake.methods();
    ASSERT_GE(methods.size(), 3U);
    EXPECT_EQ(std::vector<std::string>(methods.end() - 2, methods.end()),
              (std::vector<std::string>{"list_units", "environment_diagnostics"}));

    // An error response leaves the diagnostics absent; the helper read that
    // failed is a warning.
    fake.on("environment_diagnostics", [](const test::FakeRequest& r) { return test::FakeReply::error(r, -32601, "no"); });
    fake.on("list_units", [](const test::FakeRequest& r) { return test::FakeReply::error(r, -32000, "boom"); });
    auto degraded = doctor(true, false);
    EXPECT_EQ(check(degraded.out, "toolchain_env")["message"],
              "The daemon did not report its environment. Update it with: tolvex update");
    EXPECT_EQ(check(degraded.out, "system_helper")["status"], "warn");
    EXPECT_TRUE(check(degraded.out, "system_helper")["message"].get<std::string>().starts_with(
        "Could not read the system helper's state from the daemon: "));
}

} // namespace
} // namespace tolvex::commands::doctor
