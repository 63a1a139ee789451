/*
 * Pins down the command line's grammar: which words parse to which typed command, and the exact
 * text and status of what does not. Tables of words run through parse_line, which gives either a
 * parsed cli or a status with the text for standard output and standard error. One parameterised
 * test takes the accepted lines and another the usage errors, while plain tests cover global
 * options, full error layouts, help pages and styling. The last tests call build_command and
 * parse_args directly, to alter the tree or the program's name.
 */
#include "cli/help.hpp"
#include "cli_test_util.hpp"
#include "support/shown.hpp"

#include <gtest/gtest.h>

namespace tolvex::cli {
namespace {

using testing::first_line;
using testing::parse_line;
using C = Command;

// One accepted line: the words after the program's name and the command they must give. The rows
// fill the command structs by position, so a field inserted in the middle of one shifts the values
// behind it in these tables.
struct Case {
    std::vector<std::string> words;
    Command expected;
};

// GoogleTest finds this overload by argument lookup and uses it to show the parameter. Without it
// a failing row would be shown as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
    for (const auto& w : c.words) {
        *os << w << ' ';
    }
}

// The fixture holds no state; it only gives the tables below a suite to attach to.
class Parses : public ::testing::TestWithParam<Case> {};

// Rows here must not use --json or --data-dir, as both are expected to be unset for every one of
// them. Globals have tests of their own further down.
TEST_P(Parses, IntoTheTypedCommand) {
    const auto& c = GetParam();
    auto p = parse_line(c.words);
    // Stops before the dereferences below and shows whatever the parser printed, on either stream.
    ASSERT_TRUE(p.cli) << p.err << p.out;
    EXPECT_TRUE(p.cli->command == c.expected);
    EXPECT_FALSE(p.cli->json);
    EXPECT_FALSE(p.cli->data_dir);
}

// The spellings -y, --yes and --force set the same flag. A missing optional unit, as in a bare
// status, equals a default-built command, so "status" and "status web" differ only in that field.
// A unit such as stack:dev stays one unsplit string.
INSTANTIATE_TEST_SUITE_P(
    Lifecycle, Parses,
    ::testing::Values(
        Case{{"up"}, {C::Up{}}}, Case{{"status"}, {C::Status{}}}, Case{{"status", "web"}, {C::Status{"web"}}},
        Case{{"stop", "web", "--force"}, {C::Stop{"web", true}}}, Case{{"stop", "web", "-y"}, {C::Stop{"web", true}}},
        Case{{"stop", "web", "--yes"}, {C::Stop{"web", true}}}, Case{{"stop", "web"}, {C::Stop{"web", false}}},
        Case{{"restart", "stack:dev", "--host", "--no-wait"}, {C::Restart{"stack:dev", true, true}}},
        Case{{"start", "web"}, {C::Start{"web", false, false}}}, Case{{"share", "web", "--stop"}, {C::Share{"web", true}}},
        Case{{"infra", "retry"}, {C::Infra{InfraCommand::Retry}}}));

// The tail is an unsigned 64-bit count. 0 is kept as a value distinct from none given, a leading
// plus is accepted, and the number may be joined to -t. 18446744073709551615 is 2^64 - 1, the
// largest that fits; one more is a usage error in the table further down. Names and values of
// settings are not checked at this stage, so "nonsense" parses.
INSTANTIATE_TEST_SUITE_P(
    NodeLogsSettings, Parses,
    ::testing::Values(
        Case{{"node", "install", "lts"}, {C::Node{{NodeCommand::Install{"lts"}}}}},
        Case{{"node", "available", "--lts"}, {C::Node{{NodeCommand::Available{true}}}}},
        Case{{"logs"}, {C::Logs{LogsArgs{}}}},
        Case{{"logs", "api", "-f", "-t", "50", "--level", "warn"},
             {C::Logs{LogsArgs{"api", true, 50, {}, "warn", {}, {}, {}, {}, {}}}}},
        Case{{"logs", "-t", "0"}, {C::Logs{LogsArgs{{}, false, 0, {}, {}, {}, {}, {}, {}, {}}}}},
        Case{{"logs", "-t", "+7"}, {C::Logs{LogsArgs{{}, false, 7, {}, {}, {}, {}, {}, {}, {}}}}},
        Case{{"logs", "-t18446744073709551615"},
             {C::Logs{LogsArgs{{}, false, 18446744073709551615ULL, {}, {}, {}, {}, {}, {}, {}}}}},
        Case{{"logs", "snapshots"},
             {C::Logs{LogsArgs{{}, false, {}, {}, {}, {}, {}, {}, {}, LogsCommand{LogsCommand::Snapshots{}}}}}},
        Case{{"logs", "snapshots", "web"},
             {C::Logs{LogsArgs{{}, false, {}, {}, {}, {}, {}, {}, {}, LogsCommand{LogsCommand::Snapshots{"web"}}}}}},
        Case{{"settings", "set", "nonsense", "x"}, {C::Settings{{SettingsCommand::Set{"nonsense", "x"}}}}},
        // Bare, as the README shows it: the settings, as `settings show`.
        Case{{"settings"}, {C::Settings{{SettingsCommand::Show{}}}}}));

// Words after -- go to the tool untouched, even when they look like options. For exec the
// program's name has the same effect: in "exec ls a -l --help" the last two belong to ls. If --
// comes first, the next word is the program. The bytes ff fe are not valid UTF-8 and must still
// reach exec's arguments unchanged; the length 7 counts those two plus the five of " name".
INSTANTIATE_TEST_SUITE_P(
    Tools, Parses,
    ::testing::Values(
        Case{{"npm"}, {C::Npm{RunArgs{}}}},
        Case{{"npm", "--", "install", "-D", "vite"}, {C::Npm{RunArgs{{}, {"install", "-D", "vite"}}}}},
        Case{{"npx", "--node-version", "20", "--", "vite", "--port", "3000"},
             {C::Npx{RunArgs{"20", {"vite", "--port", "3000"}}}}},
        Case{{"exec", "node", "--", "--version"}, {C::Exec{ExecArgs{{}, "node", {"--version"}}}}},
        Case{{"exec", "--", "node", "-v"}, {C::Exec{ExecArgs{{}, "node", {"-v"}}}}},
        Case{{"exec", "ls", "a", "-l", "--help"}, {C::Exec{ExecArgs{{}, "ls", {"a", "-l", "--help"}}}}},
        Case{{"exec", "cat", "--", std::string("\xff\xfe name", 7)},
             {C::Exec{ExecArgs{{}, "cat", {std::string("\xff\xfe name", 7)}}}}},
        Case{{"pm", "--about"}, {C::Pm{PmArgs{true, {}, {}}}}},
        Case{{"pm", "--", "add", "react"}, {C::Pm{PmArgs{false, {}, {"add", "react"}}}}},
        Case{{"install-shims", "--patch-profile"}, {C::InstallShims{InstallShimsArgs{true}}}}));

// With --include-logs and --no-logs the later one wins and clears the earlier: the first order
// gives false, true and the reverse gives true, false. That differs from --remove and
// --patch-profile, which refuse each other. The client's name is passed on unchecked, so an
// unknown one still parses.
INSTANTIATE_TEST_SUITE_P(
    Maintenance, Parses,
    ::testing::Values(
        Case{{"completions"}, {C::Completions{CompletionsArgs{}}}},
        Case{{"completions", "zsh", "--patch-profile"}, {C::Completions{CompletionsArgs{Shell::Zsh, true, false}}}},
        Case{{"completions", "bash", "--remove"}, {C::Completions{CompletionsArgs{Shell::Bash, false, true}}}},
        Case{{"report", "--include-logs", "--no-logs"},
             {C::Report{ReportArgs{{}, {}, false, true, {}, false, false, {}}}}},
        Case{{"report", "--no-logs", "--include-logs"},
             {C::Report{ReportArgs{{}, {}, true, false, {}, false, false, {}}}}},
        Case{{"report", "--save", "/tmp/b.zip"},
             {C::Report{ReportArgs{{}, {}, false, false, {}, false, false, "/tmp/b.zip"}}}},
        Case{{"daemon", "run", "--at-login"}, {C::Daemon{{DaemonCommand::Run{true}}}}},
        Case{{"debug", "metrics"}, {C::Debug{DebugCommand::Metrics}}}, Case{{"mcp"}, {C::Mcp{}}},
        Case{{"mcp", "install", "--client", "cursor", "--project"},
             {C::Mcp{McpCommand{McpCommand::Install{"cursor", true}}}}},
        Case{{"mcp", "install", "--client", "no-such-client"},
             {C::Mcp{McpCommand{McpCommand::Install{"no-such-client", false}}}}},
        Case{{"doctor", "--strict"}, {C::Doctor{true}}}));

// A query or key listing without paging options gets limit 50 and offset 0. An explicit --limit 0
// stays 0 and does not fall back to 50. Options may stand before, between or after the positional
// words: in the second row "--limit 10" comes ahead of app and "--offset 20" follows users, with
// the same three names as the first.
INSTANTIATE_TEST_SUITE_P(
    Data, Parses,
    ::testing::Values(
        Case{{"data", "d1", "query", "app", "DB", "users"},
             {C::Data{{D1Command{D1Command::Query{"app", "DB", "users", 50, 0}}}}}},
        Case{{"data", "d1", "query", "--limit", "10", "app", "DB", "users", "--offset", "20"},
             {C::Data{{D1Command{D1Command::Query{"app", "DB", "users", 10, 20}}}}}},
        Case{{"data", "d1", "query", "app", "DB", "t", "--limit", "0"},
             {C::Data{{D1Command{D1Command::Query{"app", "DB", "t", 0, 0}}}}}},
        Case{{"data", "kv", "keys", "app", "CACHE"}, {C::Data{{KvCommand{KvCommand::Keys{"app", "CACHE", {}, 50, 0}}}}}},
        Case{{"data", "kv", "keys", "app", "CACHE", "--prefix", "a:b/c"},
             {C::Data{{KvCommand{KvCommand::Keys{"app", "CACHE", "a:b/c", 50, 0}}}}}},
        Case{{"data", "r2", "get", "app", "B", "photo", "-o", "/tmp/p"},
             {C::Data{{R2Command{R2Command::Get{"app", "B", "photo", "/tmp/p"}}}}}},
        Case{{"data", "secrets", "delete", "app", "STORE", "n", "--force"},
             {C::Data{{SecretsCommand{SecretsCommand::Delete{"app", "STORE", "n", true}}}}}},
        Case{{"data", "do", "instances", "app", "NS"}, {C::Data{{DoCommand{DoCommand::Instances{"app", "NS"}}}}}},
        Case{{"data", "workflow", "instances", "app", "WF"},
             {C::Data{{WorkflowCommand{WorkflowCommand::Instances{"app", "WF"}}}}}},
        Case{{"data", "bindings", "project:web"}, {C::Data{{DataCommand::Bindings{"project:web"}}}}}));

// A repeated --member adds to the list, and a comma does not split, so "a" and "b,c" make two
// members. A lone "-" counts as an ordinary value, not as an option. Words such as "none" and "-"
// are passed on as typed, without any meaning attached here.
INSTANTIATE_TEST_SUITE_P(
    ProjectStackService, Parses,
    ::testing::Values(
        Case{{"project", "list", "--ungrouped"}, {C::Project{{ProjectCommand::List{true}}}}},
        Case{{"project", "add", "."}, {C::Project{{ProjectCommand::Add{"."}}}}},
        Case{{"project", "remove", "web", "--force"}, {C::Project{{ProjectCommand::Remove{"web", true}}}}},
        Case{{"project", "set", "web", "node-version", "none"},
             {C::Project{{ProjectCommand::Set{"web", "node-version", "none"}}}}},
        Case{{"project", "open", "web", "--localhost", "--browser", "Google Chrome"},
             {C::Project{{ProjectCommand::Open{"web", true, "Google Chrome"}}}}},
        Case{{"project", "open-repo", "web"}, {C::Project{{ProjectCommand::OpenRepo{"web", {}}}}}},
        Case{{"stack", "list"}, {C::Stack{{StackCommand::List{}}}}},
        Case{{"stack", "create", "x", "--member", "a", "--member", "b,c"},
             {C::Stack{{StackCommand::Create{"x", {"a", "b,c"}}}}}},
        Case{{"stack", "add", "s", "a", "service:b", "c"}, {C::Stack{{StackCommand::Add{"s", {"a", "service:b", "c"}}}}}},
        Case{{"stack", "delete", "s", "-y"}, {C::Stack{{StackCommand::Delete{"s", true}}}}},
        Case{{"stack", "rename", "s", "t"}, {C::Stack{{StackCommand::Rename{"s", "t"}}}}},
        Case{{"service", "install", "postgres@16", "--version", "16.4.1"},
             {C::Service{{ServiceCommand::Install{"postgres@16", "16.4.1"}}}}},
        Case{{"service", "uninstall", "redis", "--force"},
             {C::Service{{ServiceCommand::Uninstall{"redis", false, true}}}}},
        Case{{"service", "set", "postgres", "default-version", "-"},
             {C::Service{{ServiceCommand::Set{"postgres", "default-version", "-"}}}}}));

// The commands with a leading underscore parse like the rest; they are only left out of the help
// page. A pid is an unsigned 32-bit number: 4294967295 is 2^32 - 1 and fits, while 4294967296 is
// refused in the error table below.
INSTANTIATE_TEST_SUITE_P(
    Installation, Parses,
    ::testing::Values(
        Case{{"uninstall", "--force", "--keep-data"}, {C::Uninstall{UninstallArgs{true, true}}}},
        Case{{"uninstall", "--force", "--machine-wide"}, {C::Uninstall{UninstallArgs{true, false, true}}}},
        Case{{"install", "app", "--cli-dir", "/x", "--require-cli"},
             {C::Install{{InstallCommand::App{false, false, false, "/x", true}}}}},
        Case{{"update", "--check"}, {C::Update{UpdateArgs{true}}}}, Case{{"_swap-update"}, {C::SwapUpdate{}}},
        Case{{"_swap-update", "--await-pid", "4294967295", "--relaunch"},
             {C::SwapUpdate{SwapUpdateArgs{4294967295U, {}, {}, {}, {}, true}}}},
        Case{{"_finish-uninstall", "--await-pid", "123", "--helper-handoff", "confirmed"},
             {C::FinishUninstall{FinishUninstallArgs{123, false, HelperHandoff::Confirmed}}}},
        Case{{"_verify-release", "--manifest", "m", "--signature", "s", "--artifact", "a", "--file", "f"},
             {C::VerifyRelease{VerifyReleaseArgs{"m", "s", "a", "f"}}}}));

// The flag must land in the same field whether it stands before the subcommand, after it, after a
// unit, or behind a nested subcommand.
TEST(Globals, AreAcceptedAtEveryLevel) {
    for (const auto& words : std::vector<std::vector<std::string>>{
             {"--json", "status"}, {"status", "--json"}, {"start", "web", "--json"}, {"project", "list", "--json"}}) {
        auto p = parse_line(words);
        ASSERT_TRUE(p.cli) << p.err;
        EXPECT_TRUE(p.cli->json);
    }
    auto p = parse_line({"project", "list", "--data-dir", "/tmp/t"});
    ASSERT_TRUE(p.cli) << p.err;
    EXPECT_EQ(p.cli->data_dir, std::filesystem::path("/tmp/t"));
    // The joined form with an equals sign must give the same result as two separate words.
    p = parse_line({"daemon", "run", "--data-dir=/d"});
    ASSERT_TRUE(p.cli) << p.err;
    EXPECT_EQ(p.cli->data_dir, std::filesystem::path("/d"));
}

// The second argument of parse_line stands for the environment's value. The command line's /a
// beats the environment's /b, /b is used when the option is missing, and with neither the field
// stays empty so that the caller can tell.
TEST(Globals, DataDirComesFromTheCommandLineThenTheEnvironment) {
    auto p = parse_line({"--data-dir", "/a", "status"}, "/b");
    ASSERT_TRUE(p.cli);
    EXPECT_EQ(p.cli->data_dir, std::filesystem::path("/a"));
    p = parse_line({"status"}, "/b");
    ASSERT_TRUE(p.cli);
    EXPECT_EQ(p.cli->data_dir, std::filesystem::path("/b"));
    p = parse_line({"status"});
    ASSERT_TRUE(p.cli);
    EXPECT_FALSE(p.cli->data_dir);
}

// A usage error: status 2, nothing on standard output, and this first line.
struct ErrorCase {
    std::vector<std::string> words;
    std::string error_line;
    // No value means the variable is not set. An empty string is a different case: it is set but
    // empty, and that is refused just like an empty --data-dir.
    std::optional<std::string> env = std::nullopt;
};

// Shows the failing row by its words, as for the accepted lines; the environment's value is not
// printed.
void PrintTo(const ErrorCase& c, std::ostream* os) {
    for (const auto& w : c.words) {
        *os << w << ' ';
    }
}

// Shares its name with the plain tests' suite prefix below, so the parameterised and the layout
// tests need to agree on that name only through the macros used.
class UsageErrors : public ::testing::TestWithParam<ErrorCase> {};

// Checks what each usage error has in common: no parsed command, status 2, an empty standard
// output, a usage line set off by a blank line, and the closing hint. Only the first line is
// compared in full, so rows need not repeat the rest.
TEST_P(UsageErrors, EndWithStatusTwoAndTheirMessage) {
    const auto& c = GetParam();
    auto p = parse_line(c.words, c.env);
    EXPECT_FALSE(p.cli);
    EXPECT_EQ(p.status, 2);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(first_line(p.err), c.error_line) << p.err;
    EXPECT_TRUE(p.err.ends_with("\n\nFor more information, try '--help'.\n")) << p.err;
    EXPECT_NE(p.err.find("\n\nUsage: tolvex"), std::string::npos) << p.err;
}

// An empty line of words gives this one-line error only because the environment supplies a data
// directory; with no value there, the same words print the help page instead, as a later test
// shows. The flag --json has the same effect. An option given twice is named by its long form
// whichever spelling was typed, so "-y --force" is reported as --yes. The row with an empty
// environment value fails although its words alone are valid.
INSTANTIATE_TEST_SUITE_P(
    TopLevelAndLifecycle, UsageErrors,
    ::testing::Values(
        ErrorCase{{"status", "--version"}, "error: unexpected argument '--version' found"},
        ErrorCase{{"status", "-V"}, "error: unexpected argument '-V' found"},
        ErrorCase{{}, "error: 'tolvex' requires a subcommand but one was not provided", "/x"},
        ErrorCase{{"--json"}, "error: 'tolvex' requires a subcommand but one was not provided"},
        ErrorCase{{"node", "--json"}, "error: 'tolvex node' requires a subcommand but one was not provided"},
        ErrorCase{{"node"}, "error: 'tolvex node' requires a subcommand but one was not provided", "/x"},
        ErrorCase{{"--data-dir", "/a", "--data-dir", "/b", "status"},
                  "error: the argument '--data-dir <DATA_DIR>' cannot be used multiple times"},
        ErrorCase{{"status"}, "error: invalid value '' for '--data-dir <DATA_DIR>': value must not be empty", ""},
        ErrorCase{{"--data-dir=", "status"},
                  "error: invalid value '' for '--data-dir <DATA_DIR>': value must not be empty"},
        ErrorCase{{"status", "--data-dir"}, "error: a value is required for '--data-dir <DATA_DIR>' but none was supplied"},
        ErrorCase{{"frobnicate"}, "error: unrecognized subcommand 'frobnicate'"},
        ErrorCase{{"status", "a", "b"}, "error: unexpected argument 'b' found"},
        ErrorCase{{"start"}, "error: the following required arguments were not provided:"},
        ErrorCase{{"stop", "web", "-y", "--force"}, "error: the argument '--yes' cannot be used multiple times"},
        ErrorCase{{"up", "now"}, "error: unexpected argument 'now' found"},
        ErrorCase{{"infra", "restart"}, "error: unrecognized subcommand 'restart'"},
        ErrorCase{{"--json", "--json", "up"}, "error: the argument '--json' cannot be used multiple times"}));

// A separate word starting with a dash is not taken as an option's value, so "-t -5" lacks a
// value, whereas "--await-pid=-1" has one and fails on its digits. In a conflict the option typed
// first is named first. Fixed choices are matched by exact case, so Bash and Confirmed are
// refused. 18446744073709551616 is 2^64, one too many for the tail. Unlike exec, pm refuses
// arguments that are not valid UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Families, UsageErrors,
    ::testing::Values(
        ErrorCase{{"node", "install"}, "error: the following required arguments were not provided:"},
        ErrorCase{{"logs", "-t", "-5"}, "error: a value is required for '--tail <TAIL>' but none was supplied"},
        ErrorCase{{"logs", "-t", "1.5"}, "error: invalid value '1.5' for '--tail <TAIL>': invalid digit found in string"},
        ErrorCase{{"logs", "-t", "ten"}, "error: invalid value 'ten' for '--tail <TAIL>': invalid digit found in string"},
        ErrorCase{{"logs", "--tail=18446744073709551616"},
                  "error: invalid value '18446744073709551616' for '--tail <TAIL>': number too large to fit in target "
                  "type"},
        ErrorCase{{"logs", "snapshots", "-f"}, "error: unexpected argument '-f' found"},
        ErrorCase{{"settings", "set", "tld"}, "error: the following required arguments were not provided:"},
        ErrorCase{{"settings", "set", "tld", "test", "extra"}, "error: unexpected argument 'extra' found"},
        ErrorCase{{"exec"}, "error: the following required arguments were not provided:"},
        ErrorCase{{"pm", "--", std::string("\xff", 1)}, "error: invalid UTF-8 was detected in one or more arguments"},
        ErrorCase{{"exec", "--about", "node", "--", "-v"}, "error: unexpected argument '--about' found"},
        ErrorCase{{"uninstall-shims", "now"}, "error: unexpected argument 'now' found"},
        ErrorCase{{"npm", "--node-version"},
                  "error: a value is required for '--node-version <NODE_VERSION>' but none was supplied"},
        ErrorCase{{"completions", "--remove", "--patch-profile"},
                  "error: the argument '--remove' cannot be used with '--patch-profile'"},
        ErrorCase{{"completions", "--patch-profile", "--remove"},
                  "error: the argument '--patch-profile' cannot be used with '--remove'"},
        ErrorCase{{"completions", "Bash"}, "error: invalid value 'Bash' for '[SHELL]'"},
        ErrorCase{{"completions", "nu"}, "error: invalid value 'nu' for '[SHELL]'"},
        ErrorCase{{"report", "--save", ""}, "error: invalid value '' for '--save <SAVE>': value must not be empty"},
        ErrorCase{{"mcp", "install", "--client"},
                  "error: a value is required for '--client <CLIENT>' but none was supplied"},
        ErrorCase{{"data", "d1", "query", "a", "b", "c", "--limit", "ten"},
                  "error: invalid value 'ten' for '--limit <LIMIT>': invalid digit found in string"},
        ErrorCase{{"data", "d1", "query", "a", "b", "c", "--offset", "1.5"},
                  "error: invalid value '1.5' for '--offset <OFFSET>': invalid digit found in string"},
        ErrorCase{{"data", "d1", "query", "a", "b", "c", "--limit", "-1"},
                  "error: a value is required for '--limit <LIMIT>' but none was supplied"},
        ErrorCase{{"data", "r2", "get", "a", "b", "k", "-o", ""},
                  "error: invalid value '' for '--output <OUTPUT>': value must not be empty"},
        ErrorCase{{"data", "d1", "tables", "app"}, "error: the following required arguments were not provided:"},
        ErrorCase{{"project", "open-repo", "web", "--localhost"}, "error: unexpected argument '--localhost' found"},
        ErrorCase{{"project", "set", "web", "key"}, "error: the following required arguments were not provided:"},
        ErrorCase{{"stack", "list", "x"}, "error: unexpected argument 'x' found"},
        ErrorCase{{"stack", "add", "s"}, "error: the following required arguments were not provided:"},
        ErrorCase{{"stack", "rm", "s", "a", "b"}, "error: unexpected argument 'b' found"},
        ErrorCase{{"stack", "remove", "s", "a"}, "error: unrecognized subcommand 'remove'"},
        ErrorCase{{"service", "set", "postgres", "port"}, "error: the following required arguments were not provided:"},
        ErrorCase{{"service", "list", "extra"}, "error: unexpected argument 'extra' found"},
        ErrorCase{{"uninstall", "-f"}, "error: unexpected argument '-f' found"},
        ErrorCase{{"install", "app", "--no-cli", "--cli-dir", "/tmp/x"},
                  "error: the argument '--no-cli' cannot be used with '--cli-dir <DIR>'"},
        ErrorCase{{"install", "app", "--no-cli", "--require-cli"},
                  "error: the argument '--no-cli' cannot be used with '--require-cli'"},
        ErrorCase{{"install", "cli"}, "error: unrecognized subcommand 'cli'"},
        ErrorCase{{"_finish-uninstall", "--await-pid", "123"},
                  "error: the following required arguments were not provided:"},
        ErrorCase{{"_finish-uninstall", "--helper-handoff", "Confirmed"},
                  "error: invalid value 'Confirmed' for '--helper-handoff <HELPER_HANDOFF>'"},
        ErrorCase{{"_swap-update", "--await-pid", "4294967296"},
                  "error: invalid value '4294967296' for '--await-pid <AWAIT_PID>': number too large to fit in "
                  "target type"},
        ErrorCase{{"_swap-update", "--await-pid=-1"},
                  "error: invalid value '-1' for '--await-pid <AWAIT_PID>': invalid digit found in string"}));

// A word the user typed (pasted or completed from a project's files) is
// quoted on the error's one line: its line break or tab shows as the escape,
// so it starts no line of its own; other text is quoted as it is.
INSTANTIATE_TEST_SUITE_P(
    TypedWords, UsageErrors,
    ::testing::Values(
        ErrorCase{{"completions", "ba\nsh"}, "error: invalid value 'ba\\u000ash' for '[SHELL]'"},
        ErrorCase{{"completions", "bäsh 日本\\"}, "error: invalid value 'bäsh 日本\\' for '[SHELL]'"},
        ErrorCase{{"logs", "-t", "1\n2"},
                  "error: invalid value '1\\u000a2' for '--tail <TAIL>': invalid digit found in string"},
        ErrorCase{{"frob\nnicate"}, "error: unrecognized subcommand 'frob\\u000anicate'"},
        ErrorCase{{"status", "a", "b\tc"}, "error: unexpected argument 'b\\u0009c' found"},
        ErrorCase{{"status", "--da\nta"}, "error: unexpected argument '--da\\u000ata' found"},
        ErrorCase{{"status", "--json=a\nb"}, "error: unexpected value 'a\\u000ab' for '--json' found; no more were expected"},
        ErrorCase{{"stack", "-\n"}, "error: unexpected argument '-\\u000a' found"}));

TEST(UsageErrors, FollowTheirFullLayout) {
    auto p = parse_line({"status", "--version"});
    EXPECT_EQ(p.err, "error: unexpected argument '--version' found\n"
                     "\n"
                     "Usage: tolvex status [OPTIONS] [UNIT]\n"
                     "\n"
                     "For more information, try '--help'.\n");
    p = parse_line({"start"});
    EXPECT_EQ(p.err, "error: the following required arguments were not provided:\n"
                     "  <UNIT>\n"
                     "\n"
                     "Usage: tolvex start [OPTIONS] <UNIT>\n"
                     "\n"
                     "For more information, try '--help'.\n");
    // The bracketed list follows the headline directly and includes the built-in help. The flag
    // matters: a bare "node" would print the help page in place of this error.
    p = parse_line({"node", "--json"});
    EXPECT_EQ(p.err, "error: 'tolvex node' requires a subcommand but one was not provided\n"
                     "  [subcommands: list, available, install, remove, help]\n"
                     "\n"
                     "Usage: tolvex node [OPTIONS] <COMMAND>\n"
                     "\n"
                     "For more information, try '--help'.\n");
    // All possible values are listed in alphabetical order, and the tip finds bash although the
    // case differs. The usage line keeps the brackets of an optional argument.
    p = parse_line({"completions", "Bash"});
    EXPECT_EQ(p.err, "error: invalid value 'Bash' for '[SHELL]'\n"
                     "  [possible values: bash, elvish, fish, powershell, zsh]\n"
                     "tip: a similar value exists: 'bash'\n"
                     "\n"
                     "Usage: tolvex completions [OPTIONS] [SHELL]\n"
                     "\n"
                     "For more information, try '--help'.\n");
    p = parse_line({"_finish-uninstall", "--await-pid", "123"});
    // Skips the headline to look at the second line, where the missing arguments are listed. The
    // list must begin with the handoff, since the pid was supplied and is not missing.
    EXPECT_EQ(first_line(p.err.substr(p.err.find('\n') + 1)), "  --helper-handoff <HELPER_HANDOFF>");
}

// Three kinds of tip: a near miss on a subcommand, a near miss on a long option, and an unknown
// short option. The last explains how to pass the word as a value, which works here because status
// takes an optional unit.
TEST(UsageErrors, TipAtCloseWords) {
    auto p = parse_line({"stauts"});
    EXPECT_NE(p.err.find("\ntip: a similar subcommand exists: 'status'\n"), std::string::npos) << p.err;
    p = parse_line({"status", "--jsn"});
    EXPECT_NE(p.err.find("\ntip: a similar argument exists: '--json'\n"), std::string::npos) << p.err;
    p = parse_line({"status", "-x"});
    EXPECT_NE(p.err.find("\ntip: to pass '-x' as a value, use '-- -x'\n"), std::string::npos) << p.err;
}

TEST(Help, AndVersionEndWithStatusZeroOnStandardOutput) {
    for (const auto& flag : {"--version", "-V"}) {
        auto p = parse_line({flag});
        EXPECT_EQ(p.status, 0);
        // The output is the name, the version and a line break and nothing more, so a version bump
        // has to change this line and the one in the last test.
        EXPECT_EQ(p.out, "tolvex 0.11.1\n");
        EXPECT_EQ(p.err, "");
    }
    auto help = parse_line({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    // The word help, -h and --help must give the same page at the top level.
    EXPECT_EQ(parse_line({"help"}).out, help.out);
    EXPECT_EQ(parse_line({"-h"}).out, help.out);
    // The two leading spaces match an indented entry in the command list, so the same word inside
    // a sentence would not trip the check.
    for (const auto* hidden : {"_swap-update", "_finish-uninstall", "_verify-release", "debug"}) {
        EXPECT_EQ(help.out.find(std::string("  ") + hidden), std::string::npos) << hidden;
    }
    // The page shows the variable's present value after the equals sign, and leaves that place
    // empty when it is not set.
    EXPECT_NE(help.out.find("[env: TOLVEX_DATA_DIR=]"), std::string::npos);
    EXPECT_NE(parse_line({"--help"}, "/srv/t").out.find("[env: TOLVEX_DATA_DIR=/srv/t]"), std::string::npos);

    auto stack_add = parse_line({"stack", "add", "--help"});
    // Help may be asked for at the end of the path, at its start or in the middle; the three must
    // give one page. A path that leads nowhere is a usage error with status 2.
    EXPECT_EQ(parse_line({"help", "stack", "add"}).out, stack_add.out);
    EXPECT_EQ(parse_line({"stack", "help", "add"}).out, stack_add.out);
    EXPECT_EQ(parse_line({"help", "stack", "nope"}).status, 2);
    // Hidden commands answer their own help.
    EXPECT_EQ(parse_line({"_swap-update", "--help"}).status, 0);
    // Before any program name, --help belongs to exec itself. Once a program is named it would be
    // passed on, as in the "exec ls" row above.
    EXPECT_EQ(parse_line({"exec", "--help"}).status, 0);
    EXPECT_EQ(parse_line({"daemon", "--help"}).out.find("  run"), std::string::npos);
}

// Without a subcommand, and with no option or data directory from the environment, the user gets
// the help page. It goes to standard error with status 2, so a script still sees a failure and an
// empty standard output.
TEST(Help, OfABareCommandNeedingASubcommandGoesToStandardErrorWithStatusTwo) {
    for (const auto& words : std::vector<std::vector<std::string>>{
             {}, {"node"}, {"debug"}, {"infra"}, {"daemon"}, {"data", "d1"}, {"install"}}) {
        auto p = parse_line(words);
        EXPECT_EQ(p.status, 2);
        EXPECT_EQ(p.out, "");
        // The same words with -h added give the page to compare with, so this test needs no copy
        // of any help text. It is the short form that must match.
        auto page = words;
        page.push_back("-h");
        EXPECT_EQ(p.err, parse_line(page).out);
    }
}

// A command with a longer description points from each form to the other, and the extra paragraph
// appears only under --help. A command without one, such as status, prints identical text for
// both.
TEST(Help, LongFormsDifferOnlyWhereACommandHasThem) {
    auto short_help = parse_line({"start", "-h"}).out;
    auto long_help = parse_line({"start", "--help"}).out;
    EXPECT_NE(short_help.find("Print help (see more with '--help')"), std::string::npos);
    EXPECT_NE(long_help.find("Print help (see a summary with '-h')"), std::string::npos);
    EXPECT_NE(long_help.find("The default waits and reports what actually happened"), std::string::npos);
    EXPECT_EQ(short_help.find("The default waits"), std::string::npos);
    EXPECT_EQ(parse_line({"status", "-h"}).out, parse_line({"status", "--help"}).out);
}

} // namespace
} // namespace tolvex::cli

namespace tolvex::cli::grammar {
namespace {

// Only labels at the start of a line are styled: the indented "error:" in the last line stays as
// it is. The error label is bold and red, the tip label green, the title bold and underlined, and
// each style ends right after the colon so that the message itself stays plain.
TEST(TerminalStyle, MarksTitlesErrorsAndTipsOnly) {
    EXPECT_EQ(test::shown(style_for_terminal("error: unrecognized subcommand 'x'\ntip: a similar subcommand exists: 'y'\n\n"
                                 "Usage: tolvex [OPTIONS] <COMMAND>\n  error: kept\n")),
              "\x1b[1m\x1b[31merror:\x1b[39m\x1b[0m unrecognized subcommand 'x'\n"
              "\x1b[32mtip:\x1b[39m a similar subcommand exists: 'y'\n\n"
              "\x1b[1m\x1b[4mUsage:\x1b[0m tolvex [OPTIONS] <COMMAND>\n  error: kept\n");
}

} // namespace
} // namespace tolvex::cli::grammar

namespace tolvex::cli {
namespace {

// The conversion re-checks what the tree guarantees; a tree that disagrees
// with the types is reported like a usage error.
TEST(Conversion, ReportsATreeThatDisagreesWithTheTypes) {
    // The tree is altered in two ways the parser itself accepts, so both errors must come from the
    // later step that turns its result into typed commands.
    auto tree = build_command(std::nullopt);
    grammar::Command extra;
    // A subcommand with this name has no typed command to become.
    extra.name = "frob";
    tree.subcommands.push_back(extra);
    for (auto& sub : tree.subcommands) {
        if (sub.name == "start") {
            // The first argument of start is its unit. Once it is optional the parser lets a bare
            // "start" through, and the conversion is what finds the unit missing.
            sub.args[0].required = false;
        }
    }
    auto outcome = parse_args(tree, {"tolvex", "frob"});
    // get_if gives null when the outcome holds something else, so the assertion has to come before
    // the pointer is used.
    auto* exit = std::get_if<grammar::Exit>(&outcome);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, 2);
    EXPECT_EQ(exit->text, "error: the subcommand 'frob' wasn't recognized\n\nUsage: tolvex [OPTIONS] <COMMAND>\n\n"
                          "For more information, try '--help'.\n");
    outcome = parse_args(tree, {"/usr/bin/tolvex", "start"});
    exit = std::get_if<grammar::Exit>(&outcome);
    ASSERT_TRUE(exit);
    // The wording is in the singular and names the field on the same line, unlike the parser's
    // "arguments were not provided:" with its list below. That tells the two checks apart.
    EXPECT_EQ(testing::first_line(exit->text), "error: the following required argument was not provided: unit");
}

// The usage line takes the last part of the path the program was started by, so /opt/bin/tvx shows
// as tvx. The version line does not follow it and still says tolvex.
TEST(Usage, NamesTheProgramAsStarted) {
    auto outcome = parse_args(build_command(std::nullopt), {"/opt/bin/tvx", "stop"});
    auto* exit = std::get_if<grammar::Exit>(&outcome);
    ASSERT_TRUE(exit);
    EXPECT_NE(exit->text.find("\nUsage: tvx stop [OPTIONS] <UNIT>\n"), std::string::npos) << exit->text;
    outcome = parse_args(build_command(std::nullopt), {"/opt/bin/tvx", "-V"});
    EXPECT_EQ(std::get<grammar::Exit>(outcome).text, "tolvex 0.11.1\n");
}

} // namespace
} // namespace tolvex::cli
