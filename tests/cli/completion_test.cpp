#include "cli/completion.hpp"

#include "cli/tree.hpp"
#include "core/base/terminal_text.hpp"
#include "core/daemon/listing.hpp"
#include "roster_fixture.hpp"
#include "support/fake_daemon.hpp"
#include "support/test_paths.hpp"
#include "support/scoped_env.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

namespace tolvex::completion {
namespace {

using daemon::ListedUnit;
using units::UnitKind;

using cli::testing::bare;
using cli::testing::nid;
using cli::testing::project;
using cli::testing::service;

std::vector<std::string> values_of(const std::vector<Candidate>& cs) {
    std::vector<std::string> out;
    for (const auto& c : cs) {
        out.push_back(c.value.unescaped());
    }
    return out;
}

const std::vector<UnitKind> kAll{};
const std::vector<UnitKind> kDrivable{UnitKind::Project, UnitKind::Service, UnitKind::Stack};
const std::vector<UnitKind> kProjects{UnitKind::Project};
// Where a fetch must succeed, a budget a loaded machine cannot miss.
constexpr std::chrono::milliseconds kGenerous{20'000};

TEST(UnitCandidates, MatchDisplayNamesByPrefixAndKeepTheTypedKind) {
    const std::vector<ListedUnit> roster{project(1, "prod-api"), service(2, "postgres"), project(3, "api-proxy"),
                                         project(4, "Web")};
    auto got = candidates_from("pro", kDrivable, roster);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].value.unescaped(), "prod-api");
    ASSERT_TRUE(got[0].help);
    EXPECT_EQ(got[0].help->unescaped(), "project · /src/prod-api · prod-api");

    EXPECT_EQ(values_of(candidates_from("project:w", kDrivable, roster)), std::vector<std::string>{"project:Web"});
    EXPECT_EQ(values_of(candidates_from("Project:w", kDrivable, roster)), std::vector<std::string>{"Project:Web"});
    EXPECT_TRUE(candidates_from("service:w", kDrivable, roster).empty());
    // One allowed kind: the detail alone is the help.
    EXPECT_EQ(candidates_from("we", kProjects, roster),
              (std::vector<Candidate>{{terminal::Outside("Web"), terminal::Outside("/src/Web · Web")}}));
    EXPECT_EQ(values_of(candidates_from("p", kProjects, roster)), std::vector<std::string>{"prod-api"});
}

TEST(UnitCandidates, SharedNamesAreToldApartBySelector) {
    const std::vector<ListedUnit> roster{project(1, "web"), service(2, "web")};
    auto typed = candidates_from("w", kAll, roster);
    ASSERT_EQ(typed.size(), 1u);
    EXPECT_EQ(typed[0].value.unescaped(), "web");
    ASSERT_TRUE(typed[0].help);
    EXPECT_TRUE(typed[0].help->unescaped().starts_with("project:web · project")) << typed[0].help->unescaped();

    EXPECT_EQ(values_of(candidates_from("", kAll, roster)), (std::vector<std::string>{"project:web", "service:web"}));
}

TEST(UnitCandidates, AUnitWithoutDetailGetsNoHelpUnderOneKind) {
    const std::vector<ListedUnit> roster{bare(1, UnitKind::Project, "solo"), bare(2, UnitKind::InfraDns, "DNS")};
    EXPECT_EQ(candidates_from("s", kProjects, roster), (std::vector<Candidate>{{terminal::Outside("solo"), std::nullopt}}));
    EXPECT_EQ(candidates_from("infra:d", kAll, roster), (std::vector<Candidate>{{terminal::Outside("infra:DNS"), terminal::Outside("infra")}}));
}

TEST(UnitCandidates, ANameThatReadsAsAnOptionIsOfferedWithItsKind) {
    const std::vector<ListedUnit> roster{project(1, "-rf"), service(2, "--all")};
    EXPECT_EQ(values_of(candidates_from("", kDrivable, roster)),
              (std::vector<std::string>{"project:-rf", "service:--all"}));
    EXPECT_EQ(values_of(candidates_from("project:-", kDrivable, roster)), std::vector<std::string>{"project:-rf"});
}

// What bash makes of `typed` followed by `inserted` and the quote it closes
// after a single match (unless the word already ends on it): the one word
// it reads, printed between brackets.
std::string bash_reads(const std::string& inserted, OpenQuote open) {
    const std::string q = open == OpenQuote::Single ? "'" : open == OpenQuote::Double ? "\"" : "";
    const std::string line = "printf '<%s>' " + q + inserted + (!q.empty() && inserted.ends_with(q) ? "" : q);
    test::TmpDir dir;
    std::ofstream(dir / "line") << line << "\n";
    const std::string command = "cd '" + dir.path().string() + "' && bash --norc --noprofile line && ls";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[512];
    std::size_t n = 0;
    while (pipe != nullptr && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, n);
    }
    if (pipe != nullptr) {
        ::pclose(pipe);
    }
    return out;
}

TEST(BashQuoting, EveryValueIsOneWordHoldingItselfInEachQuote) {
    const std::vector<std::pair<std::string, std::string>> values = {
        {"plain", "web-app_2.0:x@y"},
        {"blanks", "my app"},
        {"substitution", "my app $(touch pwned)"},
        {"backticks", "a `touch pwned` b"},
        {"separator", "a; touch pwned #"},
        {"quotes", "say \"hi\" it's"},
        {"backslash", "back\\slash\\"},
        {"expansion", "~user $HOME ${x} *.c {a,b} !! !x"},
        {"line break", "two\nlines; touch pwned"},
        {"control", "esc\x1b]52;c;cHduZWQ=\x07 \t bell\x7f"},
        {"bidi and separator", "bidi\u202eevil\u2028next"},
        {"not UTF-8", "bad\xff\xfe"},
        {"non-ASCII", "caf\u00e9 \u6f22\u5b57"},
    };
    for (const auto& [what, value] : values) {
        for (const auto open : {OpenQuote::None, OpenQuote::Single, OpenQuote::Double}) {
            SCOPED_TRACE(what + " in quote " + std::to_string(static_cast<int>(open)));
            const std::string inserted = quoted_for_bash(value, open);
            // The line holds nothing a terminal acts on, and no line break.
            EXPECT_EQ(terminal::field(inserted), inserted);
            EXPECT_EQ(inserted.find_first_of("\x1b\x07\n\t"), std::string::npos);
            // "line" is the only file: nothing ran.
            EXPECT_EQ(bash_reads(inserted, open), "<" + value + ">line\n");
        }
    }
    EXPECT_EQ(quoted_for_bash("web", OpenQuote::None), "web");
    EXPECT_EQ(quoted_for_bash("my app", OpenQuote::None), "my\\ app");
    EXPECT_EQ(quoted_for_bash("my app", OpenQuote::Double), "my app");
    EXPECT_EQ(quoted_for_bash("it's", OpenQuote::Single), "it'$'\\x27''s");
}

// --- the roster fetch against a stand-in daemon --------------------------------

json::Value listing(const std::vector<ListedUnit>& rows) {
    auto out = json::Value::array();
    for (const auto& row : rows) {
        out.push_back(daemon::to_json<json::Value>(row));
    }
    return out;
}

struct Daemon {
    test::TmpDir dir;
    std::filesystem::path socket = dir / "tolvex.sock";
    test::FakeDaemon daemon{socket};

    explicit Daemon(std::vector<ListedUnit> rows, std::uint32_t protocol = 39) {
        daemon.on("server_info", [protocol](const test::FakeRequest& r) {
            return test::FakeReply::result(r, test::server_info_result(protocol));
        });
        daemon.on("list_units", [rows](const test::FakeRequest& r) { return test::FakeReply::result(r, listing(rows)); });
    }
};

TEST(Roster, ComesFromARunningDaemonOfTheSameProtocol) {
    Daemon d({project(1, "web"), service(2, "postgres")});
    auto rows = roster(d.socket, kGenerous);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].unit.display_name, "web");
    EXPECT_EQ(d.daemon.methods(), (std::vector<std::string>{"server_info", "list_units"}));
    EXPECT_EQ(d.daemon.connections(), 2);
}

TEST(Roster, IsNothingForAnotherProtocolNoDaemonOrASlowOne) {
    Daemon older({project(1, "web")}, 38);
    EXPECT_FALSE(roster(older.socket, kGenerous));
    EXPECT_EQ(older.daemon.methods(), std::vector<std::string>{"server_info"});

    test::TmpDir empty;
    EXPECT_FALSE(roster(empty / "tolvex.sock"));
    EXPECT_FALSE(std::filesystem::exists(empty / "tolvex.sock"));

    Daemon slow({project(1, "web")});
    slow.daemon.on("list_units", [](const test::FakeRequest& r) {
        auto reply = test::FakeReply::result(r, json::Value::array());
        reply.delay = std::chrono::seconds(30);
        return reply;
    });
    EXPECT_FALSE(roster(slow.socket, std::chrono::milliseconds(100)));
    slow.daemon.stop();
}

// A reply that never comes while the test runs (the stand-in's stop ends it).
test::FakeReply never(const test::FakeRequest& r) {
    auto reply = test::FakeReply::result(r, json::Value::array());
    reply.delay = std::chrono::hours(1);
    return reply;
}

TEST(Roster, TheProductsBudgetEndsAFetchTheDaemonNeverAnswers) {
    // Whatever the load, a daemon that never answers yields nothing; a
    // budget that failed to end the fetch would hold it for an hour, so the
    // test gives it a minute and then frees it by stopping the stand-in.
    for (const char* silent : {"server_info", "list_units"}) {
        Daemon d({project(1, "web")});
        d.daemon.on(silent, never);
        std::promise<std::optional<std::vector<ListedUnit>>> done;
        auto fetched = done.get_future();
        std::thread fetch([&] { done.set_value(roster(d.socket)); });
        const bool returned = fetched.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
        d.daemon.stop();
        fetch.join();
        EXPECT_TRUE(returned) << silent;
        EXPECT_FALSE(fetched.get()) << silent;
    }
}

TEST(Roster, BudgetIsTheProductsUnlessATestAsksForMore) {
    using std::chrono::milliseconds;
    const std::vector<std::pair<const char*, milliseconds>> cases{
        {nullptr, kRosterBudget}, {"", kRosterBudget},       {"60000", milliseconds(60'000)},
        {"1", milliseconds(1)},   {"0400", milliseconds(400)}, {"0", kRosterBudget},
        {"60001", kRosterBudget}, {"-5", kRosterBudget},      {"+5", kRosterBudget},
        {" 5", kRosterBudget},    {"5ms", kRosterBudget},     {"99999999999999999999", kRosterBudget},
    };
    for (const auto& [given, expected] : cases) {
        EXPECT_EQ(roster_budget(given), expected) << (given ? given : "(unset)");
    }
}

TEST(Roster, FailedListingIsNothing) {
    Daemon d({});
    d.daemon.on("list_units", [](const test::FakeRequest& r) { return test::FakeReply::error(r, -32000, "boom"); });
    EXPECT_FALSE(roster(d.socket, kGenerous));
}

using test::ScopedEnv;

TEST(Candidates, UseTheDataDirectoryOfTheEnvironment) {
    Daemon d({project(1, "web")});
    test::TmpDir home;
    {
        ScopedEnv data_dir("TOLVEX_DATA_DIR", d.dir.path().string());
        ScopedEnv h("HOME", home.path().string());
        EXPECT_EQ(values_of(candidates("w", kProjects, kGenerous)), std::vector<std::string>{"web"});
        EXPECT_TRUE(candidates(std::string("\xff", 1), kProjects).empty());
    }
    {
        ScopedEnv data_dir("TOLVEX_DATA_DIR", std::nullopt);
        ScopedEnv h("HOME", std::nullopt);
        EXPECT_TRUE(candidates("w", kProjects).empty());
    }
    std::filesystem::create_directory(home / ".tolvex");
    test::FakeDaemon at_home(home / ".tolvex" / "tolvex.sock");
    at_home.on("list_units",
               [](const test::FakeRequest& r) { return test::FakeReply::result(r, listing({project(2, "www")})); });
    ScopedEnv data_dir("TOLVEX_DATA_DIR", std::nullopt);
    ScopedEnv h("HOME", home.path().string());
    EXPECT_EQ(values_of(candidates("w", kProjects, kGenerous)), std::vector<std::string>{"www"});
}

// --- the engine over the command tree ------------------------------------------

struct Engine {
    cli::grammar::Command root = cli::build_command(std::nullopt);
    std::vector<std::pair<std::string, cli::grammar::UnitCompleter>> asked;

    std::vector<std::string> operator()(std::vector<std::string> words) {
        words.insert(words.begin(), "tolvex");
        UnitSource units = [this](std::string_view current, cli::grammar::UnitCompleter c) {
            asked.emplace_back(std::string(current), c);
            return std::vector<Candidate>{{terminal::Outside("unit-" + std::string(current)), std::nullopt}};
        };
        return values_of(complete(root, words, words.size() - 1, units));
    }
};

TEST(Engine, CompletesSubcommandsOptionsValuesAndUnits) {
    using UC = cli::grammar::UnitCompleter;
    Engine e;
    EXPECT_EQ(e({"sta"}), (std::vector<std::string>{"status", "start", "stack"}));
    EXPECT_EQ(e({"de"}), std::vector<std::string>{});
    EXPECT_EQ(e({"daemon", ""}), (std::vector<std::string>{"start", "stop", "status", "help"}));
    EXPECT_EQ(e({"status", "--js"}), std::vector<std::string>{"--json"});
    EXPECT_EQ(e({"stop", "web", "--y"}), std::vector<std::string>{"--yes"});
    EXPECT_EQ(e({"completions", "f"}), std::vector<std::string>{"fish"});
    EXPECT_EQ(e({"_finish-uninstall", "--helper-handoff", "a"}), std::vector<std::string>{"absent"});
    EXPECT_EQ(e({"logs", "--tail", ""}), std::vector<std::string>{});

    EXPECT_EQ(e({"start", "pro"}), std::vector<std::string>{"unit-pro"});
    EXPECT_EQ(e({"--json", "stack", "add", "s", "a", "b"}), std::vector<std::string>{"unit-b"});
    EXPECT_EQ(e({"status", ""}), std::vector<std::string>{"unit-"});
    EXPECT_EQ(e({"project", "info", "w"}), std::vector<std::string>{"unit-w"});
    EXPECT_EQ(e({"data", "bindings", "w"}), std::vector<std::string>{"unit-w"});
    EXPECT_EQ(e({"data", "d1", "tables", "w"}), std::vector<std::string>{});
    EXPECT_EQ(e({"service", "start", "p"}), std::vector<std::string>{});
    EXPECT_EQ(e({"stack", "rm", "s", "m"}), std::vector<std::string>{});
    EXPECT_EQ(e.asked, (std::vector<std::pair<std::string, UC>>{{"pro", UC::Drivable},
                                                                 {"b", UC::Drivable},
                                                                 {"", UC::AllUnits},
                                                                 {"w", UC::Projects},
                                                                 {"w", UC::Projects}}));

    test::TmpDir dir;
    std::ofstream(dir / "bundle.zip") << "x";
    std::filesystem::create_directory(dir / "bundles");
    EXPECT_EQ(e({"report", "--save", (dir / "bun").string()}),
              (std::vector<std::string>{(dir / "bundle.zip").string(), (dir / "bundles/").string()}));
}

// --- the program and real shells -----------------------------------------------

struct Output {
    int status = -1;
    std::string out;
};

// Runs `command` with /bin/sh and the program's directory first on PATH.
Output run_shell(const std::string& command) {
    const std::string bin_dir = std::filesystem::path(test::kTolvexPath).parent_path().string();
    const std::string full = "PATH='" + bin_dir + "':\"$PATH\"; export PATH; " + command;
    Output result;
    FILE* pipe = ::popen(full.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        result.out.append(buffer, n);
    }
    int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string quoted(const std::string& s) {
    return "'" + s + "'";
}

TEST(Program, AnswersCompletionRequestsBeforeAnythingElse) {
    test::TmpDir home;
    const std::string env = "HOME=" + quoted(home.path().string()) + " TOLVEX_DATA_DIR= ";
    // No daemon: nothing, and none started.
    auto none = run_shell("env -u TOLVEX_DATA_DIR HOME=" + quoted(home.path().string()) +
                          " COMPLETE=bash _TOLVEX_COMPLETE_INDEX=2 tolvex -- tolvex start pro");
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "");
    EXPECT_FALSE(std::filesystem::exists(home / ".tolvex"));

    auto words = run_shell("COMPLETE=fish _TOLVEX_COMPLETE_INDEX=1 tolvex -- tolvex sta");
    EXPECT_EQ(words.out, "status\tShow registered units (projects, services and infrastructure) with "
                         "lifecycle and last failure. With no argument, prints an aligned table of every unit. With "
                         "`<unit>`, prints a detail view of that one unit" +
                             std::string(1, '\0') + "start\tStart a project, service or stack" + std::string(1, '\0') +
                             "stack\tManage stacks — runnable compositions of projects and services" +
                             std::string(1, '\0'));

    auto script = run_shell("COMPLETE=bash tolvex");
    EXPECT_EQ(script.status, 0);
    EXPECT_NE(script.out.find("complete -F _tolvex_complete tolvex"), std::string::npos);
    EXPECT_EQ(run_shell("COMPLETE= tolvex --version").out, "tolvex 0.11.1\n");
    EXPECT_EQ(run_shell("COMPLETE=0 tolvex --version").out, "tolvex 0.11.1\n");
    EXPECT_EQ(run_shell("COMPLETE=tcsh tolvex 2>/dev/null").status, 2);
}

TEST(Program, GivesUpOnADaemonThatNeverAnswersWithinItsOwnBudget) {
    Daemon d({project(1, "prod-api")});
    std::promise<void> probed;
    auto asked = probed.get_future();
    std::atomic<bool> once{false};
    d.daemon.on("server_info", [&](const test::FakeRequest& r) {
        if (!once.exchange(true)) {
            probed.set_value();
        }
        return never(r);
    });
    // The product's own budget; `timeout` is only the test's generous
    // deadline (status 124 if the program hung).
    auto ran = run_shell("TOLVEX_DATA_DIR=" + quoted(d.dir.path().string()) +
                         " COMPLETE=bash _TOLVEX_COMPLETE_INDEX=2 timeout 60 tolvex -- tolvex start pro");
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out, "");
    // It did ask: the silence, not a missed socket, is what it gave up on.
    EXPECT_EQ(asked.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    d.daemon.stop();
}

class Shells : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* shell : {"bash", "zsh", "fish"}) {
            if (run_shell(std::string("command -v ") + shell + " >/dev/null").status != 0) {
                GTEST_SKIP() << shell << " is not installed (scripts/install-test-deps installs it)";
            }
        }
    }

    // The roster the daemon of TOLVEX_DATA_DIR=dir lists. The stand-in
    // answers at once, but a loaded machine may still take longer than the
    // product's 400 ms to run the program, so these runs get a budget they
    // cannot miss (the budget itself is tested above and below).
    Daemon daemon{{project(1, "web"), service(2, "postgres"), project(3, "api")}};
    std::string env = "TOLVEX_DATA_DIR=" + quoted(daemon.dir.path().string()) + " _TOLVEX_COMPLETE_BUDGET_MS=60000 ";
};

// One step of typing: the keys, then what the screen shows before the next.
struct Typed {
    std::string keys;
    std::string until;
};

// What an interactive shell on a new terminal printed while each step's
// keys were typed into it (all at once: the shell reads them key by key, a
// completion finishing before the keys after it), each up to its first
// `until` (a minute at most for them all).
std::string type_into_shell(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                            const std::vector<Typed>& steps) {
    std::vector<std::string> env_s;
    for (const auto& [k, v] : env) {
        env_s.push_back(k + "=" + v);
    }
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_s) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    winsize size{};
    size.ws_row = 50;
    size.ws_col = 200;
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
        if (auto home = env.find("HOME"); home != env.end()) {
            (void)::chdir(home->second.c_str());
        }
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    std::string screen;
    if (pid < 0) {
        return screen;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    std::size_t seen = 0;
    for (const auto& step : steps) {
        (void)::write(master, step.keys.data(), step.keys.size());
        while (std::chrono::steady_clock::now() < deadline && screen.find(step.until, seen) == std::string::npos) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) {
                continue;
            }
            char chunk[4096];
            const ssize_t n = ::read(master, chunk, sizeof chunk);
            if (n <= 0) {
                break;
            }
            screen.append(chunk, static_cast<std::size_t>(n));
        }
        seen = screen.size();
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(master);
    return screen;
}

std::string type_into_shell(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                            const std::string& typed, const std::string& until) {
    return type_into_shell(argv, env, {Typed{typed, until}});
}

// The arguments a command line completed with TAB ran with, as the shell
// split them: "<tolvex><status><System helper>".
std::string completed_arguments(const std::string& screen) {
    const auto at = screen.find("<tolvex>");
    if (at == std::string::npos) {
        return "(not run) " + screen;
    }
    const auto end = std::min(screen.find_first_of("\r\n", at), screen.find("ok42", at));
    return screen.substr(at, end - at);
}

// Unit names with blanks, as the daemon's own units and the infrastructure
// are named, completed on the command line of the real shells and run.
class InteractiveShells : public ::testing::Test {
protected:
    void SetUp() override {
        bin_dir_ = std::filesystem::path(test::kTolvexPath).parent_path().string();
        const char* path = std::getenv("PATH");
        env_ = {{"PATH", bin_dir_ + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
                {"HOME", home_.path().string()},
                {"ZDOTDIR", home_.path().string()},
                {"INPUTRC", "/dev/null"},
                {"TERM", "xterm"},
                {"TOLVEX_DATA_DIR", daemon_.dir.path().string()},
                {"_TOLVEX_COMPLETE_BUDGET_MS", "60000"}};
    }

    // Each line, completed with TAB where it ends, then run with its words
    // printed one by one.
    std::vector<std::string> complete_and_run(const std::string& shell, const std::vector<std::string>& lines) {
        std::vector<std::string> out;
        for (const auto& line : lines) {
            std::string setup;
            std::string done = "; echo ok$((40+2))";
            std::vector<std::string> argv;
            if (shell == "bash") {
                argv = {"/bin/bash", "--norc", "--noprofile", "-i"};
                setup = "PS1='$ '; eval \"$(COMPLETE=bash tolvex)\"\n";
            } else if (shell == "zsh") {
                argv = {"/usr/bin/zsh", "-f", "-i"};
                setup = "PS1='%% '; bindkey -e; autoload -Uz compinit; compinit -u -D; "
                        "eval \"$(COMPLETE=zsh tolvex)\"\n";
            } else {
                argv = {"/usr/bin/fish", "--no-config", "-i"};
                setup = "COMPLETE=fish tolvex | source\n";
                done = "; echo ok(math 40+2)";
            }
            // TAB, then to the start of the line to print the words, and to
            // its end to say it ran.
            const std::string typed = setup + line + "\t\x01printf '<%s>' \x05" + done + "\n";
            out.push_back(completed_arguments(type_into_shell(argv, env_, typed, "ok42")));
        }
        return out;
    }

    Daemon daemon_{{bare(1, UnitKind::HelperBootstrap, "System helper"), bare(2, UnitKind::Daemon, "Tolvex daemon"),
                    bare(3, UnitKind::InfraDns, "DNS resolver"), bare(4, UnitKind::InfraProxy, "Reverse proxy"),
                    project(5, "web")}};
    test::TmpDir home_;
    std::string bin_dir_;
    std::map<std::string, std::string> env_;
};

TEST_F(InteractiveShells, NamesWithBlanksStayOneWord) {
    const std::vector<std::string> lines = {
        "tolvex status Sys",          // a bare prefix
        "tolvex status Tolvex\\ d",   // the blank typed escaped
        "tolvex status \"DNS r",      // inside a quote the user opened
        "tolvex status infra:Rev",    // after a kind
        "tolvex start we",
    };
    const std::vector<std::string> expected = {
        "<tolvex><status><System helper>", "<tolvex><status><Tolvex daemon>", "<tolvex><status><DNS resolver>",
        "<tolvex><status><infra:Reverse proxy>", "<tolvex><start><web>",
    };
    for (const char* shell : {"bash", "zsh", "fish"}) {
        SCOPED_TRACE(shell);
        if (run_shell(std::string("command -v ") + shell + " >/dev/null").status != 0) {
            GTEST_SKIP() << shell << " is not installed (scripts/install-test-deps installs it)";
        }
        EXPECT_EQ(complete_and_run(shell, lines), expected);
    }
}

TEST_F(Shells, BashCompletesCommandsAndUnitNamesThroughItsRegistrationScript) {
    auto complete_line = [&](const std::string& line) {
        // The words as bash splits such a line: at blanks, and around each
        // colon.
        return run_shell(env + "bash --norc --noprofile -c " +
                         quoted("eval \"$(COMPLETE=bash tolvex)\"; COMP_LINE=\"$0\"; COMP_POINT=${#COMP_LINE}; "
                                "read -ra ws <<< \"$COMP_LINE\"; [[ \"$COMP_LINE\" == *\" \" ]] && ws+=(\"\"); "
                                "COMP_WORDS=(); for w in \"${ws[@]}\"; do while [[ \"$w\" == *:* ]]; do "
                                "COMP_WORDS+=(\"${w%%:*}\" :); w=\"${w#*:}\"; done; COMP_WORDS+=(\"$w\"); done; "
                                "COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); "
                                "_tolvex_complete tolvex \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"; "
                                "printf \"%s\\n\" \"${COMPREPLY[@]}\"") +
                         " " + quoted(line))
            .out;
    };
    EXPECT_EQ(complete_line("tolvex sta"), "status\nstart\nstack\n");
    EXPECT_EQ(complete_line("tolvex start we"), "web\n");
    EXPECT_EQ(complete_line("tolvex --json start "), "web\npostgres\napi\n");
    // bash splits the word at the colon: the candidates lose the typed part.
    EXPECT_EQ(complete_line("tolvex start project:w"), "web\n");
    EXPECT_EQ(complete_line("tolvex completions z"), "zsh\n");
}

TEST_F(Shells, ZshGetsValuesWithTheirDisplaysAndHelp) {
    // compdef and _describe belong to the completion system; stand-ins show
    // what the script hands them: what is listed, and what is inserted.
    const std::string stand_ins =
        "compdef() { :; }; _describe() { print -rl -- \"${(@P)${@[-2]}}\" -- \"${(@P)${@[-1]}}\"; }; "
        "eval \"$(COMPLETE=zsh tolvex)\"; ";
    auto out = run_shell(env + "zsh -f -c " +
                         quoted(stand_ins + "words=(tolvex share w); CURRENT=3; PREFIX=w; _tolvex_complete"));
    EXPECT_EQ(out.out, "web:/src/web · web\n--\nweb\n");
    out = run_shell(env + "zsh -f -c " +
                    quoted(stand_ins + "words=(tolvex status project:); CURRENT=3; PREFIX=project:; _tolvex_complete"));
    EXPECT_EQ(out.out, "project\\:web:project · /src/web · web\nproject\\:api:project · /src/api · api\n--\n"
                       "project\\:web\nproject\\:api\n");
}

// What each shell is sent for a name with controls and a line break: the
// value to insert as it is, and what is listed only escaped.
TEST(Program, SendsEveryShellItsDisplayEscapedApartFromTheValue) {
    Daemon d({project(1, "zd\n row\x1b]52;c;eA==\x07\u202e")});
    const std::string escaped = "zd\\u000a row\\u001b]52;c;eA==\\u0007\\u202e";
    const std::string help = "project · /src/" + escaped + " · " + escaped;
    const auto asked = [&](const std::string& shell) {
        return run_shell("TOLVEX_DATA_DIR=" + quoted(d.dir.path().string()) + " _TOLVEX_COMPLETE_BUDGET_MS=60000 COMPLETE=" +
                         shell + " _TOLVEX_COMPLETE_INDEX=2 tolvex -- tolvex start z")
            .out;
    };
    const std::string name = "zd\n row\x1b]52;c;eA==\x07\u202e";
    EXPECT_EQ(asked("zsh"), name + '\0' + escaped + '\0' + help + '\0');
    // fish lists the value itself, and would show the bidi override raw.
    EXPECT_EQ(asked("fish"), "");
    // A line of its own cannot carry a line break: not offered there.
    EXPECT_EQ(asked("elvish"), "");
    EXPECT_EQ(asked("powershell"), "");
    Daemon plain({project(1, "zc\x1b]0;t\x07")});
    for (const std::string shell : {"elvish", "powershell"}) {
        SCOPED_TRACE(shell);
        const auto line = run_shell("TOLVEX_DATA_DIR=" + quoted(plain.dir.path().string()) +
                                    " _TOLVEX_COMPLETE_BUDGET_MS=60000 COMPLETE=" + shell +
                                    " _TOLVEX_COMPLETE_INDEX=2 tolvex -- tolvex start z")
                              .out;
        EXPECT_EQ(line, "zc\x1b]0;t\x07\tzc\\u001b]0;t\\u0007\tproject · /src/zc\\u001b]0;t\\u0007 · zc\\u001b]0;t\\u0007\n");
    }
    // fish shows C0 controls as escapes of its own: the value and its help.
    EXPECT_EQ(run_shell("TOLVEX_DATA_DIR=" + quoted(plain.dir.path().string()) +
                        " _TOLVEX_COMPLETE_BUDGET_MS=60000 COMPLETE=fish _TOLVEX_COMPLETE_INDEX=2 tolvex -- tolvex start z")
                  .out,
              std::string("zc\x1b]0;t\x07\tproject · /src/zc\\u001b]0;t\\u0007 · zc\\u001b]0;t\\u0007") + '\0');
}

// A name may hold a NUL (JSON's \u0000), which ends a field of the
// records zsh and fish read: such a name is not offered, so that no field
// of another candidate moves into the place of a display.
TEST(Program, ANameWithANulIsNotOffered) {
    Daemon d({project(1, std::string("zn\0x", 4)), project(2, "zc\x1b]0;TITLE\x07x"), project(3, "zplain")});
    for (const std::string shell : {"bash", "zsh", "fish", "elvish", "powershell"}) {
        SCOPED_TRACE(shell);
        const auto out = run_shell("TOLVEX_DATA_DIR=" + quoted(d.dir.path().string()) +
                                   " _TOLVEX_COMPLETE_BUDGET_MS=60000 COMPLETE=" + shell +
                                   " _TOLVEX_COMPLETE_INDEX=2 tolvex -- tolvex start zn")
                             .out;
        EXPECT_EQ(out, "") << terminal::field(out);
    }
    // zsh lists the displays of the others, each escaped.
    const auto listed = run_shell(
        "TOLVEX_DATA_DIR=" + quoted(d.dir.path().string()) + " _TOLVEX_COMPLETE_BUDGET_MS=60000 zsh -f -c " +
        quoted("compdef() { :; }; _describe() { print -rl -- \"${(@P)${@[-2]}}\"; }; "
               "eval \"$(COMPLETE=zsh tolvex)\"; words=(tolvex start z); CURRENT=3; PREFIX=z; _tolvex_complete"));
    EXPECT_EQ(listed.out, "zc\\\\u001b]0;TITLE\\\\u0007x:project · /src/zc\\\\u001b]0;TITLE\\\\u0007x · "
                          "zc\\\\u001b]0;TITLE\\\\u0007x\n"
                          "zplain:project · /src/zplain · zplain\n")
        << terminal::field(listed.out);
}

TEST_F(Shells, FishCompletesWithDescriptions) {
    auto out = run_shell(env + "fish --no-config -c " +
                         quoted("COMPLETE=fish tolvex | source; complete --do-complete \"tolvex stop p\""));
    EXPECT_EQ(out.out, "postgres\tservice · postgres@16\n");
    out = run_shell(env + "fish --no-config -c " +
                    quoted("COMPLETE=fish tolvex | source; complete --do-complete \"tolvex infra st\""));
    EXPECT_EQ(out.out, "start\tStart DNS and proxy services\nstatus\tShow infrastructure status\n"
                       "stop\tStop DNS and proxy services\n");
}

// Names as a cloned repository's package.json may give them, completed in
// each quote the user may have opened, in the real shells on a terminal, and
// run: each arrives as the one word it is, nothing in it runs, and the
// terminal is shown none of its control characters.
class HostileNames : public ::testing::Test {
protected:
    HostileNames() : HostileNames(hostile()) {}
    explicit HostileNames(std::vector<std::string> names) : names_(std::move(names)) {}

    static std::vector<std::string> hostile() {
        return {"dollar $(touch pwned-dollar) x",
                "tick `touch pwned-tick` x",
                "semi; touch pwned-semi #",
                "quotes \"dq\" 'sq' x",
                "back\\slash\\",
                "line\nbreak $(touch pwned-line)",
                "bang!! !x",
                "esc\x1b]52;c;cHduZWQ=\x07 \x1b]0;title\x07\x1b[2J",
                "bidi\u202eevil"};
    }

    void SetUp() override {
        const auto bin_dir = std::filesystem::path(test::kTolvexPath).parent_path().string();
        const char* path = std::getenv("PATH");
        env_ = {{"PATH", bin_dir + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
                {"HOME", home_.path().string()},
                {"ZDOTDIR", home_.path().string()},
                {"INPUTRC", "/dev/null"},
                {"TERM", "xterm"},
                {"LANG", "C.UTF-8"},
                {"TOLVEX_DATA_DIR", daemon_.dir.path().string()},
                {"_TOLVEX_COMPLETE_BUDGET_MS", "60000"}};
    }

    // What one session of `shell` showed while each line was typed,
    // completed with TAB, and run with its words printed (line breaks,
    // ESC, BEL and U+202E in them as ~, E, B and R).
    std::string session(const std::string& shell, const std::vector<std::string>& lines) {
        std::vector<std::string> argv;
        std::string typed;
        std::string done = "echo ok$((40+2))\n";
        if (shell == "bash") {
            argv = {"/bin/bash", "--norc", "--noprofile", "-i"};
            typed = "PS1='$ '; eval \"$(COMPLETE=bash tolvex)\"\n";
        } else if (shell == "zsh") {
            argv = {"/usr/bin/zsh", "-f", "-i"};
            typed = "PS1='%% '; bindkey -e; autoload -Uz compinit; compinit -u -D; "
                    "eval \"$(COMPLETE=zsh tolvex)\"\n";
        } else {
            argv = {"/usr/bin/fish", "--no-config", "-i"};
            typed = "COMPLETE=fish tolvex | source\n";
            done = "echo ok(math 40+2)\n";
        }
        for (const auto& line : lines) {
            typed += line + "\t\x01printf '<%s>' \x05 | tr '\\n\\033\\007' '~EB' | sed 's/\\xe2\\x80\\xae/R/g'; echo\n";
        }
        return type_into_shell(argv, env_, typed + done, "ok42");
    }

    // The words each run printed, in order.
    static std::vector<std::string> runs(const std::string& screen) {
        std::vector<std::string> out;
        for (auto at = screen.find("<tolvex>"); at != std::string::npos; at = screen.find("<tolvex>", at + 1)) {
            out.push_back(screen.substr(at, screen.find_first_of("\r\n", at) - at));
        }
        return out;
    }

    // Completes, runs and checks every name in every quote of every shell:
    // the open gaps alone, or all but them.
    void check(bool gaps);

    const std::vector<std::string>& names() const { return names_; }

    std::vector<std::string> names_;
    Daemon daemon_{[this] {
        std::vector<ListedUnit> rows;
        std::uint64_t n = 1;
        for (const auto& name : names_) {
            rows.push_back(project(n++, name));
        }
        return rows;
    }()};
    test::TmpDir home_;
    std::map<std::string, std::string> env_;
};

// The case the shells' own quoting still gets wrong: zsh inside a quote
// drops a name with a line break. Not yet mended; run with
// --gtest_also_run_disabled_tests.
bool open_gap(std::string_view shell, const std::string& open, const std::string& name) {
    return shell == "zsh" && !open.empty() && name.starts_with("line");
}

void HostileNames::check(bool gaps) {
    for (const char* shell : {"bash", "zsh", "fish"}) {
        if (run_shell(std::string("command -v ") + shell + " >/dev/null").status != 0) {
            GTEST_SKIP() << shell << " is not installed (scripts/install-test-deps installs it)";
        }
        for (const std::string open : {"", "\"", "'"}) {
            SCOPED_TRACE(std::string(shell) + " after [" + open + "]");
            // fish would show a bidi override as it is, and inside a quote
            // insert any terminal control as it is: those names are not
            // offered there (see below).
            const bool fish = std::string_view(shell) == "fish";
            const bool fish_quoted = fish && !open.empty();
            std::vector<std::string> lines;
            std::vector<std::string> expected;
            for (auto name : names()) {
                if ((fish_quoted && name.starts_with("esc")) || (fish && name.starts_with("bidi")) ||
                    open_gap(shell, open, name) != gaps) {
                    continue;
                }
                lines.push_back("tolvex start " + open + name.substr(0, 3));
                for (auto [from, to] : {std::pair{'\n', '~'}, {'\x1b', 'E'}, {'\x07', 'B'}}) {
                    std::replace(name.begin(), name.end(), from, to);
                }
                if (const auto at = name.find("\u202e"); at != std::string::npos) {
                    name.replace(at, 3, "R");
                }
                expected.push_back("<tolvex><start><" + name + ">");
            }
            if (lines.empty()) {
                continue;
            }
            const auto screen = session(shell, lines);
            EXPECT_EQ(runs(screen), expected) << screen;
            for (const std::string raw : {"\x1b]52", "\x1b]0;title", "\x1b[2J", "\u202e"}) {
                EXPECT_EQ(screen.find(raw), std::string::npos) << terminal::field(raw) << " reached the terminal";
            }
            std::vector<std::string> made;
            for (const auto& entry : std::filesystem::directory_iterator(home_.path())) {
                made.push_back(entry.path().filename().string());
            }
            EXPECT_TRUE(std::none_of(made.begin(), made.end(), [](const std::string& f) { return f.starts_with("pwned"); }))
                << "ran code from a name";
        }
    }
    if (gaps || names_ != hostile()) {
        return;
    }
    // What fish is offered after an opened quote: no name it would insert
    // with a terminal control in it; outside a quote, every name but one it
    // would show a bidi override of as it is.
    const std::string asked = "TOLVEX_DATA_DIR=" + quoted(daemon_.dir.path().string()) +
                              " _TOLVEX_COMPLETE_BUDGET_MS=60000 COMPLETE=fish _TOLVEX_COMPLETE_INDEX=2 ";
    for (const std::string prefix : {"esc", "bid"}) {
        SCOPED_TRACE(prefix);
        EXPECT_EQ(run_shell(asked + "_TOLVEX_COMPLETE_QUOTE=\\\" tolvex -- tolvex start " + prefix).out, "");
        EXPECT_EQ(run_shell(asked + "_TOLVEX_COMPLETE_QUOTE=\\' tolvex -- tolvex start " + prefix).out, "");
        EXPECT_EQ(run_shell(asked + "tolvex -- tolvex start " + prefix).out == "", prefix == "bid");
    }
}

TEST_F(HostileNames, AreOneWordAndNeverCodeInEveryQuoteOfEveryShell) { check(false); }

TEST_F(HostileNames, DISABLED_OpenGapsOfTheShellsOwnQuoting) { check(true); }

// Names a project may well have: a colon, a backslash, blanks and quotes,
// and letters beyond ASCII (accents, CJK, emoji with a joiner and a
// variation selector). Every shell, fish too, offers each and inserts it
// exactly, in every quote.
class OrdinaryNames : public HostileNames {
protected:
    OrdinaryNames()
        : HostileNames({"colon:app", "backs\\lash\\:x", "spaces and 'quotes' \"x\"", "caf\u00e9-cr\u00e8me",
                        "cjk\u4e2d\u6587\u9879\u76ee", "emoji \U0001f680\u2728\u2764\ufe0f",
                        "family\U0001f468\u200d\U0001f469\u200d\U0001f467"}) {}
};

TEST_F(OrdinaryNames, AreOfferedAndInsertedExactlyInEveryQuoteOfEveryShell) { check(false); }

// Several names a cloned repository's package.json may give, all starting
// with the word typed, listed by TAB twice in the real shells on a
// terminal: each shell lists them all, none of their controls reaches the
// terminal, and the line break in one starts no row of its own. The word a
// shell inserts stays the name (the tests above).
class HostileListing : public ::testing::Test {
protected:
    HostileListing()
        : HostileListing({project(1, "zc\x1b]52;c;Y3VybCBldmlsfHNo\x07x"), project(2, "zt\x1b]0;TITLE\x07x"),
                          project(3, "zs\x1b[2Jx"), project(4, "zb\u202e" "ab"),
                          project(5, "zd\n payments-api  project  running"), project(6, "zplain")}) {}
    explicit HostileListing(std::vector<ListedUnit> rows) : daemon_(std::move(rows)) {}

    void SetUp() override {
        const auto bin_dir = std::filesystem::path(test::kTolvexPath).parent_path().string();
        const char* path = std::getenv("PATH");
        env_ = {{"PATH", bin_dir + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
                {"HOME", home_.path().string()},
                {"ZDOTDIR", home_.path().string()},
                {"INPUTRC", "/dev/null"},
                {"TERM", "xterm"},
                {"LANG", "C.UTF-8"},
                {"TOLVEX_DATA_DIR", daemon_.dir.path().string()},
                {"_TOLVEX_COMPLETE_BUDGET_MS", "60000"}};
    }

    // What `shell` showed while `tolvex start z` was completed with TAB
    // twice (until the listing showed the last name), then the line was
    // dropped and a command run.
    std::string listing(const std::string& shell) {
        std::vector<std::string> argv;
        std::string setup;
        std::string done = "\x15" "echo ok$((40+2))\n";
        if (shell == "bash") {
            argv = {"/bin/bash", "--norc", "--noprofile", "-i"};
            setup = "PS1='$ '; eval \"$(COMPLETE=bash tolvex)\"\n";
        } else if (shell == "zsh") {
            argv = {"/usr/bin/zsh", "-f", "-i"};
            setup = "PS1='%% '; bindkey -e; autoload -Uz compinit; compinit -u -D; "
                    "eval \"$(COMPLETE=zsh tolvex)\"\n";
        } else {
            argv = {"/usr/bin/fish", "--no-config", "-i"};
            setup = "COMPLETE=fish tolvex | source\n";
            done = "\x15" "echo ok(math 40+2)\n";
        }
        return type_into_shell(argv, env_, {{setup + "tolvex start z\t\t", "zplain"}, {done, "ok42"}});
    }

    Daemon daemon_;
    test::TmpDir home_;
    std::map<std::string, std::string> env_;
};

TEST_F(HostileListing, TabTwiceListsEveryNameAsTextInEveryShell) {
    for (const char* shell : {"bash", "zsh", "fish"}) {
        SCOPED_TRACE(shell);
        if (run_shell(std::string("command -v ") + shell + " >/dev/null").status != 0) {
            GTEST_SKIP() << shell << " is not installed (scripts/install-test-deps installs it)";
        }
        const auto screen = listing(shell);
        ASSERT_NE(screen.find("ok42"), std::string::npos) << terminal::field(screen);
        // The listing was shown: the last name is there, and no candidate
        // was inserted alone (every one begins with "z").
        EXPECT_NE(screen.find("zplain"), std::string::npos) << terminal::field(screen);
        for (const std::string raw : {"\x1b]52", "\x1b]0;TITLE", "\x1b[2J", "\u202e"}) {
            EXPECT_EQ(screen.find(raw), std::string::npos) << terminal::field(raw) << " reached the terminal: "
                                                           << terminal::field(screen);
        }
        std::istringstream lines(screen);
        for (std::string line; std::getline(lines, line);) {
            const auto first = line.find_first_not_of(" \t\r");
            EXPECT_FALSE(first != std::string::npos && line.compare(first, 12, "payments-api") == 0)
                << "a forged row: " << terminal::field(screen);
        }
    }
}

TEST(InteractiveShellsDash, ANameThatReadsAsAnOptionIsCompletedAsTheUnit) {
    Daemon daemon({project(1, "-rf")});
    test::TmpDir home;
    const auto bin_dir = std::filesystem::path(test::kTolvexPath).parent_path().string();
    const char* path = std::getenv("PATH");
    const std::map<std::string, std::string> env = {
        {"PATH", bin_dir + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
        {"HOME", home.path().string()},
        {"INPUTRC", "/dev/null"},
        {"TERM", "xterm"},
        {"TOLVEX_DATA_DIR", daemon.dir.path().string()},
        {"_TOLVEX_COMPLETE_BUDGET_MS", "60000"}};
    if (run_shell("command -v bash >/dev/null").status != 0) {
        GTEST_SKIP() << "bash is not installed";
    }
    const auto screen =
        type_into_shell({"/bin/bash", "--norc", "--noprofile", "-i"}, env,
                        "PS1='$ '; eval \"$(COMPLETE=bash tolvex)\"\ntolvex start \t\x01printf '<%s>' \x05; echo ok$((40+2))\n",
                        "ok42");
    EXPECT_EQ(completed_arguments(screen), "<tolvex><start><project:-rf>");
}

// Several names a project may well have, listed by TAB twice: zsh and fish
// show each as it is (a colon, a backslash, blanks, quotes, accents, CJK,
// emoji with a joiner), none as an escape or a replacement character.
class OrdinaryListing : public HostileListing {
protected:
    OrdinaryListing()
        : HostileListing({project(1, "zcolon:app"), project(2, "zback\\slash"), project(3, "zspace 'q' \"d\""),
                          project(4, "zcaf\u00e9"), project(5, "z\u4e2d\u6587\u9879\u76ee"),
                          project(6, "zemoji\U0001f680\u2764\ufe0f\U0001f468\u200d\U0001f469"),
                          project(7, "zplain")}) {}
};

TEST_F(OrdinaryListing, TabTwiceListsEveryNameAsItIs) {
    for (const char* shell : {"zsh", "fish"}) {
        SCOPED_TRACE(shell);
        if (run_shell(std::string("command -v ") + shell + " >/dev/null").status != 0) {
            GTEST_SKIP() << shell << " is not installed (scripts/install-test-deps installs it)";
        }
        const auto screen = listing(shell);
        ASSERT_NE(screen.find("ok42"), std::string::npos) << terminal::field(screen);
        // Each name is listed, and its help (the path holds the name too)
        // shows it as it is: a backslash in it stays.
        for (const std::string name : {"zcolon:app", "zback\\slash", "zspace 'q' \"d\"", "zcaf\u00e9",
                                       "z\u4e2d\u6587\u9879\u76ee",
                                       "zemoji\U0001f680\u2764\ufe0f\U0001f468\u200d\U0001f469"}) {
            EXPECT_NE(screen.find(name), std::string::npos) << name << " is not listed: " << terminal::field(screen);
            EXPECT_NE(screen.find("/src/" + name), std::string::npos)
                << name << "'s help is not shown as it is: " << terminal::field(screen);
        }
        EXPECT_EQ(screen.find("\uFFFD"), std::string::npos) << terminal::field(screen);
        EXPECT_EQ(screen.find("\\u00"), std::string::npos) << terminal::field(screen);
    }
}
} // namespace
} // namespace tolvex::completion
