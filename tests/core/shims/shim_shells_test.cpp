// The shims as real shells run them: sh (dash), bash, zsh and fish find
// them on PATH; each hands its command to the tolvex program, or, with no
// program left, to the user's own copy, or explains and exits 127.

#include "core/platform/instructions.hpp"
#include "core/shims/profile.hpp"
#include "core/shims/shims.hpp"

#include "support/shell.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

namespace tolvex::shims {
namespace {

namespace fs = std::filesystem;
using test::single_quoted;

struct ShellRun {
    int status = -1;
    std::string out;
    std::string err;
};

std::string slurp_shell_output(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// `shell` (an absolute path) with `args`, in a cleared environment holding
// only HOME and PATH, from `cwd`.
ShellRun run_in_shell(const fs::path& tmp, const std::string& shell, const std::vector<std::string>& args,
                      const fs::path& home, const std::string& path, const fs::path& cwd) {
    std::string cmd = "cd " + single_quoted(cwd.string()) + " && env -i HOME=" + single_quoted(home.string()) +
                      " PATH=" + single_quoted(path) + " " + shell;
    for (const auto& a : args) {
        cmd += " " + single_quoted(a);
    }
    cmd += " </dev/null >" + single_quoted((tmp / "shell.out").string()) + " 2>" +
           single_quoted((tmp / "shell.err").string());
    const int raw = std::system(cmd.c_str());
    ShellRun run;
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = slurp_shell_output(tmp / "shell.out");
    run.err = slurp_shell_output(tmp / "shell.err");
    return run;
}

void write_program(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0755);
}

struct Shell {
    const char* name;
    std::string path;
};

const std::vector<Shell>& shells() {
    static const std::vector<Shell> all = {
        {"sh", "/bin/sh"}, {"bash", "/usr/bin/bash"}, {"zsh", "/usr/bin/zsh"}, {"fish", "/usr/bin/fish"}};
    return all;
}

class ShimsInShells : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(home_);
        fs::create_directories(project_);
        ASSERT_TRUE(install_shims(data_, ShellFacts{}));
    }

    ShellRun run(const Shell& shell, const std::string& line, const std::string& path) {
        return run_in_shell(tmp_.path(), shell.path, {"-c", line}, home_, path, project_);
    }

    test::TmpDir tmp_;
    // A space and a dollar sign in the data directory's name must survive
    // the shims' quoting.
    fs::path data_ = tmp_ / "da ta$x";
    fs::path home_ = tmp_ / "home";
    fs::path project_ = tmp_ / "project";
};

TEST_F(ShimsInShells, HandTheCommandToTheProgram) {
    // A stand-in for the program that prints its arguments one per line.
    write_program(data_ / "bin/tolvex", "#!/bin/sh\nprintf '%s\\n' \"$@\"\n");
    const std::string path = (data_ / "shims").string() + ":" + (data_ / "bin").string() + ":/usr/bin:/bin";
    for (const auto& shell : shells()) {
        const auto node = run(shell, "node -e 'a b' \"x\"", path);
        EXPECT_EQ(node.status, 0) << shell.name << node.err;
        EXPECT_EQ(node.out, "--data-dir\n" + data_.string() + "\nexec\nnode\n-e\na b\nx\n") << shell.name;
        const auto tpm = run(shell, "tpm add left", path);
        EXPECT_EQ(tpm.out, "--data-dir\n" + data_.string() + "\npm\nadd\nleft\n") << shell.name;
    }
}

TEST_F(ShimsInShells, WithoutTheProgramTheUsersOwnCopyRuns) {
    write_program(tmp_ / "sys/node", "#!/bin/sh\necho \"system node $*\"\n");
    // A shim-marked copy earlier on PATH is stepped over like the shim
    // directories themselves, also when they are spelled differently.
    write_program(tmp_ / "decoy/node", build_shim_script(tmp_ / "elsewhere", "node"));
    const std::string path = (data_ / "shims").string() + ":" + data_.string() + "//shims/:" + data_.string() +
                             "/./bin:" + (tmp_ / "decoy").string() + ":" + (tmp_ / "sys").string();
    for (const auto& shell : shells()) {
        const auto node = run(shell, "node -v", path);
        EXPECT_EQ(node.status, 0) << shell.name << node.err;
        EXPECT_EQ(node.out, "system node -v\n") << shell.name;
        // Standard error is not a terminal: no notice.
        EXPECT_EQ(node.err.find("running your system"), std::string::npos) << shell.name << node.err;
    }
}

// On a terminal the fallback says once per shell session that the user's
// own copy runs instead.
TEST_F(ShimsInShells, OnATerminalTheNoticeComesOncePerSession) {
    write_program(tmp_ / "sys/node", "#!/bin/sh\necho \"system node $*\"\n");
    fs::create_directories(tmp_ / "stamps");
    const std::string path = (data_ / "shims").string() + ":" + (tmp_ / "sys").string() + ":/usr/bin:/bin";
    // `script` gives the session a terminal; both runs share one parent.
    const std::string session = "TMPDIR=" + single_quoted((tmp_ / "stamps").string()) +
                                " PATH=" + single_quoted(path) + " /bin/sh -c 'node -v; node -v 2>&1'";
    const auto run = run_in_shell(tmp_.path(), "/usr/bin/script", {"-qec", session, "/dev/null"}, home_,
                                  "/usr/bin:/bin", project_);
    EXPECT_EQ(run.status, 0) << run.err;
    // Which explanation comes depends on whether the application is installed.
    const bool app_present = fs::is_directory(std::string(kAppBundle));
    const std::string notice = app_present ? "Tolvex's CLI is missing — running your system node instead."
                                           : "Tolvex's programs (/opt/tolvex, /usr/local/lib/tolvex) are gone — "
                                             "running your system node instead.";
    const auto first = run.out.find(notice);
    ASSERT_NE(first, std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(notice, first + 1), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(app_present ? "     " + std::string(platform::instructions().shim_cli_missing_fix)
                                       : std::string(platform::instructions().shim_reinstall_line)),
              std::string::npos)
        << run.out;
    auto count = std::size_t{0};
    for (auto at = run.out.find("system node -v"); at != std::string::npos; at = run.out.find("system node -v", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 2u) << run.out;
}

TEST_F(ShimsInShells, WithNothingToRunTheFallbackExplainsAndExits127) {
    // No PATH entry but the shim directories: the fallback needs nothing else.
    const std::string path = (data_ / "shims").string() + ":" + (data_ / "bin").string();
    for (const auto& shell : shells()) {
        const auto npx = run(shell, "npx create-thing", path);
        EXPECT_EQ(npx.status, 127) << shell.name;
        EXPECT_NE(npx.err.find("  ⚠  npx is not installed on this system, and "), std::string::npos)
            << shell.name << npx.err;
        EXPECT_TRUE(npx.out.empty()) << shell.name;
    }
}

// In a temporary HOME with the shims installed and the profile patched, a
// new interactive or login shell with a bare PATH finds the shims through
// the profile block; removing the block restores the profile byte for byte.
TEST_F(ShimsInShells, TheProfileBlockPutsTheShimsOnPathForNewShells) {
    write_program(data_ / "bin/tolvex", "#!/bin/sh\necho \"tolvex $* in $PWD\"\n");
    struct Case {
        const char* shell_name;
        std::string shell;
        std::vector<std::string> args;
        const char* profile;
    };
    const std::vector<Case> cases = {
        {"/bin/sh", "/bin/sh", {"-l", "-c", "node -v"}, ".profile"},
        {"/bin/bash", "/usr/bin/bash", {"-i", "-c", "node -v"}, ".bashrc"},
        {"/usr/bin/zsh", "/usr/bin/zsh", {"-l", "-i", "-c", "node -v"}, ".zshenv"},
    };
    const std::string users_own = "# mine\nalias ll='ls -l'\nexport EDITOR=vi\n";
    for (const auto& c : cases) {
        const fs::path profile = home_ / c.profile;
        std::ofstream(profile, std::ios::trunc) << users_own;
        const ShellFacts facts{path_env::PathList::parse_with_home("/usr/bin", home_), home_, c.shell_name};
        const auto outcome = install_and_configure_with(data_, true, facts);
        ASSERT_TRUE(outcome) << outcome.error().display();
        ASSERT_NE(std::find(outcome->profiles_written.begin(), outcome->profiles_written.end(), profile),
                  outcome->profiles_written.end())
            << c.shell_name;
        EXPECT_TRUE(outcome->status.profile_configured) << c.shell_name;

        const auto inside = run_in_shell(tmp_.path(), c.shell, c.args, home_, (tmp_ / "empty").string(), project_);
        EXPECT_EQ(inside.out, "tolvex --data-dir " + data_.string() + " exec node -v in " + project_.string() + "\n")
            << c.shell_name << inside.err;

        ASSERT_TRUE(unpatch_profile_at(profile).value()) << c.shell_name;
        EXPECT_EQ(slurp_shell_output(profile), users_own) << c.shell_name;
        const auto removed = run_in_shell(tmp_.path(), c.shell, c.args, home_, (tmp_ / "empty").string(), project_);
        // (A login shell may still find a node through the system's own
        // profile; it is no longer the shim's.)
        EXPECT_EQ(removed.out.find("tolvex --data-dir"), std::string::npos) << c.shell_name << removed.out;
        fs::remove(profile);
    }
}

} // namespace
} // namespace tolvex::shims
