// The command shims in real shells: a temporary HOME with the shims
// installed and the shell profile patched, then a new login shell of each
// kind runs `node -v` and `npm -v`, inside a project that pins its Node.js
// runtime and outside any project.

#include "cli/run_tolvex.hpp"
#include "pty_runner.hpp"
#include "support/files.hpp"
#include "support/test_deps.hpp"
#include "support/test_paths.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace tolvex::cli::testing {
namespace {

namespace fs = std::filesystem;

Ran run_program(const std::string& program, const std::vector<std::string>& args, RunOptions options) {
    test::TmpDir outputs;
    const pid_t pid = spawn_tolvex(args, std::move(options), outputs / "out", outputs / "err", program);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), slurp(outputs / "out"),
            slurp(outputs / "err")};
}

struct Shell {
    std::string program;
    // The options that make it a login shell reading its profile.
    std::vector<std::string> login;
    // The SHELL value the shims are installed under.
    std::string shell_var;
};

class ShimShells : public ::testing::Test {
protected:
    ShimShells() {
        fs::create_directories(project_);
        fs::create_directories(outside_);
        test::write_text(project_ / ".nvmrc", "22\n");
        // The pinned runtime: the fixture Node.js with its npm.
        fs::create_directories(data_ / "runtimes" / "node");
        fs::create_directory_symlink(test::test_dep("node/runtime"), data_ / "runtimes" / "node" / "v22.23.5");
        // A newer runtime that only the fallback tier picks: outside any
        // project nothing pins a version.
        const fs::path newest = data_ / "runtimes" / "node" / "v99.0.0" / "bin" / "node";
        fs::create_directories(newest.parent_path());
        test::write_text(newest, "#!/bin/sh\necho \"fallback node $*\"\n");
        fs::permissions(newest, fs::perms::owner_all);
        // The user's own profiles, the last line without its line break.
        for (const auto* name : {".profile", ".bash_profile", ".zshrc"}) {
            test::write_text(home_ / name, std::string("# mine\nexport MINE=1\nalias ll='ls -l'"));
        }
    }

    std::map<std::string, std::string> env(const std::string& shell) const {
        return {{"HOME", home_.path().string()},
                {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                {"SHELL", shell},
                {"npm_config_update_notifier", "false"}};
    }

    Ran tolvex(const std::vector<std::string>& args, const std::string& shell) const {
        return run_tolvex(args, {env(shell), home_.path(), {}});
    }

    test::TmpDir home_;
    fs::path data_ = home_ / ".tolvex";
    fs::path project_ = home_ / "project";
    fs::path outside_ = home_ / "elsewhere";
};

TEST_F(ShimShells, EveryLoginShellRunsTheProjectsPinnedRuntimeThroughTheShims) {
    const std::vector<Shell> shells = {
        {"/bin/sh", {"-l", "-c"}, "/bin/sh"},
        {"/usr/bin/bash", {"-l", "-c"}, "/usr/bin/bash"},
        {"/usr/bin/zsh", {"-l", "-i", "-c"}, "/usr/bin/zsh"},
        {"/usr/bin/fish", {"-l", "-c"}, "/usr/bin/fish"},
    };
    ASSERT_EQ(fs::canonical("/bin/sh").filename(), "dash");

    std::map<std::string, std::string> before;
    for (const auto* name : {".profile", ".bash_profile", ".zshrc"}) {
        before[name] = test::read_text(home_ / name);
    }
    for (const auto& shell : shells) {
        auto ran = tolvex({"install-shims", "--patch-profile"}, shell.shell_var);
        ASSERT_EQ(ran.status, 0) << shell.program << ran.err;
    }
    // fish reads none of those profiles: its users follow the instruction.
    auto fish = tolvex({"install-shims"}, "/usr/bin/fish");
    ASSERT_EQ(fish.status, 0) << fish.err;
    const std::string instruction =
        "fish_add_path " + (data_ / "shims").string() + " " + (data_ / "bin").string();
    ASSERT_NE(fish.out.find(instruction), std::string::npos) << fish.out;
    test::write_text(home_ / ".config" / "fish" / "config.fish", instruction + "\n");
    // The shims hand their commands to a program that exists: without the
    // machine-wide one, install-shims put this data directory's copy of
    // itself there.
    if (::access("/usr/local/lib/tolvex/bin/tolvex", X_OK) != 0) {
        const fs::path copy = data_ / "bin" / "tolvex";
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(copy))) << copy;
        EXPECT_EQ(::access(copy.c_str(), X_OK), 0);
        EXPECT_EQ(fs::file_size(copy), fs::file_size(test::kTolvexPath));
    }

    for (const auto& shell : shells) {
        auto args = shell.login;
        args.emplace_back("node -v; npm -v");
        auto inside = run_program(shell.program, args, {env(shell.shell_var), project_, {}});
        EXPECT_EQ(inside.status, 0) << shell.program << inside.err;
        EXPECT_EQ(inside.out, "v22.23.5\n10.9.11\n") << shell.program << inside.err;

        args.back() = "node -v";
        auto outside = run_program(shell.program, args, {env(shell.shell_var), outside_, {}});
        EXPECT_EQ(outside.status, 0) << shell.program << outside.err;
        EXPECT_EQ(outside.out, "fallback node -v\n") << shell.program << outside.err;
    }

    for (const auto& shell : shells) {
        auto ran = tolvex({"uninstall-shims"}, shell.shell_var);
        EXPECT_EQ(ran.status, 0) << shell.program << ran.err;
    }
    for (const auto& [name, text] : before) {
        EXPECT_EQ(test::read_text(home_ / name), text) << name;
    }
}

// A home made from Debian's own /etc/skel, whose ~/.bashrc returns early in
// a shell that is not interactive: the shells editors and tools start (a
// login shell running one command, an interactive one, a plain zsh) all
// find the shims after one `--patch-profile`, a second changes no byte, and
// doctor names the profiles while this shell's PATH lacks the shims.
TEST(ShimProfiles, EveryShellStartedInASkeletonHomeFindsTheShims) {
    test::TmpDir home;
    for (const auto& entry : fs::directory_iterator("/etc/skel")) {
        fs::copy(entry.path(), home / entry.path().filename());
    }
    ASSERT_NE(test::read_text(home / ".bashrc").find("*) return;;"), std::string::npos);
    const fs::path node = home / ".tolvex" / "shims" / "node";
    const std::map<std::string, std::string> env = {
        {"HOME", home.path().string()}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"SHELL", "/bin/bash"}};
    const auto snapshot = [&] {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::directory_iterator(home.path())) {
            if (entry.is_regular_file()) {
                files[entry.path().filename().string()] = test::read_text(entry.path());
            }
        }
        return files;
    };

    auto first = run_tolvex({"install-shims", "--patch-profile"}, {env, home.path(), {}});
    ASSERT_EQ(first.status, 0) << first.err;
    for (const auto* name : {".profile", ".bashrc", ".zshenv"}) {
        EXPECT_NE(first.out.find("Patched " + (home / name).string()), std::string::npos) << name << first.out;
    }
    const auto patched = snapshot();

    const std::vector<std::vector<std::string>> shells = {
        {"/usr/bin/bash", "-l", "-c"},
        {"/usr/bin/bash", "-i", "-c"},
        {"/usr/bin/bash", "-l", "-i", "-c"},
        {"/usr/bin/zsh", "-c"},
        {"/usr/bin/zsh", "-l", "-i", "-c"},
    };
    for (auto args : shells) {
        const std::string program = args.front();
        args.erase(args.begin());
        args.emplace_back("command -v node");
        auto ran = run_program(program, args, {env, home.path(), {}});
        EXPECT_EQ(ran.out, node.string() + "\n") << program << " " << args.front() << ran.err;
    }

    auto second = run_tolvex({"install-shims", "--patch-profile"}, {env, home.path(), {}});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(snapshot(), patched);
    EXPECT_NE(second.out.find(home.path().string() + "/.profile, " + home.path().string() + "/.bashrc and " +
                              home.path().string() + "/.zshenv already put them on PATH; this shell started "
                                                     "before that."),
              std::string::npos)
        << second.out;
    EXPECT_EQ(second.out.find("--patch-profile"), std::string::npos) << second.out;

    auto doctor = run_tolvex({"doctor", "--json"}, {env, home.path(), {}});
    EXPECT_NE(doctor.out.find("Shims installed and " + home.path().string() + "/.profile, " +
                              home.path().string() + "/.bashrc and " + home.path().string() +
                              "/.zshenv put them on PATH, but this shell's PATH lacks " +
                              (home / ".tolvex" / "shims").string() + " and " + (home / ".tolvex" / "bin").string()),
              std::string::npos)
        << doctor.out;

    // A block an earlier version appended below the early return is moved
    // above it, and doctor names the file until then.
    const std::string bashrc = test::read_text(home / ".bashrc");
    const auto end = bashrc.find("# <<< tolvex <<<\n") + 17;
    test::write_text(home / ".bashrc", bashrc.substr(end) + "\n" + bashrc.substr(0, end));
    doctor = run_tolvex({"doctor", "--json"}, {env, home.path(), {}});
    EXPECT_NE(doctor.out.find("(" + home.path().string() + "/.bashrc does not put them there)"), std::string::npos)
        << doctor.out;
    ASSERT_EQ(run_tolvex({"install-shims", "--patch-profile"}, {env, home.path(), {}}).status, 0);
    EXPECT_EQ(snapshot(), patched);
}

// On a terminal a passthrough says when the project's pin could not be
// honoured; the tool still runs.
TEST(ExecNotices, AMissingNvmrcVersionIsNamedWithItsInstallCommand) {
    test::TmpDir home;
    const fs::path data = home / ".tolvex";
    fs::create_directories(data / "runtimes" / "node");
    fs::create_directory_symlink(test::test_dep("node/runtime"), data / "runtimes" / "node" / "v22.23.5");
    fs::create_directories(home / "project");
    test::write_text(home / "project" / ".nvmrc", "20\n");

    // The terminal runner starts the program in this process's directory.
    const fs::path previous = fs::current_path();
    fs::current_path(home / "project");
    auto ran = e2e::run_on_pty({"exec", "node", "-v"}, {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}});
    fs::current_path(previous);

    EXPECT_EQ(ran.status, 0) << ran.screen;
    EXPECT_EQ(std::regex_replace(ran.screen, std::regex("\x1b\\[[0-9;]*m"), ""),
              "  ⚠  Node 20 isn't installed (.nvmrc).\r\n"
              "     Using Node v22.23.5 instead.\r\n"
              "     Fix: tolvex node install 20\r\n"
              "v22.23.5\r\n");
}

} // namespace
} // namespace tolvex::cli::testing
