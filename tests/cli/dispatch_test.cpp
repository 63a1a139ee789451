/*
 * Follows a command line from parsing through routing to its body and its exit status. The router
 * tests stay in this process and hand `dispatch` a `RecordingBodies`, which notes whether a body
 * ran or a connection was tried and runs no real command. The `Finish` tests pass outcomes to
 * `finish_command` and read back what it printed. The `Program` tests run the whole program
 * through `run_tolvex` with a chosen environment and working directory, one of them against a
 * `FakeDaemon` listening on a socket in a temporary directory.
 */
#include "cli/dispatch.hpp"

#include "cli/entry.hpp"
#include "cli/error.hpp"
#include "cli/tree.hpp"
#include "cli/sink.hpp"
#include "cli_test_util.hpp"
#include "mem_stream.hpp"
#include "core/daemon/client.hpp"
#include "core/daemon/daemon_test_util.hpp"
#include "run_tolvex.hpp"
#include "support/fake_daemon.hpp"
#include "support/files.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace tolvex {
namespace {

using daemon::testing::run;
using cli::testing::run_tolvex;

// Takes only command lines that the parser accepts, because the command is read straight out of
// the parse result. A line that may be refused goes through `parse_line` itself, as in the walk
// over every command.
cli::Cli parsed(std::vector<std::string> words) {
    auto p = cli::testing::parse_line(std::move(words));
    EXPECT_TRUE(p.cli) << p.err;
    return *p.cli;
}

// Records what the router hands on; connecting fails unless a fake daemon
// is given.
class RecordingBodies : public CommandBodies {
public:
    // The client is only lent to the body, while the command and the invocation are handed over
    // and kept. Reading the client's next request id here lets a test tell a fresh connection from
    // one that has already sent a request.
    rt::Awaitable<Result<void, AnyError>> run_connected(daemon::DaemonClient& client, cli::Command command,
                                                        Invocation invocation) override {
        connected = true;
        next_id = client.next_id();
        command_ = std::move(command);
        invocation_ = std::move(invocation);
        co_return Result<void, AnyError>{};
    }
    rt::Awaitable<Result<void, AnyError>> run_local(cli::Command command, Invocation invocation) override {
        local = true;
        command_ = std::move(command);
        invocation_ = std::move(invocation);
        co_return Result<void, AnyError>{};
    }
    // Notes the directory before deciding anything, so a failed attempt is counted too. With
    // `reach_daemon` set it goes on to the base class, which makes the real connection; otherwise
    // it answers with a connection error.
    rt::Awaitable<Result<daemon::DaemonClient, daemon::ClientError>> connect(
        std::filesystem::path data_dir) override {
        connect_calls.push_back(data_dir);
        if (!reach_daemon) {
            co_return Err(daemon::ClientError(daemon::ClientError::ConnectionFailed{}));
        }
        co_return co_await CommandBodies::connect(std::move(data_dir));
    }

    bool reach_daemon = false;
    bool connected = false;
    bool local = false;
    std::uint64_t next_id = 0;
    std::vector<std::filesystem::path> connect_calls;
    // These two stay empty until one of the bodies has run, so a test that reads them must first
    // know that its command got that far.
    std::optional<cli::Command> command_;
    std::optional<Invocation> invocation_;
};

TEST(Router, ConnectsOnlyForTheCommandsThatTalkToTheDaemon) {
    const std::vector<std::pair<std::vector<std::string>, Connection>> cases{
        {{"up"}, Connection::ConnectOrStart},
        {{"status"}, Connection::ConnectOrStart},
        {{"stop", "web"}, Connection::ConnectOrStart},
        {{"project", "list"}, Connection::ConnectOrStart},
        {{"logs"}, Connection::ConnectOrStart},
        {{"data", "bindings", "app"}, Connection::ConnectOrStart},
        {{"service", "list"}, Connection::ConnectOrStart},
        {{"debug", "metrics"}, Connection::ConnectOrStart},
        {{"debug", "surface-manifest"}, Connection::None},
        {{"exec", "node"}, Connection::None},
        {{"completions"}, Connection::None},
        {{"doctor"}, Connection::None},
        {{"daemon", "start"}, Connection::None},
        {{"uninstall"}, Connection::None},
        {{"mcp"}, Connection::None},
    };
    // Only the route is asked for, so no directory, daemon or body is involved. The subcommand can
    // decide the answer: `debug metrics` connects, `debug surface-manifest` does not.
    for (const auto& [words, connection] : cases) {
        EXPECT_EQ(route_of(parsed(words).command).connection, connection) << words.front();
    }
    EXPECT_EQ(route_of(parsed({"debug", "metrics"}).command).name, "debug metrics");
    EXPECT_EQ(route_of(parsed({"_swap-update"}).command).name, "_swap-update");
}

TEST(Router, ResolvesTheDataDirectoryOnceAndAbsolute) {
    struct Case {
        std::optional<std::filesystem::path> given;
        const char* home;
        std::filesystem::path cwd;
        std::optional<std::filesystem::path> expected;
    };
    // A given directory wins over the home, and a relative one is joined to the working directory
    // without folding `..`, so `../x` under `/tmp/w` becomes `/tmp/w/../x`. A relative home is
    // anchored in the same way.
    const Case cases[] = {
        {std::nullopt, "/home/u", "/w", "/home/u/.tolvex"},
        {"/d", nullptr, "/w", "/d"},
        {"rel", "/home/u", "/tmp/w", "/tmp/w/rel"},
        {"../x", "/home/u", "/tmp/w", "/tmp/w/../x"},
        {std::nullopt, "home", "/w", "/w/home/.tolvex"},
        // The working directory is gone: the path stays as given.
        {"rel", nullptr, "", "rel"},
        {std::nullopt, nullptr, "/w", std::nullopt},
        {std::nullopt, "", "/w", std::nullopt},
        {std::nullopt, "/home/\xff", "/w", std::nullopt},
    };
    // A case without an expected path must fail. An unset home, an empty one and one holding the
    // byte 0xff, which cannot occur in UTF-8, all end in the same message. Paths are compared
    // element by element as written, so `/tmp/w/../x` would not match `/tmp/x`.
    for (const auto& c : cases) {
        auto got = resolve_data_dir(c.given, c.home, c.cwd);
        if (c.expected) {
            ASSERT_TRUE(got) << got.error().display();
            EXPECT_EQ(*got, *c.expected);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().display(), kHomeNotSet);
        }
    }
}

// One command line for every command of the tree, hidden ones included:
// its words, then a value for each argument it requires.
void every_command_line(const cli::grammar::Command& cmd, std::vector<std::string> words,
                        std::vector<std::vector<std::string>>& out) {
    // Leaves out the built-in help command together with whatever stands below it.
    if (cmd.builtin_help) {
        return;
    }
    // A command that cannot run without a subcommand gets no line of its own. One whose subcommand
    // is optional gets its own line here and further lines from its subcommands below.
    if (cmd.subcommand_rule != cli::grammar::SubcommandRule::Required) {
        // Works on a copy, since the plain words are needed again as the prefix for the
        // subcommands.
        std::vector<std::string> line = words;
        for (const auto& arg : cmd.args) {
            if (!arg.required) {
                continue;
            }
            // An argument with a fixed set of values would refuse "x", so its first allowed value
            // is used. A required option adds two words, `--name` and the value, and a positional
            // argument adds the value alone.
            const std::string value = arg.possible_values.empty() ? "x" : arg.possible_values.front().name;
            if (!arg.positional) {
                line.push_back("--" + arg.long_name);
            }
            line.push_back(value);
        }
        out.push_back(std::move(line));
    }
    for (const auto& sub : cmd.subcommands) {
        auto next = words;
        next.push_back(sub.name);
        every_command_line(sub, next, out);
    }
}

// Whether a directory is Tolvex's, and the user's alone, is asked once, of
// the directory, before a command reads or writes anything in it: every
// command that uses one, the ones that work without the daemon and the ones
// that write a program into it included, is refused a directory holding
// another program's files, a data directory whose parent other users can
// write, and one that other users own or can write, before its body runs,
// and reaches its body in a directory Tolvex uses. Only the commands that
// never use the data directory, and uninstall (which judges for itself what
// of a directory it may remove), go on in the others.
TEST(Router, EveryCommandThatUsesTheDataDirectoryIsRefusedAnotherProgramsDirectory) {
    test::TmpDir tmp;
    const auto foreign = tmp / "app";
    std::filesystem::create_directories(foreign / "src");
    // The foreign file has the same outer shape as Tolvex's own settings, a schema version and a
    // data object, and differs in the keys inside. The shape alone must therefore not be enough
    // for a directory to be accepted.
    test::write_text(foreign / "config.json", R"({"schema_version":1,"data":{"apiKey":"k-123"}})");
    const std::string settings = R"({"schema_version":1,"data":{"tld":"test","theme":"dark"}})";
    const auto used = tmp / "used";
    std::filesystem::create_directories(used);
    test::write_text(used / "config.json", settings);
    // A used data directory inside a directory every user can write, and
    // one every user can write itself.
    const auto open_parent = tmp / "shared";
    // The write bits are set with a separate chmod after the directory exists, because the umask
    // would normally remove them from the mode used at creation. Only the parent is opened up
    // here; `td` itself keeps its default mode.
    std::filesystem::create_directories(open_parent / "td");
    test::write_text(open_parent / "td" / "config.json", settings);
    ::chmod(open_parent.c_str(), 0777);
    const auto open_itself = tmp / "open";
    std::filesystem::create_directories(open_itself);
    test::write_text(open_itself / "config.json", settings);
    ::chmod(open_itself.c_str(), 0777);
    struct Dir {
        std::filesystem::path path;
        // The refusal's start; empty where every command reaches its body.
        std::string refused;
    };
    std::vector<Dir> dirs = {
        {foreign, foreign.string() + " is not a Tolvex data directory, and it holds files Tolvex did not write ("},
        {used, ""},
        {open_parent / "td", open_parent.string() + " can be written by other users, so they could replace the data "
                                                    "directory " + (open_parent / "td").string() +
                                 " inside it with one of their own: make it yours alone with `chmod o-w " +
                                 open_parent.string() + "`"},
        {open_itself, open_itself.string() + " can be written by other users, so they could put programs of their "
                                             "own in the data directory: make it yours alone with `chmod o-w " +
                          open_itself.string() + "`"},
    };
    // Giving a directory to another uid takes root's rights, so this case joins the list only when
    // the tests run as root. The other four directories are tried either way.
    if (::geteuid() == 0) {
        // Another user's data directory, as root hands one over.
        const auto theirs = tmp / "theirs";
        std::filesystem::create_directories(theirs);
        test::write_text(theirs / "config.json", settings);
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        dirs.push_back({theirs, theirs.string() + " belongs to another user (uid 65534), so it cannot be your Tolvex "
                                                  "data directory: choose a directory of your own"});
    }
    // Each entry is a prefix of words. `mcp status` and `mcp uninstall` are listed in full so that
    // plain `mcp` is still judged, while `uninstall` covers every line that begins with that word.
    const std::vector<std::vector<std::string>> never_judged = {
        {"completions"},          {"_verify-release"},      {"debug", "surface-manifest"},
        {"mcp", "uninstall"},     {"mcp", "status"},
        {"uninstall"},           {"_finish-uninstall"},
    };
    std::vector<std::vector<std::string>> lines;
    every_command_line(cli::build_command(std::nullopt), {}, lines);
    // An empty list would let the loop below pass without checking anything, so a lower bound on
    // the number of lines proves that the walk went down into the subcommands.
    ASSERT_GT(lines.size(), 60u) << "the walk did not reach the commands";
    for (const auto& line : lines) {
        const std::string shown = testing::PrintToString(line);
        auto p = cli::testing::parse_line(line);
        // A line that does not parse is recorded as a failure and skipped, so that the remaining
        // commands are still checked. A new kind of required argument that the walk cannot fill
        // shows up here.
        if (!p.cli) {
            ADD_FAILURE() << shown << " does not parse: " << p.err;
            continue;
        }
        // True unless the line starts with one of the listed prefixes. The end of the compared
        // range is capped at the line's length to stay inside it: `mcp` against `mcp status`
        // compares one word with two, which is no match, so `mcp` is judged.
        const bool judged = std::none_of(never_judged.begin(), never_judged.end(), [&](const auto& words) {
            return std::equal(words.begin(), words.end(), line.begin(), line.begin() + std::min(words.size(), line.size())) &&
                   line.size() >= words.size();
        });
        for (const auto& dir : dirs) {
            SCOPED_TRACE(shown + " in " + dir.path.string());
            // Every directory gets its own copy of the parsed command and its own recorder, so
            // neither the data directory nor a noted call carries over from the previous round.
            cli::Cli cli = *p.cli;
            cli.data_dir = dir.path;
            RecordingBodies bodies;
            auto outcome = run(dispatch(cli, bodies));
            // Connecting fails in this recorder, so the body of a connected command never runs.
            // The attempt to connect stands for reaching it, as the refusal has to come before
            // that attempt.
            const bool reached = bodies.local || !bodies.connect_calls.empty();
            if (!dir.refused.empty() && judged) {
                EXPECT_FALSE(reached);
                ASSERT_FALSE(outcome);
                // Only the start is compared, because the message for the foreign directory goes
                // on after its opening bracket with text that is not fixed here. The check for a
                // newline keeps the whole refusal on one line.
                EXPECT_TRUE(outcome.error().display().starts_with(dir.refused)) << outcome.error().display();
                EXPECT_EQ(outcome.error().display().find('\n'), std::string::npos) << "one line";
            } else {
                EXPECT_TRUE(reached);
            }
        }
    }
    // After every command has been tried on it, the other program's file must still hold exactly
    // what was written at the start.
    EXPECT_EQ(test::read_text(foreign / "config.json"), R"({"schema_version":1,"data":{"apiKey":"k-123"}})");
}

TEST(Router, HandsALocalCommandOnWithoutConnecting) {
    RecordingBodies bodies;
    // The bare `--` ends Tolvex's own options, so `-e` and `1` belong to the tool. The global
    // switches stand before the command and have to arrive in the invocation.
    auto cli = parsed({"--json", "--data-dir", "/d", "exec", "node", "--", "-e", "1"});
    auto outcome = run(dispatch(cli, bodies));
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(bodies.local);
    EXPECT_TRUE(bodies.connect_calls.empty());
    EXPECT_EQ(bodies.invocation_->data_dir, "/d");
    EXPECT_TRUE(bodies.invocation_->json);
    // The body must get the command as the parser built it, with the tool's arguments unchanged by
    // the routing.
    EXPECT_TRUE(*bodies.command_ == cli.command);
}

TEST(Router, AConnectionFailureIsTheCommandsErrorAndNoBodyRuns) {
    RecordingBodies bodies;
    auto outcome = run(dispatch(parsed({"--data-dir", "/d", "status"}), bodies));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().display(), "daemon not running and could not be started");
    // Exactly one attempt is expected, with the absolute directory passed through unchanged. The
    // router neither retries nor falls back to a local body when it fails.
    EXPECT_EQ(bodies.connect_calls, std::vector<std::filesystem::path>{"/d"});
    EXPECT_FALSE(bodies.connected);
    EXPECT_FALSE(bodies.local);
}

TEST(Router, LendsTheBodyAFreshConnectionToTheRunningDaemon) {
    test::TmpDir dir;
    test::FakeDaemon fake(dir / "tolvex.sock");
    RecordingBodies bodies;
    // From here on `connect` uses the base class and really opens the socket, so the fake daemon
    // has to be listening before `dispatch` is called.
    bodies.reach_daemon = true;
    auto outcome = run(dispatch(parsed({"--data-dir", dir.path().string(), "debug", "metrics"}), bodies));
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_TRUE(bodies.connected);
    // The version probe ran on a connection of its own; the body's is unused.
    EXPECT_EQ(bodies.next_id, 1U);
    // The recording body sends nothing, so the probe's request is the only one the daemon may have
    // seen. A second entry would mean that the router itself had sent more.
    EXPECT_EQ(fake.methods(), std::vector<std::string>{"server_info"});
}

// --- the end of a command ---------------------------------------------------

struct Cause {
    std::string text;
    const AnyError* cause_ = nullptr;
    std::string display() const { return text; }
    const AnyError* cause() const { return cause_; }
};

struct Finished {
    int status = 0;
    std::string out;
    std::string err;
};

// Runs the end of a command against two streams in memory and returns the exit status with the
// text of each. The text is fetched only after `finish_command` has returned, when everything has
// been written.
Finished finish(const Result<void, AnyError>& outcome, bool json) {
    cli::testing::MemStream out;
    cli::testing::MemStream err;
    Finished f;
    f.status = cli::finish_command(outcome, json, out.file(), err.file());
    f.out = out.text();
    f.err = err.text();
    return f;
}

TEST(Finish, PrintsTheErrorAndEachCauseOnStandardError) {
    AnyError innermost = AnyError::message("No such file or directory (os error 2)");
    AnyError middle = AnyError::message("failed to read settings", innermost);
    AnyError top = AnyError::message("could not load the application", middle);
    // Errors look the same with and without `--json`: plain text on standard error, with the
    // outermost message first and one line for each cause, and nothing on standard output.
    for (bool json : {false, true}) {
        auto f = finish(Err(top), json);
        EXPECT_EQ(f.status, 1);
        EXPECT_EQ(f.err,
                  "Error: could not load the application\n"
                  "  Caused by: failed to read settings\n"
                  "  Caused by: No such file or directory (os error 2)\n");
        EXPECT_EQ(f.out, "");
    }
}

TEST(Finish, SilentExitPrintsNothingAndSuccessIsZero) {
    // A command that ends this way still fails with status 1; only the message is left out.
    auto silent = finish(Err(AnyError(error::SilentExit{})), false);
    EXPECT_EQ(silent.status, 1);
    EXPECT_EQ(silent.err, "");
    EXPECT_EQ(silent.out, "");
    auto ok = finish(Result<void, AnyError>{}, false);
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.err, "");
}

TEST(Finish, OutputThatCouldNotBeWrittenFailsTheCommandUnlessItHasItsOwnError) {
    const std::string unwritten = "Error: failed to write output\n  Caused by: No space left on device (os error 28)\n";
    // On Linux each write to `/dev/full` fails with error 28, no space left on the device, which
    // provokes the failure without filling a disk.
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    struct Case {
        Result<void, AnyError> outcome;
        std::string err;
    };
    const Case cases[] = {
        {Result<void, AnyError>{}, unwritten},
        // A command that reported its failure itself: that report is what
        // was lost.
        {Err(AnyError(error::SilentExit{})), unwritten},
        {Err(AnyError::message("project not running")), "Error: project not running\n"},
    };
    for (const auto& c : cases) {
        // The failing stream is not one of those `finish` hands over, so the failure has to be
        // remembered outside the streams until the command ends. It must be provoked anew for each
        // case because finishing uses it up, even in the last case, where the command's own error
        // is printed instead.
        EXPECT_FALSE(output::write(full, "{}\n"));
        auto f = finish(c.outcome, false);
        EXPECT_EQ(f.status, 1);
        EXPECT_EQ(f.err, c.err);
    }
    std::fclose(full);
    // Each failure is reported once.
    EXPECT_EQ(finish(Result<void, AnyError>{}, false).status, 0);
}

// --- the program --------------------------------------------------------------

TEST(Program, RefusesToRunWithoutAHomeOrADataDirectory) {
    // A missing home and an empty one count as the same thing, so both environments must lead to
    // the same message and status.
    for (auto env : {std::map<std::string, std::string>{}, std::map<std::string, std::string>{{"HOME", ""}}}) {
        auto ran = run_tolvex({"doctor"}, {env, {}, {}});
        EXPECT_EQ(ran.status, 1);
        EXPECT_EQ(ran.err, "Error: HOME is not set; pass --data-dir to choose a data directory explicitly.\n");
        EXPECT_EQ(ran.out, "");
    }
}

TEST(Program, ToolCommandsStartNoDaemon) {
    test::TmpDir home;
    auto ran = run_tolvex({"exec", "no-such-tool-here"}, {{{"HOME", home.path().string()}}, {}, {}});
    EXPECT_EQ(ran.status, 1);
    // A daemon would leave its pid file and its socket in the data directory under the home. The
    // tool's name does not exist, so the command fails, and neither file may be there afterwards.
    EXPECT_FALSE(std::filesystem::exists(home / ".tolvex" / "daemon.pid"));
    EXPECT_FALSE(std::filesystem::exists(home / ".tolvex" / "tolvex.sock"));
}

// The MCP server reaches for a daemon only when a tool is called; a client
// that goes away before the handshake has nothing to be answered, and the
// session ends quietly.
TEST(Program, McpWithoutAHandshakeEndsQuietlyAndStartsNoDaemon) {
    test::TmpDir home;
    auto ran = run_tolvex({"mcp"}, {{{"HOME", home.path().string()}}, {}, {}});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "");
    // Not even the data directory may be created by a session that never got to a tool call.
    EXPECT_FALSE(std::filesystem::exists(home / ".tolvex"));
}

// `mcp status` needs no data directory: without a home every client's row
// reports its own failure, and the command itself succeeds.
TEST(Program, McpStatusWithoutAHomeReportsEachClient) {
    for (auto env : {std::map<std::string, std::string>{}, std::map<std::string, std::string>{{"HOME", ""}}}) {
        auto ran = run_tolvex({"mcp", "status"}, {env, {}, {}});
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_NE(ran.out.find("claude-code    user     "), std::string::npos) << ran.out;
        EXPECT_NE(ran.out.find("could not resolve home directory for windsurf (User)"), std::string::npos) << ran.out;
    }
}

TEST(Program, ASocketPathTooLongForASocketIsReportedWithItsCause) {
    test::TmpDir root;
    // Makes the data directory 121 characters long whatever the temporary root is called: a root
    // of 20 characters gets a slash and 100 letters. That is more than the 108 bytes Linux allows
    // for a socket address, even before the socket's name is added. The root must be shorter than
    // 120 characters, as the unsigned subtraction would otherwise wrap round.
    const auto data_dir = root / std::string(120 - root.path().string().size(), 'd');
    const auto started = std::chrono::steady_clock::now();
    auto ran = run_tolvex({"--data-dir", data_dir.string(), "status"}, {{{"HOME", root.path().string()}}, {}, {}});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, "Error: daemon not running and could not be started\n"
                       "  Caused by: File name too long (os error 36)\n");
    // Said at once: no daemon could listen there either, so none is waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
}

TEST(Program, ConnectedCommandsReachTheDaemonOfTheRelativeDataDirectory) {
    test::TmpDir work;
    std::filesystem::create_directory(work / "rel");
    test::FakeDaemon fake(work / "rel" / "tolvex.sock");
    // Listing the projects takes two requests. Both are answered with an empty array, which gives
    // the message for an empty list.
    for (const auto* method : {"list_projects", "list_units"}) {
        fake.on(method, [](const test::FakeRequest& r) { return test::FakeReply::result(r, json::Value::array()); });
    }
    // `rel` has a meaning only relative to the child's working directory, which is set here to the
    // directory holding the fake daemon's socket. No home is given, so the command must get by
    // with the switch alone.
    auto ran = run_tolvex({"--data-dir", "rel", "project", "list"}, {{}, work.path(), {}});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "No projects registered.\n");
    // The order matters too: the version probe comes first, and the command's own requests follow
    // it.
    EXPECT_EQ(fake.methods(), (std::vector<std::string>{"server_info", "list_projects", "list_units"}));
}

TEST(Program, UsageErrorsAndVersionKeepTheParsersStatus) {
    EXPECT_EQ(run_tolvex({"--version"}).status, 0);
    // `--about` stands before the tool's name, so it is read as an option of `exec` and refused.
    // The status is 2, the parser's own, and not the 1 of a command that ran and failed.
    auto ran = run_tolvex({"exec", "--about", "node", "-v"}, {{{"HOME", "/nonexistent"}}, {}, {}});
    EXPECT_EQ(ran.status, 2);
    EXPECT_EQ(cli::testing::first_line(ran.err), "error: unexpected argument '--about' found");
}

// `help` takes the global switches every command takes, wherever they
// stand, and still refuses any other option.
TEST(Program, HelpTakesTheGlobalSwitchesAsEveryCommandDoes) {
    const auto plain = run_tolvex({"help", "status"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    for (const std::vector<std::string>& args : {std::vector<std::string>{"help", "status", "--json"},
                                                 {"help", "--json", "status"}, {"--json", "help", "status"}}) {
        const auto ran = run_tolvex(args);
        EXPECT_EQ(ran.status, 0) << ran.err;
        // The switch is accepted but changes nothing: help stays the same plain text with `--json`
        // in each position.
        EXPECT_EQ(ran.out, plain.out);
    }
    const auto refused = run_tolvex({"help", "status", "--bogus"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(cli::testing::first_line(refused.err), "error: unexpected argument '--bogus' found");
}

TEST(EntryThreads, TheDaemonRunsOnEveryProcessorACommandOnTwoAtMost) {
    // The library may report 0 when it cannot tell the number of processors, so at least one is
    // assumed. With 8 processors the daemon gets 8 threads and a command 2; with a single one both
    // get 1.
    const unsigned processors = std::max(1U, std::thread::hardware_concurrency());
    const unsigned command = std::min(processors, 2U);
    // Only `daemon run` is the daemon itself. `daemon start` is an ordinary command and gets the
    // smaller number.
    const std::vector<std::pair<std::vector<std::string>, unsigned>> cases = {
        {{"daemon", "run"}, processors},
        {{"daemon", "run", "--at-login"}, processors},
        {{"daemon", "start"}, command},
        {{"status"}, command},
        {{"logs", "web", "-f"}, command},
    };
    for (const auto& [words, threads] : cases) {
        EXPECT_EQ(cli::worker_threads_for(parsed(words)), threads) << words.front() << " " << words.back();
    }
}

} // namespace
} // namespace tolvex
