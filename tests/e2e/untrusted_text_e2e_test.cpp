// What a terminal, a pipe and a file are given when a project's own files
// hold terminal controls: a cloned repository's package.json name and .nvmrc
// line carry a screen clear, a clipboard write (OSC 52), a colour, a bell and
// a bidi override. Through the built program with a real daemon and a real
// dev server: no human output hands any of them over raw, and nothing
// written to a pipe holds an escape sequence, with or without NO_COLOR.

#include "project_fixture.hpp"
#include "pty_runner.hpp"

#include <fcntl.h>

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

} // namespace
} // namespace tolvex::e2e
