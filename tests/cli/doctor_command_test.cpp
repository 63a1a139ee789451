/*
 * Checks the doctor command at two levels. The first tests call the check functions directly with
 * hand-built lifecycles, facts and machine probes, and compare whole verdicts, wording included;
 * one asks the real system resolver. The fixture tests run the entire command against a temporary
 * data directory, with the machine's answers replaced by fixed ones. There the daemon is either
 * absent or a fake listening on the socket in that directory, so handlers and settings must be in
 * place before the run. The report is captured as text or JSON, and single checks are picked out
 * of it by name.
 */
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

// Builds probes that always give the same answers, in the order process running, app installed,
// systemd present. The lambdas capture by value, so they stay valid after this function returns.
helper_bridge::HelperEnvironment environment(bool process, bool app, bool systemd = true) {
    return {[process] { return process; }, [app] { return app; }, [systemd] { return systemd; }};
}

// The kind is a fixed placeholder, because the tests that use this look only at the message and
// the remediations. The message is set last, on the finished object.
UnitFailure failure(std::string message, std::vector<Remediation> remediations) {
    UnitFailure f = UnitFailure(FailureKind::other("x")).with_remediations(std::move(remediations));
    f.user_message = std::move(message);
    return f;
}

Remediation instruction(std::string label, std::optional<std::string> command) {
    return Remediation::Instruction{std::move(label), "why", std::move(command), std::nullopt};
}

TEST(DoctorHelper, VerdictsFromTheDaemonsViewAndTheMachine) {
    // The process probe says false here, yet an active lifecycle from the daemon still passes:
    // when the daemon has an answer, it outweighs the local probe.
    const auto with_app = environment(false, true);
    EXPECT_EQ(system_helper_check({Lifecycle::active(units::Phase::Ready, UtcTime{}, 0)}, with_app),
              (Check{CheckName::SystemHelper, CheckStatus::Pass, "System helper is installed and responding"}));

    // The first instruction that suggests a command completes the message;
    // every trailing period of the message goes.
    const Remediation retry = Remediation::Action{"Retry", units::InternalAction{}, false};
    // Traced through the list: the retry is an action and is skipped, "Read this" has no command,
    // "Restart it" is the first with one, and "Or this" comes too late. The two periods are cut
    // before ". Restart it: ..." is joined on, which leaves exactly one.
    const auto failed = system_helper_check(
        {Lifecycle::failed(failure("The helper stopped answering..",
                                   {retry, instruction("Read this", std::nullopt),
                                    instruction("Restart it", "sudo systemctl restart tolvex-helper.service"),
                                    instruction("Or this", "true")}))},
        with_app);
    EXPECT_EQ(failed, (Check{CheckName::SystemHelper, CheckStatus::Fail,
                             "The helper stopped answering. Restart it: sudo systemctl restart "
                             "tolvex-helper.service"}));
    // With no command to append, the message stays as it was, its own final period included.
    EXPECT_EQ(system_helper_check({Lifecycle::failed(failure("No command here.", {retry}))}, with_app).message,
              "No command here.");

    // Without the system install nothing has failed: a warning whose
    // instruction names the install.
    const auto bare = system_helper_check({Lifecycle::pending(units::UnitPending{})}, environment(false, false));
    // Only the status and the command are compared, so the rest of this wording may change without
    // breaking the test.
    EXPECT_EQ(bare.status, CheckStatus::Warn);
    EXPECT_NE(bare.message.find(": sudo ./scripts/install-system"), std::string::npos) << bare.message;

    // A failed read says nothing about the helper itself, so the verdict is a warning rather than
    // a failure, and the reason is passed through at the end.
    EXPECT_EQ(system_helper_check({HelperStateRead::ReadFailed{"connection reset"}}, with_app),
              (Check{CheckName::SystemHelper, CheckStatus::Warn,
                     "Could not read the system helper's state from the daemon: connection reset"}));

    // The rows show the order of the decisions when the daemon is down. A running process wins
    // even with no install present (first row); next the install is looked at; systemd matters
    // only for choosing the start command.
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
    // This only builds the path from the TLD; the expectation holds whether or not the machine has
    // such a file.
    EXPECT_EQ(resolver_file("test"), fs::path("/etc/systemd/resolved.conf.d/tolvex-test.conf"));
    test::write_text(dir / "present.conf", "[Resolve]\n");
    // The link's target is never created. The link itself does exist, so a test of the directory
    // entry alone would wrongly answer true.
    fs::create_symlink(dir / "gone.conf", dir / "dangling.conf");
    EXPECT_TRUE(resolver_file_present(dir / "present.conf"));
    EXPECT_FALSE(resolver_file_present(dir / "dangling.conf"));
    EXPECT_FALSE(resolver_file_present(dir / "missing.conf"));
}

// The check passes on a name that resolves, not on the file: without an
// answer it says what is missing, the drop-in first, then systemd-resolved.
TEST(DoctorResolver, PassesOnlyWhenANameResolvesToLoopbackAndElseSaysWhatIsMissing) {
    const fs::path file = "/etc/systemd/resolved.conf.d/tolvex-test.conf";
    // The facts are positional: drop-in present, systemd-resolved running, and the loopback
    // address the lookup gave, if any.
    struct Case {
        const char* name;
        ResolverFacts facts;
        CheckStatus status;
        std::string message;
    };
    // The first row has neither the file nor the service and still passes, because an address was
    // found. The other three have no address and differ only in the two flags, which select the
    // message.
    const Case cases[] = {
        {"resolves", {false, false, "127.0.0.1"}, CheckStatus::Pass,
         "Names under .test resolve to 127.0.0.1 through the system resolver (the name tried: test.test)"},
        {"no drop-in", {false, true, std::nullopt}, CheckStatus::Fail,
         "Missing " + file.string() + ". Run: tolvex infra start"},
        {"no resolved", {true, false, std::nullopt}, CheckStatus::Fail,
         "systemd-resolved is not running, so nothing reads " + file.string() +
             " and names under .test do not resolve outside Tolvex's own checks (browsers and curl fail; the name "
             "tried: test.test). Install and start it: sudo apt install systemd-resolved"},
        {"no answer", {true, true, std::nullopt}, CheckStatus::Fail,
         "Names under .test do not resolve to 127.0.0.1 through the system resolver (the name tried: test.test), "
         "though " + file.string() +
             " is in place and systemd-resolved runs. Check that /etc/resolv.conf uses its stub (nameserver "
             "127.0.0.53) and that the DNS resolver runs: tolvex up"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dns_resolver_check("test", file, c.facts), (Check{CheckName::DnsResolver, c.status, c.message}));
    }
}

// The real lookup goes through the system resolver: "localhost" is loopback,
// a name under a TLD nobody serves is not.
TEST(DoctorResolver, TheSystemLookupFindsLoopbackOnly) {
    // The system may answer with IPv6 or IPv4 first, so both forms are accepted. The assertion has
    // to stop the test here, since the value is dereferenced next.
    const auto local = system_loopback_address("localhost");
    ASSERT_TRUE(local);
    EXPECT_TRUE(*local == "::1" || local->starts_with("127.")) << *local;
    EXPECT_FALSE(system_loopback_address("no-such-name.tolvex-doctor-invalid"));
}

// A data directory, a HOME and a PATH without any of the programs the
// probes run, so only the daemon (or its absence) decides.
struct DoctorRun : ::testing::Test {
    // Must stay the first member: the paths and variables below are initialised from it, and
    // members are destroyed in reverse order, so the directory outlives them.
    test::TmpDir dir;
    fs::path data = dir / "data";
    test::ScopedEnv home{"HOME", (dir / "home").string()};
    test::ScopedEnv path{"PATH", (dir / "empty-bin").string()};
    // Pinned so that the run does not depend on the shell of whoever starts the tests.
    test::ScopedEnv shell{"SHELL", "/bin/bash"};

    // The variables already point at these directories when the body runs. The data directory has
    // to exist before a test puts a socket or a settings file in it.
    DoctorRun() {
        fs::create_directories(data);
        fs::create_directories(dir / "home");
        fs::create_directories(dir / "empty-bin");
    }

    // Read anew each time a machine is built, so a test can change it between two runs.
    bool installed = false;
    Machine machine() {
        Machine m;
        m.helper = environment(false, installed);
        // The TLD becomes the last part of a path that should not exist, so the "Missing ..."
        // message reveals which TLD the command used, without touching the real configuration
        // under /etc.
        m.resolver_file = [](std::string_view tld) { return fs::path("/nonexistent-doctor-test") / tld; };
        m.resolved_running = [] { return false; };
        m.loopback_address = [](const std::string&) { return std::optional<std::string>{}; };
        return m;
    }

    // Both parts are kept because a strict run can fail and still have written its full report.
    struct Outcome {
        Result<void, AnyError> result;
        std::string out;
    };
    // The output is read only after the command has finished, so the text is complete. A fresh
    // machine and stream are made for each call.
    Outcome doctor(bool json, bool strict) {
        cli::testing::MemStream out;
        auto result = run(execute(data, json, strict, out.file(), machine()));
        return {std::move(result), out.text()};
    }

    // A name that is not in the report gives a null value, so comparing its status with an
    // expected word fails instead of matching by accident.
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
    // Failed checks alone do not make the command fail without strict. In the closing count
    // warnings are included among the passed: of 10 checks 2 fail, and the 8 passed contain the 7
    // warnings.
    EXPECT_TRUE(text.out.starts_with("Tolvex Doctor\n\n  FAIL Daemon is not running. Start with: "
                                     "tolvex up\n  warn No system helper process is running, and "
                                     "/opt/tolvex is not installed. From the Tolvex source tree, run: sudo "
                                     "./scripts/install-system\n"))
        << text.out;
    // No login agent can be enabled here: a note, not a warning.
    EXPECT_TRUE(text.out.ends_with("  warn Can't check the toolchain environment without a running "
                                   "daemon\n\n8/10 checks passed (7 warning(s)).\n"))
        << text.out;
    // Neither a socket nor a pid file may appear, which shows that diagnosing did not start a
    // daemon.
    EXPECT_FALSE(fs::exists(data / "tolvex.sock"));
    EXPECT_FALSE(fs::exists(data / "daemon.pid"));

    // --json --strict: the document, then a silent failure.
    auto strict = doctor(true, true);
    ASSERT_FALSE(strict.result);
    // The report is already written, so the error only carries the exit status and must not print
    // a message of its own.
    EXPECT_TRUE(error::is_silent_exit(strict.result.error()));
    const auto doc = nlohmann::ordered_json::parse(strict.out);
    EXPECT_EQ(doc["total"], 10);
    EXPECT_EQ(doc["passed"], 8);
    EXPECT_EQ(doc["checks"].size(), 10U);
    EXPECT_EQ(check(strict.out, "dnsmasq")["status"], "warn");
}

// With the system install the resolver, dnsmasq and Caddy are asked.
TEST_F(DoctorRun, WithTheSystemInstallTheResolverDnsmasqAndCaddyAreAsked) {
    installed = true;
    auto text = doctor(true, false);
    ASSERT_TRUE(text.result) << text.result.error().display();
    EXPECT_EQ(check(text.out, "dns_resolver")["message"], "Missing /nonexistent-doctor-test/test. Run: tolvex infra start");
    for (const char* name : {"dns_resolver", "dnsmasq", "caddy"}) {
        EXPECT_EQ(check(text.out, name)["status"], "fail") << name;
    }
    // Searches the whole document, so no other check may suggest the install either.
    EXPECT_EQ(text.out.find("install-system"), std::string::npos) << text.out;
}

// Without the system install the helper, resolver, dnsmasq and Caddy checks
// are warnings that name the install, and none sends the user to `infra
// start`.
TEST_F(DoctorRun, WithoutTheSystemInstallItsPartsAreWarningsNamingIt) {
    auto text = doctor(true, false);
    ASSERT_TRUE(text.result) << text.result.error().display();
    for (const char* name : {"system_helper", "dns_resolver", "dnsmasq", "caddy"}) {
        SCOPED_TRACE(name);
        const auto c = check(text.out, name);
        EXPECT_EQ(c["status"], "warn");
        const std::string message = c["message"];
        EXPECT_NE(message.find("sudo ./scripts/install-system"), std::string::npos) << message;
        // Starting the infrastructure cannot supply parts that were never installed, so that
        // advice would mislead.
        EXPECT_EQ(message.find("infra start"), std::string::npos) << message;
    }
    // Shims not installed yet break nothing either; with the system install
    // they stay a failure.
    EXPECT_EQ(check(text.out, "shims")["status"], "warn");
    EXPECT_EQ(check(text.out, "shims")["message"], "Shims not installed. Run: tolvex install-shims --patch-profile");
    // Affects only the new run on the next line. The last expectation reads the earlier report
    // again, the one made without the install.
    installed = true;
    EXPECT_EQ(check(doctor(true, false).out, "shims")["status"], "fail");
    EXPECT_EQ(check(text.out, "dns_resolver")["message"],
              "Names under .test resolve through Tolvex's DNS resolver, which comes with the system install; until "
              "then projects answer on their own localhost ports. From the Tolvex source tree, run: sudo "
              "./scripts/install-system");
}

TEST_F(DoctorRun, TheSettingsNameTheResolverFile) {
    installed = true;
    // Written before the run because the command reads the TLD from here; "box" then shows up as
    // the file name in the message.
    test::write_text(data / "config.json", R"({"tld":"box"})");
    auto text = doctor(true, false);
    EXPECT_EQ(check(text.out, "dns_resolver")["message"], "Missing /nonexistent-doctor-test/box. Run: tolvex infra start");
}

TEST_F(DoctorRun, AnOlderDaemonIsNamedAndAskedNothingMore) {
    test::FakeDaemon fake(data / daemon::kSocketFileName);
    // Answers with protocol 38 where the program speaks 39, which is enough to make the daemon
    // unusable for the remaining checks.
    fake.on("server_info",
            [](const test::FakeRequest& r) { return test::FakeReply::result(r, test::server_info_result(38)); });
    auto text = doctor(true, false);
    ASSERT_TRUE(text.result);
    EXPECT_EQ(check(text.out, "daemon")["message"],
              "Daemon speaks protocol 38, this CLI speaks 39 — one of them is out of date. Restart the daemon with "
              "this build's program: tolvex daemon stop && tolvex up");
    EXPECT_EQ(check(text.out, "toolchain_env")["message"],
              "Can't check the toolchain environment without a running daemon");
    // The exact list proves that nothing is asked after the mismatch; the toolchain check falls
    // back to the wording used when no daemon runs.
    EXPECT_EQ(fake.methods(), std::vector<std::string>{"server_info"});
}

TEST_F(DoctorRun, ARunningDaemonReportsTheHelperAndItsEnvironment) {
    test::FakeDaemon fake(data / daemon::kSocketFileName);
    fake.on("list_units", [](const test::FakeRequest& r) { return test::FakeReply::result(r, json::Value::array()); });
    environment::EnvironmentDiagnostics diagnostics;
    diagnostics.summary = "read your zsh login shell";
    // Only the number of entries reaches the message: two here, hence "2 more environment
    // variables". The summary is inserted after "Tolvex".
    diagnostics.only_in_shell = {"/opt/a", "/opt/b"};
    const json::Value reported = environment::to_json<json::Value>(diagnostics);
    fake.on("environment_diagnostics",
            [reported](const test::FakeRequest& r) { return test::FakeReply::result(r, reported); });

    auto text = doctor(true, false);
    ASSERT_TRUE(text.result);
    EXPECT_EQ(check(text.out, "daemon")["message"], "Daemon is running");
    // No helper unit listed: a helper not set up yet, and no system install
    // to bring it: a warning.
    EXPECT_EQ(check(text.out, "system_helper")["status"], "warn");
    EXPECT_EQ(check(text.out, "toolchain_env")["message"],
              "Tolvex read your zsh login shell, and it sees 2 more environment variables than it was started with");
    const auto methods = fake.methods();
    // Guards the step back of two from the end, and expects at least one request before the final
    // pair. Only the order of that pair is fixed.
    ASSERT_GE(methods.size(), 3U);
    EXPECT_EQ(std::vector<std::string>(methods.end() - 2, methods.end()),
              (std::vector<std::string>{"list_units", "environment_diagnostics"}));

    // An error response leaves the diagnostics absent; the helper read that
    // failed is a warning.
    fake.on("environment_diagnostics", [](const test::FakeRequest& r) { return test::FakeReply::error(r, -32601, "no"); });
    fake.on("list_units", [](const test::FakeRequest& r) { return test::FakeReply::error(r, -32000, "boom"); });
    auto degraded = doctor(true, false);
    EXPECT_EQ(check(degraded.out, "toolchain_env")["message"],
              "The daemon did not report its environment: it is older than this program. Restart it: tolvex daemon "
              "stop && tolvex up");
    EXPECT_EQ(check(degraded.out, "system_helper")["status"], "warn");
    // Only the prefix is compared, since the rest is the error text from the failed request.
    EXPECT_TRUE(check(degraded.out, "system_helper")["message"].get<std::string>().starts_with(
        "Could not read the system helper's state from the daemon: "));
}

} // namespace
} // namespace tolvex::commands::doctor
