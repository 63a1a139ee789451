// What a terminal, a pipe and a file are given when a project's own files
// hold terminal controls: a cloned repository's package.json name and .nvmrc
// line carry a screen clear, a clipboard write (OSC 52), a colour, a bell and
// a bidi override. Through the built program with a real daemon and a real
// dev server: no human output hands any of them over raw, and nothing
// written to a pipe holds an escape sequence, with or without NO_COLOR.

#include "core/base/terminal_text.hpp"
#include "project_fixture.hpp"
#include "pty_runner.hpp"

#include <fcntl.h>

#include <atomic>
#include <future>
#include <set>
#include <sstream>

namespace tolvex::e2e {
namespace {

// Each attack the name and the .nvmrc line carry, raw.
const std::vector<std::pair<std::string, std::string>>& attacks() {
    static const std::vector<std::pair<std::string, std::string>> all{
        {"screen clear", "\x1b[2J"},
        {"clipboard write", "\x1b]52;c;ZWNobyBwd25lZA=="},
        {"colour", "\x1b[31mred"},
        {"bell", "\x07"},
        {"bidi override", "\u202e"},
    };
    return all;
}

// The name as package.json spells it, and as the program holds it.
const std::string kHostileJson = R"(ok\u001b[2J\u001b]52;c;ZWNobyBwd25lZA==\u0007\u001b[31mred\u0007\u202eevil)";
const std::string kHostileName = "ok\x1b[2J\x1b]52;c;ZWNobyBwd25lZA==\x07\x1b[31mred\x07\u202e" "evil";

// What of `attacks` `text` holds raw.
std::vector<std::string> raw_attacks(const std::string& text) {
    std::vector<std::string> found;
    for (const auto& [what, bytes] : attacks()) {
        if (text.find(bytes) != std::string::npos) {
            found.push_back(what);
        }
    }
    return found;
}

// The first control character of `text` other than a line break or a tab
// (an escape sequence starts with one), as its code; -1 when none.
int first_control(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
            return c;
        }
        // C1 in UTF-8.
        if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            return static_cast<unsigned char>(text[i + 1]);
        }
    }
    return -1;
}

class UntrustedText : public ProjectsDaemonE2e {
protected:
    void SetUp() override {
        ProjectsDaemonE2e::SetUp();
        install_fixture_node();
        app_ = root_ / "cloned";
        write_node_server(app_, "placeholder", "cloned answers");
        std::ofstream(app_ / "package.json")
            << R"({"name": ")" << kHostileJson << R"(", "scripts": {"dev": "node server.js"}})";
        nvmrc_dir_ = root_ / "pinned";
        fs::create_directories(nvmrc_dir_);
        std::ofstream(nvmrc_dir_ / ".nvmrc") << kHostileName << "\n";
    }

    // `tolvex <args>` with standard output a pipe; what it wrote there and
    // on standard error.
    Ran through_pipe(const std::vector<std::string>& args, const fs::path& cwd, bool no_color) {
        RunOptions options;
        options.env = env();
        if (no_color) {
            options.env["NO_COLOR"] = "1";
        }
        options.cwd = cwd;
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        const auto err_path = root_ / "pipe.err";
        const pid_t pid = cli::testing::spawn_tolvex(args, options, "/dev/null", err_path, test::kTolvexPath, fds[1]);
        ::close(fds[1]);
        Ran ran;
        // The daemon a command starts keeps no copy of the pipe; a read that
        // ends at its end of file is all the command wrote.
        char chunk[4096];
        for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) {
            ran.out.append(chunk, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
        }
        ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        ran.err = slurp(err_path);
        return ran;
    }

    PtyRan on_terminal(const std::vector<std::string>& args, const fs::path& cwd, bool no_color = false) {
        auto vars = env();
        if (no_color) {
            vars["NO_COLOR"] = "1";
        }
        return run_on_pty(args, vars, {}, cwd.string());
    }

    fs::path app_;
    fs::path nvmrc_dir_;
};

TEST_F(UntrustedText, NoHumanOutputHandsOverTheControlsAProjectsFilesHold) {
    struct Step {
        std::string what;
        std::vector<std::string> args;
        // Where it runs (the project's own directory unless said).
        fs::path cwd;
        // The text from outside shows as visible escapes in this output.
        bool shows_name;
    };
    const std::vector<Step> steps{
        {"project add", on_data({"project", "add", "."}), app_, true},
        {"project list", on_data({"project", "list"}), app_, true},
        {"start", on_data({"start", kHostileName}), app_, true},
        {"status", on_data({"status"}), app_, true},
        {"status <project>", on_data({"status", kHostileName}), app_, true},
        {"stop", on_data({"stop", kHostileName}), app_, true},
        {"exec notice", on_data({"exec", "node", "--version"}), nvmrc_dir_, true},
    };
    // On a terminal, each in turn (so the project is there to start and
    // stop), then through a pipe with and without NO_COLOR.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        const PtyRan shown = on_terminal(step.args, step.cwd);
        EXPECT_EQ(shown.status, 0) << shown.screen;
        EXPECT_EQ(raw_attacks(shown.screen), std::vector<std::string>{}) << shown.screen;
        if (step.shows_name) {
            EXPECT_NE(shown.screen.find("\\u001b[2J"), std::string::npos) << shown.screen;
        }
        if (step.what == "stop") {
            // Started again for the pipes' turn.
            ASSERT_EQ(tolvex(on_data({"start", kHostileName})).status, 0);
        }
    }
    // A terminal under NO_COLOR gets no escape sequence either, but for the
    // line clear of a progress drawing.
    for (const auto& step : {steps[1], steps[3]}) {
        SCOPED_TRACE(step.what + " on a terminal under NO_COLOR");
        std::string screen = on_terminal(step.args, step.cwd, true).screen;
        for (auto at = screen.find("\r\x1b[2K"); at != std::string::npos; at = screen.find("\r\x1b[2K")) {
            screen.erase(at, 5);
        }
        EXPECT_EQ(screen.find('\x1b'), std::string::npos) << screen;
    }
    // The project runs again; a pipe's turn stops it before it starts it.
    const std::vector<Step> piped_steps{steps[1], steps[5], steps[2], steps[3], steps[4]};
    for (const bool no_color : {false, true}) {
        for (const auto& step : piped_steps) {
            SCOPED_TRACE(step.what + (no_color ? " | NO_COLOR" : " |"));
            const Ran piped = through_pipe(step.args, step.cwd, no_color);
            EXPECT_EQ(piped.status, 0) << piped.out << piped.err;
            EXPECT_EQ(first_control(piped.out), -1) << piped.out;
            EXPECT_EQ(first_control(piped.err), -1) << piped.err;
            EXPECT_NE(piped.out.find("\\u001b"), std::string::npos) << piped.out;
        }
    }
}

// A package.json name with line breaks and a tab, shaped like a row of the
// tables that show it: each output shows it as the one name it is, its line
// breaks escaped, and no line of it reads as a row of its own.
TEST_F(UntrustedText, ALineBreakInANameForgesNoRow) {
    const auto forged = root_ / "forged";
    write_node_server(forged, "placeholder", "forged answers");
    std::ofstream(forged / "package.json")
        << R"({"name": "web\n payments-api          project   running      nominal  -   9c1d22e0\n\tTolvex daemon",)"
        << R"( "scripts": {"dev": "node server.js"}})";
    const std::vector<std::pair<std::string, std::vector<std::string>>> steps{
        {"project add", {"project", "add", "."}},
        {"project list", {"project", "list"}},
        {"status", {"status"}},
    };
    for (const auto& [what, args] : steps) {
        SCOPED_TRACE(what);
        const auto ran = tolvex(on_data(args), forged);
        EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
        EXPECT_NE(ran.out.find("web\\u000a"), std::string::npos) << ran.out;
        std::istringstream lines(ran.out);
        for (std::string line; std::getline(lines, line);) {
            const auto first = line.find_first_not_of(' ');
            EXPECT_FALSE(first != std::string::npos && line.compare(first, 12, "payments-api") == 0) << ran.out;
            EXPECT_EQ(line.find('\t'), std::string::npos) << ran.out;
        }
    }
}

// The walk's name: every attack above, a line break that would start a row
// of its own, a line separator and a command substitution.
const std::string kForgedRow = "payments-api  project  running";
const std::string kWalkJson = kHostileJson + "\\n " + kForgedRow + "\\u2028$(touch pwned)";
const std::string kWalkName = kHostileName + "\n " + kForgedRow + "\u2028$(touch pwned)";

// The lines of `text` (line ends "\n" or "\r\n") that read as a row of a
// project named by the forged text.
std::vector<std::string> forged_rows(const std::string& text) {
    std::vector<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto first = line.find_first_not_of(" \t\r");
        if (first != std::string::npos && line.compare(first, 12, "payments-api") == 0) {
            found.push_back(line);
        }
    }
    return found;
}

struct WalkRow {
    // The command's path as the surface manifest lists it.
    std::string path;
    std::vector<std::string> args;
    // Runs in a network namespace of its own (it would fetch).
    bool offline = false;
    // Typed on the terminal, and standard input of the pipe's run.
    std::string input{};
    // Hands the terminal to a tool (npm, npx): what the tool itself prints
    // is the tool's, as in a session of its own, so only its end is checked
    // (the version notice Tolvex prints first is the `exec` row's).
    bool passthrough = false;
    // Follows the project coming up, as the form a user types does: the
    // terminal's run goes first and alone, so that it is the one that draws
    // the progress line, and that line must show the name.
    bool follows = false;
};

// An MCP client's first words and its question for every project.
const std::string kMcpSession =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"project_list","arguments":{}}})"
    "\n";

class HostileNamesWalk : public UntrustedText {
protected:
    void stand_in(const std::string& name, const std::string& body) {
        const fs::path path = root_ / "bin" / name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        fs::permissions(path, fs::perms::owner_all);
    }

    std::map<std::string, std::string> walk_env() const {
        auto vars = env();
        vars["ASAN_OPTIONS"] = "detect_leaks=0";
        vars["SHELL"] = "/bin/sh";
        vars["npm_config_offline"] = "true";
        vars["https_proxy"] = kNoProxyThere;
        vars["HTTPS_PROXY"] = kNoProxyThere;
        return vars;
    }

    // The program and words that run `row`.
    std::pair<std::string, std::vector<std::string>> command_of(const WalkRow& row) const {
        std::vector<std::string> args = on_data(row.args);
        if (!row.offline) {
            return {test::kTolvexPath, args};
        }
        std::vector<std::string> prefix =
            ::geteuid() == 0 ? std::vector<std::string>{"--net", "--", test::kTolvexPath}
                             : std::vector<std::string>{"--user", "--map-root-user", "--net", "--", test::kTolvexPath};
        args.insert(args.begin(), prefix.begin(), prefix.end());
        return {"/usr/bin/unshare", args};
    }

    PtyRan walk_on_terminal(const WalkRow& row) {
        const auto [program, args] = command_of(row);
        std::vector<PtyAnswer> answers;
        if (!row.input.empty()) {
            // Then the end of input, as Ctrl-D at the start of a line gives it.
            answers.push_back({"", row.input + "\x04"});
        }
        return run_on_pty(args, walk_env(), answers, app_.string(), program);
    }

    Ran walk_through_pipe(const WalkRow& row, bool no_color) {
        const auto [program, args] = command_of(row);
        RunOptions options;
        options.env = walk_env();
        if (no_color) {
            options.env["NO_COLOR"] = "1";
        }
        options.cwd = app_;
        test::TmpDir files;
        if (!row.input.empty()) {
            std::ofstream(files / "in") << row.input;
            options.stdin_path = files / "in";
        }
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        const pid_t pid = cli::testing::spawn_tolvex(args, options, "/dev/null", files / "err", program, fds[1]);
        ::close(fds[1]);
        Ran ran;
        char chunk[4096];
        for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) {
            ran.out.append(chunk, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
        }
        ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        ran.err = slurp(files / "err");
        return ran;
    }

    // Runs `row` on a terminal and through a pipe (under NO_COLOR every
    // other row) at once, and checks what each was given.
    void walk(const WalkRow& row, bool no_color) {
        std::future<Ran> piped;
        if (!row.follows) {
            piped = std::async(std::launch::async, [&] { return walk_through_pipe(row, no_color); });
        }
        const PtyRan shown = walk_on_terminal(row);
        const Ran ran = row.follows ? walk_through_pipe(row, no_color) : piped.get();
        SCOPED_TRACE(row.path + (row.follows ? " (following)" : ""));
        if (row.follows) {
            // The progress line drew the name as one field of it.
            EXPECT_NE(shown.screen.find(terminal::field(kWalkName) + " — "), std::string::npos) << shown.screen;
        }
        EXPECT_NE(shown.status, -1) << "did not end: " << shown.screen;
        EXPECT_EQ(shown.signal, 0) << shown.screen;
        EXPECT_LT(ran.status, 128) << ran.err;
        if (row.passthrough) {
            return;
        }
        EXPECT_EQ(raw_attacks(shown.screen), std::vector<std::string>{}) << shown.screen;
        EXPECT_EQ(shown.screen.find("\u2028"), std::string::npos) << shown.screen;
        EXPECT_EQ(first_control(ran.out), -1) << ran.out;
        EXPECT_EQ(first_control(ran.err), -1) << ran.err;
        EXPECT_EQ(raw_attacks(ran.out + ran.err), std::vector<std::string>{}) << ran.out << ran.err;
        EXPECT_EQ(forged_rows(shown.screen), std::vector<std::string>{}) << shown.screen;
        EXPECT_EQ(forged_rows(ran.out + ran.err), std::vector<std::string>{}) << ran.out << ran.err;
        // The walk's name is UTF-8: a replacement character is a style of
        // the program's own escaped as if it came from outside.
        EXPECT_EQ(shown.screen.find("\uFFFD"), std::string::npos) << shown.screen;
        EXPECT_EQ((ran.out + ran.err).find("\uFFFD"), std::string::npos) << ran.out << ran.err;
    }
};

// Every command of the tree, hidden ones included, with a project, a stack,
// a service argument and a .nvmrc line named by the walk's name, on a
// terminal and through a pipe: none of the attacks reaches either raw, no
// control byte reaches the pipe, the name starts no row and nothing runs
// the substitution. A command added to the tree without a row here fails
// the walk.
TEST_F(HostileNamesWalk, EveryCommandShowsOutsideTextAsText) {
    stand_in("sudo", "printf '\\033]52;c;c3Vkbw==\\007\\033[2J sudo said\\n" + kForgedRow + "\\n'; exit 1\n");
    stand_in("update-ca-certificates", "exit 1\n");
    stand_in("xdg-open", "exit 1\n");
    std::ofstream(app_ / "package.json") << R"({"name": ")" << kWalkJson
                                         << R"(", "scripts": {"dev": "node server.js"}})";
    std::ofstream(app_ / ".nvmrc") << kWalkName << "\n";
    const std::string& name = kWalkName;
    auto daemon = run_offline_daemon();
    ASSERT_TRUE(answering()) << daemon->err();

    // In order: what later rows find is made first, and what ends it last.
    // Rows of one group run at once.
    const std::vector<std::vector<WalkRow>> groups = {
        {
            {"project add", {"project", "add", "."}},
        },
        {
            {"stack create", {"stack", "create", name, "--member", name}},
            {"project list", {"project", "list"}},
            {"status", {"status"}},
            {"project set", {"project", "set", name, "auto-start", "true"}},
        },
        // The forms a user types, each following the project on the
        // terminal: `start`, then `restart` (`up` below: with the system
        // install this walk has, its helper is not running and `up` starts
        // no project). The project's setting names the runtime its .nvmrc
        // cannot.
        {
            {"project set", {"project", "set", name, "node-version", "22.23.5"}},
        },
        {
            {"start", {"start", name}, false, "", false, true},
        },
        {
            {"restart", {"restart", name}, false, "", false, true},
        },
        {
            {"status", {"status", name}},
            {"start", {"start", name, "--no-wait"}},
            {"share", {"share", name, "--stop"}},
            {"trust", {"trust"}},
            {"infra status", {"infra", "status"}},
            {"infra retry", {"infra", "retry"}, true},
            {"infra start", {"infra", "start"}, true},
            {"up", {"up"}, true},
            {"project info", {"project", "info", name}},
            {"project scan", {"project", "scan", app_.string()}},
            {"project set", {"project", "set", name, "node-version", name}},
            {"project refresh", {"project", "refresh", name}},
            {"project open", {"project", "open", name, "--localhost"}},
            {"project open-repo", {"project", "open-repo", name}},
            {"stack list", {"stack", "list"}},
            {"stack status", {"stack", "status", name}},
            {"stack add", {"stack", "add", name, name}},
            {"stack start", {"stack", "start", name}},
            {"stack resync", {"stack", "resync", name}},
        },
        {
            {"stop", {"stop", name, "--yes"}},
            {"restart", {"restart", name, "--no-wait"}},
            {"stack stop", {"stack", "stop", name}},
            {"stack restart", {"stack", "restart", name}},
            {"node list", {"node", "list"}},
            {"node available", {"node", "available"}, true},
            {"node install", {"node", "install", name}, true},
            {"node remove", {"node", "remove", name}},
            {"logs", {"logs", name, "--tail", "5"}},
            {"logs snapshots", {"logs", "snapshots", name}},
            {"settings", {"settings"}},
            {"settings show", {"settings", "show"}},
            {"settings set", {"settings", "set", "default-node-version", name}},
            {"data bindings", {"data", "bindings", name}},
            {"data d1 tables", {"data", "d1", "tables", name, name}},
            {"data d1 schema", {"data", "d1", "schema", name, name, name}},
            {"data d1 query", {"data", "d1", "query", name, name, name}},
            {"data kv keys", {"data", "kv", "keys", name, name}},
            {"data kv get", {"data", "kv", "get", name, name, name}},
            {"data r2 objects", {"data", "r2", "objects", name, name}},
            {"data r2 get", {"data", "r2", "get", name, name, name, "-o", (root_ / "object").string()}},
            {"data do instances", {"data", "do", "instances", name, name}},
            {"data do storage", {"data", "do", "storage", name, name, name}},
            {"data secrets list", {"data", "secrets", "list", name, name}},
            {"data secrets get", {"data", "secrets", "get", name, name, name}},
            {"data secrets create", {"data", "secrets", "create", name, name, name}, false, "value\n"},
            {"data secrets delete", {"data", "secrets", "delete", name, name, name, "--force"}},
            {"data workflow instances", {"data", "workflow", "instances", name, name}},
            {"data workflow detail", {"data", "workflow", "detail", name, name, name}},
        },
        {
            {"service list", {"service", "list"}},
            {"service catalog", {"service", "catalog"}, true},
            {"service install", {"service", "install", name}, true},
            {"service start", {"service", "start", name}},
            {"service stop", {"service", "stop", name}},
            {"service restart", {"service", "restart", name}},
            {"service info", {"service", "info", name}},
            {"service set", {"service", "set", name, "default-version", name}},
            {"service uninstall", {"service", "uninstall", name, "--force"}},
            {"exec", {"exec", "node", "--version"}},
            {"npm", {"npm", "ls"}, false, "", true},
            {"npx", {"npx", name}, true, "", true},
            {"pm", {"pm", "--about"}},
            {"install-shims", {"install-shims"}},
            {"uninstall-shims", {"uninstall-shims"}},
            {"install app", {"install", "app"}, true},
            {"update", {"update", "--check"}, true},
            {"_swap-update", {"_swap-update", "--live-path", (root_ / "opt" / name).string()}},
            {"_verify-release",
             {"_verify-release", "--manifest", name, "--signature", name, "--artifact", name, "--file", name}},
            {"completions", {"completions", "bash"}},
            {"doctor", {"doctor"}},
            {"report", {"report", "-m", name, "--no-logs", "--dry-run", "--yes"}, true},
            {"debug metrics", {"debug", "metrics"}},
            {"debug surface-manifest", {"debug", "surface-manifest"}},
            {"mcp status", {"mcp", "status"}},
            {"mcp install", {"mcp", "install"}},
            {"mcp uninstall", {"mcp", "uninstall"}},
            {"mcp serve", {"mcp", "serve"}, false, kMcpSession},
            {"mcp", {"mcp"}, false, kMcpSession},
            {"daemon status", {"daemon", "status"}},
            {"daemon start", {"daemon", "start"}},
        },
        {
            {"stack rm", {"stack", "rm", name, name}},
            {"stack eject", {"stack", "eject", name}},
        },
        {
            {"stack rename", {"stack", "rename", name, name + "2"}},
        },
        {
            {"stack delete", {"stack", "delete", name + "2", "--yes"}},
            {"infra stop", {"infra", "stop"}},
            {"down", {"down"}},
        },
        {
            {"project remove", {"project", "remove", name, "--yes"}},
            {"_finish-uninstall", {"_finish-uninstall", "--helper-handoff", name}},
            {"uninstall", {"uninstall"}, false, "no\n"},
        },
        {
            {"daemon stop", {"daemon", "stop"}},
        },
    };
    // Every command the tree holds has its row.
    const auto manifest = nlohmann::json::parse(tolvex(on_data({"debug", "surface-manifest"})).out);
    std::set<std::string> walked;
    for (const auto& group : groups) {
        for (const auto& row : group) {
            walked.insert(row.path);
        }
    }
    // Run elsewhere: the daemon itself is what the walk talks to.
    walked.insert("daemon run");
    for (const auto& path : manifest.at("cli")) {
        EXPECT_TRUE(walked.count(path.get<std::string>()) == 1) << "no row walks `" << path.get<std::string>() << "`";
    }
    bool no_color = false;
    for (const auto& group : groups) {
        std::vector<std::future<void>> running;
        for (const auto& row : group) {
            running.push_back(std::async(std::launch::async, [this, &row, no_color] { walk(row, no_color); }));
            no_color = !no_color;
        }
        for (auto& one : running) {
            one.get();
        }
    }
    EXPECT_FALSE(fs::exists(app_ / "pwned"));
    EXPECT_FALSE(fs::exists(root_ / "home" / "pwned"));
}

// `up` as a user types it where the system install is absent, so that it
// starts the auto-start project and follows it on the terminal: its
// progress line shows the walk's name as one field and forges no row.
TEST_F(HostileNamesWalk, TheWaitingUpShowsTheNameAsOneField) {
    ASSERT_TRUE(without_system_install());
    std::ofstream(app_ / "package.json") << R"({"name": ")" << kWalkJson
                                         << R"(", "scripts": {"dev": "node server.js"}})";
    auto daemon = run_offline_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    ASSERT_EQ(tolvex(on_data({"project", "add", "."}), app_).status, 0);
    ASSERT_EQ(tolvex(on_data({"project", "set", kWalkName, "auto-start", "true"})).status, 0);
    walk({"up", {"up"}, false, "", false, true}, false);
}

// An MCP client is given the JSON of a name as the command line's --json
// gives it: a bidi override and a line separator escaped, never raw.
TEST_F(UntrustedText, McpToolTextEscapesLikeTheCommandLinesJson) {
    std::ofstream(app_ / "package.json") << R"({"name": ")" << kWalkJson
                                         << R"(", "scripts": {"dev": "node server.js"}})";
    ASSERT_EQ(tolvex(on_data({"project", "add", "."}), app_).status, 0);
    const auto cli = tolvex(on_data({"--json", "project", "info", kWalkName}));
    ASSERT_EQ(cli.status, 0) << cli.err;
    const fs::path session = root_ / "mcp-session.jsonl";
    std::ofstream(session) << kMcpSession;
    RunOptions options;
    options.env = env();
    options.stdin_path = session;
    const auto mcp = cli::testing::run_tolvex(on_data({"mcp"}), options);
    std::string text;
    std::istringstream lines(mcp.out);
    for (std::string line; std::getline(lines, line);) {
        const auto answer = nlohmann::json::parse(line, nullptr, false);
        if (answer.is_object() && answer.value("id", 0) == 2) {
            text = answer.at("result").at("content").at(0).at("text").get<std::string>();
        }
    }
    ASSERT_FALSE(text.empty()) << mcp.out << mcp.err;
    for (const auto& [what, raw, escaped] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"bidi override", "\u202e", "\\u202e"}, {"line separator", "\u2028", "\\u2028"}}) {
        SCOPED_TRACE(what);
        EXPECT_EQ(text.find(raw), std::string::npos) << text;
        EXPECT_NE(text.find(escaped), std::string::npos) << text;
        EXPECT_EQ(cli.out.find(raw), std::string::npos) << cli.out;
        EXPECT_NE(cli.out.find(escaped), std::string::npos) << cli.out;
    }
    // The name's string, as each gives it, is the same JSON text.
    const auto quoted = [](const std::string& json_text) {
        const auto at = json_text.find("\"ok\\u001b");
        return at == std::string::npos ? std::string() : json_text.substr(at, json_text.find('"', at + 1) - at + 1);
    };
    EXPECT_NE(quoted(text), "");
    EXPECT_EQ(quoted(text), quoted(cli.out));
}

} // namespace
} // namespace tolvex::e2e
