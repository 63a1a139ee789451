/*
 * Checks the verdicts of the doctor command: the status and the exact message for each finding,
 * and the report built from them. Most verdict functions take plain values, so the tests pass
 * made-up findings and compare the result. The functions that gather findings are run against
 * temporary directories, small shell scripts placed on PATH and, in one test, a real Caddy in a
 * private network. `ScopedEnv` changes the environment of the test process for the length of a
 * scope, so the order of the steps around it matters.
 */
#include "cli/commands/doctor.hpp"

#include "core/proxy/port_holder.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/foreign_caddy.hpp"
#include "support/private_network.hpp"
#include "support/scoped_env.hpp"
#include "support/tmp_dir.hpp"
#include "support/shown.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace tolvex::commands::doctor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Writes an executable shell script that stands in for a program, creating its directory first.
// The execute right is set after writing, since a newly written file has none and the lookups look
// for a program that can be run. An empty body gives a script that does nothing and succeeds.
void script(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    test::write_text(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
}

Check pass(CheckName n) { return {n, CheckStatus::Pass, "ok " + std::string(json_name(n))}; }

TEST(DoctorReport, SummaryCountsWarningsAsPassing) {
    std::vector<Check> checks;
    // Relies on the check names having the values 0 to 9 in the order of the report. The later
    // expectations depend on it: 0 is the daemon, 4 is caddy and 9 is the toolchain environment.
    for (int i = 0; i < 10; ++i) {
        checks.push_back(pass(static_cast<CheckName>(i)));
    }
    // Cuts out what follows the last blank line, which is the summary alone.
    EXPECT_EQ(render_report(checks).substr(render_report(checks).rfind("\n\n") + 2), "All 10 checks passed.\n");
    // A warning still counts as passed, so the number stays at 10 and the warning is only
    // mentioned. The two failures that follow bring it to 10 - 2 = 8. Once the warning is gone and
    // one failure is left, it is 9 with no note in brackets.
    checks[3].status = CheckStatus::Warn;
    EXPECT_TRUE(render_report(checks).ends_with("\n\n10/10 checks passed (1 warning(s)).\n"));
    checks[4].status = CheckStatus::Fail;
    checks[5].status = CheckStatus::Fail;
    EXPECT_TRUE(render_report(checks).ends_with("\n\n8/10 checks passed (1 warning(s)).\n"));
    checks[3].status = CheckStatus::Pass;
    checks[5].status = CheckStatus::Pass;
    const std::string text = render_report(checks);
    EXPECT_TRUE(text.ends_with("\n\n9/10 checks passed.\n"));
    // The colours are terminal codes: 32 is green, 31 is red, and 39 goes back to the default.
    // Only the status word is coloured, not the message after it.
    EXPECT_TRUE(test::shown(text).starts_with("Tolvex Doctor\n\n  \x1b[32mpass\x1b[39m ok daemon\n")) << text;
    EXPECT_NE(test::shown(text).find("\n  \x1b[31mFAIL\x1b[39m ok caddy\n"), std::string::npos);

    checks[0].status = CheckStatus::Warn;
    // Parsed into the ordered kind of document, which keeps the keys as they were written; the
    // plain kind would sort them and hide a change in their order. Check 0 shows the two fields
    // side by side: `passed` is true although `status` is "warn".
    const auto doc = nlohmann::ordered_json::parse(render_report_json(checks));
    EXPECT_EQ(doc["passed"], 9);
    EXPECT_EQ(doc["total"], 10);
    EXPECT_EQ(doc["checks"][0].dump(), R"({"message":"ok daemon","name":"daemon","passed":true,"status":"warn"})");
    EXPECT_EQ(doc["checks"][4].dump(), R"({"message":"ok caddy","name":"caddy","passed":false,"status":"fail"})");
    EXPECT_EQ(doc["checks"][9]["name"], "toolchain_env");
}

TEST(DoctorChecks, DaemonVerdicts) {
    // The probe's second value is the daemon's protocol and the third is this program's. The
    // second is empty when there is no daemon, or when a daemon is too old to report one, which
    // has a wording of its own further down.
    EXPECT_EQ(daemon_check({DaemonProbe::Kind::Connected, std::nullopt, 39}).message, "Daemon is running");
    EXPECT_EQ(daemon_check({DaemonProbe::Kind::NotRunning, std::nullopt, 39}),
              (Check{CheckName::Daemon, CheckStatus::Fail, "Daemon is not running. Start with: tolvex up"}));
    // This build is a source build, which `tolvex update` cannot update.
    EXPECT_EQ(daemon_check({DaemonProbe::Kind::Skewed, 38, 39}).message,
              "Daemon speaks protocol 38, this CLI speaks 39 — one of them is out of date. Restart the daemon with "
              "this build's program: tolvex daemon stop && tolvex up");
    EXPECT_EQ(shell_environment_check(std::nullopt, true).message,
              "The daemon did not report its environment: it is older than this program. Restart it: tolvex daemon "
              "stop && tolvex up");
    // One that installs releases is told to update.
    test::ScopedEnv from_releases("TOLVEX_UPDATE_FROM_RELEASES", "1");
    EXPECT_EQ(daemon_check({DaemonProbe::Kind::Skewed, 38, 39}).message,
              "Daemon speaks protocol 38, this CLI speaks 39 — one of them is out of date. Restart Tolvex, or run: "
              "tolvex update");
    EXPECT_EQ(daemon_check({DaemonProbe::Kind::Skewed, std::nullopt, 39}).message,
              "Daemon predates the version handshake, this CLI speaks 39 — one of them is out of date. Restart "
              "Tolvex, or run: tolvex update");
    EXPECT_EQ(shell_environment_check(std::nullopt, true).message,
              "The daemon did not report its environment. Update it with: tolvex update");
}

TEST(DoctorChecks, ResolverFileNamesTheQueryEndpoint) {
    test::TmpDir dir;
    const std::pair<std::string, QueryEndpoint> cases[] = {
        {"nameserver 127.0.0.2\nport 53\n", {"127.0.0.2", 53}},
        {"port +53\r\n", {"127.0.0.1", 53}},
        {"port 53\nport 70000\nport 5x\nport +\n", {"127.0.0.1", 53}},
        {"nameserver 10.0.0.1\nnameserver 10.0.0.2\nnameserver   \n", {"10.0.0.2", 5354}},
        {"[Resolve]\nDNS=127.0.0.3:5355\nDomains=~test\n", {"127.0.0.3", 5355}},
        {"", {"127.0.0.1", 5354}},
    };
    for (const auto& [text, expected] : cases) {
        test::write_text(dir / "resolver", text);
        EXPECT_EQ(resolver_query_endpoint(dir / "resolver"), expected) << text;
    }
    // A missing file, or a directory in its place, gives the default endpoint and not an error.
    EXPECT_EQ(resolver_query_endpoint(dir / "missing"), QueryEndpoint{});
    fs::create_directories(dir / "a-directory");
    EXPECT_EQ(resolver_query_endpoint(dir / "a-directory"), QueryEndpoint{});
}

TEST(DoctorChecks, DigAndCurlAreAskedWithTheirFixedArguments) {
    test::TmpDir dir;
    const fs::path bin = dir / "bin";
    // Notes its arguments and prints an address only when asked on port 53, but exits with 0 in
    // both cases. That separates a real answer from mere success of the program. The name is the
    // first argument and the server the second, so `-p` and the port are the third and the fourth.
    script(bin / "dig", "echo \"$@\" >> \"" + (dir / "dig.args").string() + "\"\n[ \"$3\" = -p ] && [ \"$4\" = 53 ] "
                        "&& echo 127.0.0.1\nexit 0\n");
    // The socket request is refused (404); another program's Caddy would answer 200 on 127.0.0.1:2019.
    script(bin / "curl", "echo \"$@\" >> \"" + (dir / "curl.args").string() +
                             "\"\nfor a; do last=$a; done\n[ \"$last\" = http://127.0.0.1:2019/config/ ] && printf 200 "
                             "|| printf 404\n");
    // The scripts' directory comes first, so they are found before a real `dig` or `curl` on the
    // machine.
    test::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");

    EXPECT_TRUE(dig_answers("test", {"127.0.0.2", 53}));
    // Exit status 0 without an answer is no answer.
    EXPECT_FALSE(dig_answers("dev", {"127.0.0.1", 5354}));
    EXPECT_EQ(test::read_text(dir / "dig.args"), "test.test @127.0.0.2 -p 53 +short +time=2 +tries=1\n"
                                                 "test.dev @127.0.0.1 -p 5354 +short +time=2 +tries=1\n");
    const QueryEndpoint endpoint{"127.0.0.153", 53};
    // The first argument says whether `dig` was found. Without it nothing could be asked, so the
    // message is about the missing tool and not about dnsmasq.
    EXPECT_EQ(dnsmasq_check(true, ResolverAnswer::None, endpoint).message, "dnsmasq is not responding on 127.0.0.1");
    EXPECT_EQ(dnsmasq_check(false, ResolverAnswer::None, endpoint).message,
              "Cannot check: `dig` not found. Install with: sudo apt-get install bind9-dnsutils");
    EXPECT_EQ(dnsmasq_check(true, ResolverAnswer::Ours, endpoint).status, CheckStatus::Pass);
    const Check other = dnsmasq_check(true, ResolverAnswer::Other, endpoint);
    EXPECT_EQ(other.status, CheckStatus::Fail);
    EXPECT_EQ(other.message, "Something other than this Tolvex's dnsmasq answers on 127.0.0.153 port 53, where the "
                             "resolver sends the names: another user's or another service's DNS server");

    EXPECT_FALSE(caddy_admin_responds(*app::AppDataDir::open(dir / "data"))) << "only this Tolvex's own admin socket counts";
    // The log holds a single request, the one over the socket in the data directory, so there was
    // no second try on the TCP port. It must be read before the two calls below, which append to
    // the same file.
    EXPECT_EQ(test::read_text(dir / "curl.args"),
              "-s -o /dev/null -w %{http_code} --max-time 2 --unix-socket " + (dir / "data" / "caddy" / "admin.sock").string() +
                  " http://localhost/config/\n");
    EXPECT_FALSE(curl_admin_ok({"http://localhost/config/"}));
    EXPECT_TRUE(curl_admin_ok({"http://127.0.0.1:2019/config/"}));
    // Without a known holder of the port the message stops at the plain fact. A holder adds the
    // port and its name, followed either by a command to run or by a sentence of advice.
    EXPECT_EQ(caddy_check(false).message, "Caddy proxy is not responding");
    // Another member's proxy: what this user can do instead, no command.
    EXPECT_EQ(caddy_check(false, ForeignProxyHolder{80, "the Caddy of another Tolvex (user alice, PID 7)",
                                                    std::nullopt, "Wait for alice."})
                  .message,
              "Caddy proxy is not responding; port 80 is held by the Caddy of another Tolvex (user alice, PID 7). "
              "Wait for alice.");

    // Found through the scripts' directory set on PATH above, whether or not the machine has a
    // real `dig`.
    EXPECT_TRUE(which("dig"));
    EXPECT_FALSE(which("no-such-program-anywhere"));
}

// The caddy package's own Caddy, running as its system service runs it,
// holds port 80 and answers its admin API on 127.0.0.1:2019: the check
// fails and names it, with the command that frees the port.
TEST(DoctorChecks, AnotherProgramsCaddyIsNotThisTolvexsProxy) {
    if (::access("/usr/bin/caddy", X_OK) != 0) {
        GTEST_SKIP() << "caddy is not installed (scripts/install-deps installs it)";
    }
    // Ports 80 and 2019 have to be free and must not disturb the machine, so the test gets a
    // network of its own first. Being declared before the Caddy, it is also destroyed after it.
    test::PrivateNetwork network;
    ASSERT_TRUE(network.ok()) << "needs a private network namespace (root)";
    test::TmpDir dir;
    EXPECT_EQ(foreign_proxy_holder(dir / "data"), std::nullopt) << "nothing on the ports yet";
    auto holder = test::ForeignCaddy::system_service();
    ASSERT_EQ(holder.why_not(), "");
    // A process that has started does not listen at once, so the admin API is polled for up to 20
    // seconds. The checks below mean something only when the other Caddy really answers.
    ASSERT_TRUE(test::eventually([] { return curl_admin_ok({"http://127.0.0.1:2019/config/"}); }, 20s))
        << "the other Caddy's admin API answers";

    EXPECT_FALSE(caddy_admin_responds(*app::AppDataDir::open(dir / "data")));
    const auto other = foreign_proxy_holder(dir / "data");
    // A service that systemd runs has to be disabled, or it would hold the port again after the
    // next boot; without systemd only the process can be stopped. The PID differs from run to run,
    // so the expected texts are put together here.
    const std::string command = proxy::systemd_runs() ? std::string("sudo systemctl disable --now caddy")
                                                      : fmt::format("sudo kill {}", holder.pid());
    EXPECT_EQ(other, (std::optional<ForeignProxyHolder>(ForeignProxyHolder{
                         80, fmt::format("the system's Caddy service (/etc/caddy/Caddyfile, PID {})", holder.pid()),
                         command, std::nullopt})));
    const Check check = caddy_check(false, other);
    EXPECT_EQ(check.status, CheckStatus::Fail);
    EXPECT_EQ(check.message,
              fmt::format("Caddy proxy is not responding; port 80 is held by the system's Caddy service "
                          "(/etc/caddy/Caddyfile, PID {}). Run: {}",
                          holder.pid(), command));
}

TEST(DoctorChecks, NodeCountsManagedVersionsBeforeTheSystemOne) {
    test::TmpDir dir;
    const fs::path data = dir / "data";
    EXPECT_TRUE(installed_node_versions(*app::AppDataDir::open(data)).empty());
    script(data / "runtimes" / "node" / "v20.1.0" / "bin" / "node", "");
    script(data / "runtimes" / "node" / "v22.3.4" / "bin" / "node", "");
    // The versions come back newest first, not in the order they were created: v22.3.4 stands
    // before v20.1.0.
    const auto versions = installed_node_versions(*app::AppDataDir::open(data));
    // The system's Node is passed in as well but not mentioned, because managed versions take
    // precedence. It appears only when the list is empty, and with neither of them the check
    // fails.
    EXPECT_EQ(node_check(versions, fs::path("/usr/bin/node")).message, "2 version(s) installed (v22.3.4, v20.1.0)");
    EXPECT_EQ(node_check({}, fs::path("/usr/bin/node")).message,
              "Using your system Node (/usr/bin/node). Tolvex manages no versions — install one with: tolvex node "
              "install lts");
    EXPECT_EQ(node_check({}, std::nullopt),
              (Check{CheckName::Node, CheckStatus::Fail, "No Node.js on this machine. Run: tolvex node install lts"}));

    // A node only in the shim directories is no system node.
    script(data / "shims" / "node", "");
    script(data / "bin" / "node", "");
    script(dir / "mine" / "node", "");
    {
        // The inner scope puts PATH back before the next one is set. Both directories of Tolvex
        // hold an executable `node` here, so only leaving them out on purpose can give an empty
        // result.
        test::ScopedEnv path("PATH", (data / "shims").string() + ":" + (data / "bin").string());
        EXPECT_EQ(system_node(data), std::nullopt);
    }
    // The shim directory still comes first, so the search has to pass over it and go on to the
    // next entry.
    test::ScopedEnv path("PATH", (data / "shims").string() + ":" + (dir / "mine").string());
    EXPECT_EQ(system_node(data), dir / "mine" / "node");
}

TEST(DoctorChecks, ShimsInTheirOrderOfPrecedence) {
    // One status is changed step by step, and each expectation builds on the fields set before it,
    // so the steps cannot be reordered on their own.
    shims::ShimStatus status;
    status.alias_dir = "/h/.tolvex/bin";
    EXPECT_EQ(shim_check(status).message, "Shims not installed. Run: tolvex install-shims --patch-profile");
    status.shims_installed = true;
    EXPECT_EQ(shim_check(status).message, "Shims installed but not in PATH. Run: tolvex install-shims --patch-profile");
    // The profiles are named: those that carry the block and what this
    // shell lacks, or those that still miss it.
    status.missing_from_path = {"/h/.tolvex/shims", "/h/.tolvex/bin"};
    status.profiles_with_block = {"/h/.profile", "/h/.zshenv"};
    status.profiles_without_block = {"/h/.bashrc"};
    EXPECT_EQ(shim_check(status), (Check{CheckName::Shims, CheckStatus::Fail,
                                         "Shims installed but not in PATH (/h/.bashrc does not put them there). Run: "
                                         "tolvex install-shims --patch-profile"}));
    // The same profile is still missing the block, but this shell already has the directories on
    // PATH. What works now but would fail in another shell is a warning and no longer a failure.
    status.path_configured = true;
    EXPECT_EQ(shim_check(status), (Check{CheckName::Shims, CheckStatus::Warn,
                                         "Shims installed and in PATH, but /h/.bashrc does not put them on PATH for "
                                         "other shells. Run: tolvex install-shims --patch-profile"}));
    // Now the reverse: the three profiles are all set up and only the running shell lacks the
    // directories. That is a warning too, and the remedy is a new shell, not another install.
    status.path_configured = false;
    status.profiles_with_block.push_back("/h/.bashrc");
    status.profiles_without_block.clear();
    status.profile_configured = true;
    EXPECT_EQ(shim_check(status), (Check{CheckName::Shims, CheckStatus::Warn,
                                         "Shims installed and /h/.profile, /h/.zshenv and /h/.bashrc put them on PATH, "
                                         "but this shell's PATH lacks /h/.tolvex/shims and /h/.tolvex/bin: it started "
                                         "before that, or reads none of those files. Open a new terminal, or run: exec "
                                         "$SHELL"}));
    status.path_configured = true;
    EXPECT_EQ(shim_check(status), (Check{CheckName::Shims, CheckStatus::Pass, "Shims installed and in PATH"}));
    // Shims whose program is gone run nothing of Tolvex's.
    EXPECT_EQ(shim_check(status, fs::path("/h/.tolvex/bin/tolvex")),
              (Check{CheckName::Shims, CheckStatus::Fail,
                     "Shims installed, but the tolvex program they run is missing (/h/.tolvex/bin/tolvex). Run: "
                     "tolvex install-shims"}));
    // PATH and profiles are still fine here, so the note about the old location has to come ahead
    // of the verdict that would otherwise be a pass.
    status.legacy_shims_present = true;
    EXPECT_EQ(shim_check(status).message, "Shims are still in the old location (/h/.tolvex/bin). They work; Tolvex "
                                          "moves them on its next start, or run: tolvex install-shims --patch-profile");
}

// The program the shims run: the machine-wide copy, else the data
// directory's; missing only when neither is there to run.
TEST(DoctorChecks, TheShimProgramIsMissingOnlyWhenNoPlaceHoldsOne) {
    test::TmpDir dir;
    const fs::path data = dir / "data";
    // With the machine-wide copy in place nothing could be missing, and the expectation below
    // could not be met.
    if (::access("/usr/local/lib/tolvex/bin/tolvex", X_OK) == 0) {
        GTEST_SKIP() << "this machine has the machine-wide program";
    }
    // When neither copy is there, the path reported is the one in the data directory.
    EXPECT_EQ(shim_program_missing(data), data / "bin" / "tolvex");
    script(data / "bin" / "tolvex", "");
    EXPECT_EQ(shim_program_missing(data), std::nullopt);
}

TEST(DoctorChecks, CompletionNeedsCompinitOnlyInZsh) {
    // The first argument is the profile's text, empty when it could not be read, and the second
    // says whether the shell is zsh. The same line for `COMPLETE=bash` is enough with false and
    // lacks `compinit` with true, so the shell decides and not the text.
    EXPECT_EQ(completion_state(std::nullopt, true), CompletionState::ProfileUnreadable);
    EXPECT_EQ(completion_state("export A=1\n", false), CompletionState::NotSetUp);
    EXPECT_EQ(completion_state("source <(COMPLETE=bash tolvex)\n", false), CompletionState::SetUp);
    EXPECT_EQ(completion_state("source <(COMPLETE=bash tolvex)\n", true), CompletionState::MissingCompinit);
    EXPECT_EQ(completion_state("compinit\nsource <(COMPLETE=zsh tolvex)\n", true), CompletionState::SetUp);
    EXPECT_EQ(completion_check(CompletionState::MissingCompinit, "/h/.zshrc").message,
              "Shell completion is configured, but /h/.zshrc never runs `compinit`, so                  nothing "
              "registers it. Add this above the Tolvex block:                  autoload -Uz compinit && compinit");
    // Completion that is not set up is only worth a warning, as nothing else depends on it here.
    EXPECT_EQ(completion_check(CompletionState::NotSetUp, "p").status, CheckStatus::Warn);
}

TEST(DoctorChecks, LoginAgentAndToolchainEnvironment) {
    using LoginAgentState = login_agent::State;
    struct Case {
        LoginAgentState state;
        bool program_present;
        CheckStatus status;
        std::string message;
    };
    // Whether the program is there makes a difference only for an enabled agent in these cases.
    // Without a login agent both values give the same pass, so a machine that cannot have one does
    // not show a lasting warning.
    const Case cases[] = {
        {LoginAgentState::Enabled, true, CheckStatus::Pass, "Tolvex's services start at login"},
        {LoginAgentState::Enabled, false, CheckStatus::Warn,
         "registered at login but /usr/local/lib/tolvex/bin/tolvex is missing — reinstall Tolvex to restore it"},
        // Installed, not enabled: the command that enables it.
        {LoginAgentState::Disabled, true, CheckStatus::Warn,
         "installed but not enabled — Tolvex's services start with the first command that needs them. To start "
         "them at login: systemctl --user enable tolvex-daemon.service"},
        // Nothing to enable: a note, not a warning.
        {LoginAgentState::Unavailable, true, CheckStatus::Pass,
         "no login agent here (it comes with the system install and needs a systemd user manager) — the daemon "
         "starts with the first command that needs it"},
        {LoginAgentState::Unavailable, false, CheckStatus::Pass,
         "no login agent here (it comes with the system install and needs a systemd user manager) — the daemon "
         "starts with the first command that needs it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(login_agent_check(c.state, c.program_present), (Check{CheckName::LoginAgent, c.status, c.message}));
    }

    // The second argument says whether the daemon was reached. With false, the absence of a report
    // means there was nobody to ask; with true, it means an old daemon.
    EXPECT_EQ(shell_environment_check(std::nullopt, false).message,
              "Can't check the toolchain environment without a running daemon");
    environment::EnvironmentDiagnostics diagnostics;
    diagnostics.summary = "read your zsh login shell";
    // Only the number of entries is reported, never their names. Two of them give the plural and
    // one the singular.
    diagnostics.only_in_shell = {"/a", "/b"};
    EXPECT_EQ(shell_environment_check(diagnostics, true),
              (Check{CheckName::ToolchainEnv, CheckStatus::Pass,
                     "Tolvex read your zsh login shell, and it sees 2 more environment variables than it was started "
                     "with"}));
    diagnostics.only_in_shell = {"/a"};
    EXPECT_EQ(shell_environment_check(diagnostics, true).message,
              "Tolvex read your zsh login shell, and it sees 1 more environment variable than it was started with");
    // A stale reading replaces the sentence about the number of variables, although one is still
    // listed.
    diagnostics.stale = true;
    EXPECT_EQ(shell_environment_check(diagnostics, true).message,
              "Tolvex read your zsh login shell. It will read your shell again on the next start");
    // A failed reading outranks a stale one, which is still set here. Until a reason is given the
    // summary takes its place after the dash, and the count is now that of the daemon's PATH
    // entries, two in this case.
    diagnostics.degraded = true;
    diagnostics.daemon_path = {"/usr/bin", "/bin"};
    EXPECT_EQ(shell_environment_check(diagnostics, true).message,
              "Tolvex could not read your login shell — read your zsh login shell. Your projects run against 2 PATH "
              "entries");
    diagnostics.degraded_reason = "it timed out";
    EXPECT_EQ(shell_environment_check(diagnostics, true).message,
              "Tolvex could not read your login shell — it timed out. Your projects run against 2 PATH entries");
}

} // namespace
} // namespace tolvex::commands::doctor
