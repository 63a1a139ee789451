// The tool passthroughs run as a user runs them: the built program with a
// temporary HOME, a PATH of the test's own tools and standard error written
// to a file (so no notice is ever shown).

#include "cli/commands/exec.hpp"
#include "run_tolvex.hpp"
#include "support/scoped_env.hpp"
#include "support/files.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tolvex::cli::testing {
namespace {

namespace fs = std::filesystem;

void script(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    test::write_text(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

class Passthrough : public ::testing::Test {
protected:
    Passthrough() {
        fs::create_directories(project_);
        fs::create_directories(tools_);
    }

    Ran tolvex(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {}) const {
        std::map<std::string, std::string> env{{"HOME", home_.path().string()}, {"PATH", tools_.string()}};
        for (auto& [k, v] : extra) {
            env[k] = v;
        }
        return run_tolvex(args, {env, project_, {}});
    }

    test::TmpDir home_;
    fs::path project_ = home_ / "project";
    fs::path tools_ = home_ / "tools";
    fs::path data_ = home_ / ".tolvex";
};

// The loader's words about a file it set aside quote the file; in the
// command's own process they reach the person as every other text does.
TEST_F(Passthrough, TheLoadersWordsAboutAFileReachTheTerminalEscaped) {
    fs::create_directories(data_);
    test::write_text(data_ / "config.json",
                     R"({"schema_version":1,"data":{"tld":"test","\u001b]0;pwned\u0007\u001b[2Jx":1}})");
    const auto ran = tolvex({"--data-dir", data_.string(), "pm", "--about"});
    EXPECT_EQ(ran.err.find_first_of("\x1b\x07"), std::string::npos) << ran.err;
}

TEST_F(Passthrough, CountsItsNestingAndRefusesAtTheLoopDepth) {
    script(tools_ / "node", "printf 'depth=%s' \"$TOLVEX_EXEC_DEPTH\"\n");
    const std::pair<std::string, std::string> cases[] = {
        {"31", "depth=32"}, {"8", "depth=9"}, {"+5", "depth=6"}, {"-1", "depth=1"}, {"abc", "depth=1"}, {"", "depth=1"},
    };
    for (const auto& [given, seen] : cases) {
        auto ran = tolvex({"exec", "node", "-v"}, {{"TOLVEX_EXEC_DEPTH", given}});
        EXPECT_EQ(ran.status, 0) << given << ran.err;
        EXPECT_EQ(ran.out, seen) << given;
        // Standard error is a file: no notice, even though the call stepped aside.
        EXPECT_EQ(ran.err, "") << given;
    }

    script(tools_ / "node", "touch \"$HOME/ran\"\n");
    auto ran = tolvex({"exec", "node", "-v"}, {{"TOLVEX_EXEC_DEPTH", "32"}});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, "Error: Tolvex detected an exec loop — it re-entered its own shim 32 times. A shim from a "
                       "previous install is probably still on PATH. Run `tolvex uninstall-shims` to remove Tolvex "
                       "from your PATH.\n");
    EXPECT_FALSE(fs::exists(home_ / "ran"));
}

TEST_F(Passthrough, HandsArgumentsOnByteForByte) {
    script(tools_ / "hexargs",
           "for a; do printf '%s' \"$a\" | /usr/bin/od -An -tx1 | /usr/bin/tr -d ' \\n'; printf '|'; done\n");
    auto ran = tolvex({"exec", "hexargs", std::string("\xff\xfe" "A"), "--node-version", "-"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "fffe41|2d2d6e6f64652d76657273696f6e|2d|");
}

TEST_F(Passthrough, SkipsACandidateTheSystemRefusesToRun) {
    // A script whose interpreter is a directory cannot be executed (EACCES),
    // even by root.
    fs::create_directories(home_ / "interp");
    fs::create_directories(home_ / "first");
    test::write_text(home_ / "first" / "foo", "#!" + (home_ / "interp").string() + "\n");
    fs::permissions(home_ / "first" / "foo", fs::perms::owner_all);
    script(tools_ / "foo", "echo second\n");
    auto ran = tolvex({"exec", "foo"}, {{"PATH", (home_ / "first").string() + ":" + tools_.string()}});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "second\n");
}

TEST_F(Passthrough, SaysWhyAToolFoundNowhereCouldNotRun) {
    // Nothing managed, no npm on PATH: the stepped-aside remedy.
    auto ran = tolvex({"npm", "-v"});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, "Error: Tolvex couldn't find `npm` to run, and Tolvex doesn't manage any Node.js versions "
                       "yet.\n\n       Install one:  tolvex node install lts\n");

    // A managed runtime whose bin/node is no program.
    fs::create_directories(data_ / "runtimes" / "node" / "v22.1.0" / "bin" / "node");
    ran = tolvex({"exec", "node", "-v"});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, "Error: Tolvex's Node.js install doesn't provide `node`.\n\n       Reinstall it:  tolvex "
                       "node install lts\n");
    ran = tolvex({"exec", "no-such-tool"});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, "Error: `no-such-tool` was not found on PATH.\n");

    // An explicit version must be installed.
    ran = tolvex({"exec", "--node-version", "18", "node"});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, "Error: Node.js 18 is not installed. Run `tolvex node install 18` first.\n");
}

TEST_F(Passthrough, ManagedRunsPutTheRuntimeFirstOnPath) {
    const fs::path runtime = data_ / "runtimes" / "node" / "v22.1.0";
    script(runtime / "bin" / "node", "printf 'managed %s' \"$*\"\n");
    script(tools_ / "node", "echo user\n");
    auto ran = tolvex({"exec", "node", "-v"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "managed -v");
    // The shim directories are never where a program is found, in a
    // directory Tolvex uses.
    test::write_text(data_ / "config.json", R"({"schema_version": 1, "data": {"tld": "test"}})");
    script(data_ / "shims" / "only-a-shim", "echo shim\n");
    ran = tolvex({"exec", "only-a-shim"}, {{"PATH", (data_ / "shims").string() + ":" + tools_.string()}});
    EXPECT_EQ(ran.err, "Error: `only-a-shim` was not found on PATH.\n");
}

// A version file that is there but is no readable file fails the run with
// that file's error, naming it; neither the managed nor the user's own node
// runs in its place.
TEST_F(Passthrough, AVersionFileThatCannotBeReadFailsTheRunNamingIt) {
    script(data_ / "runtimes" / "node" / "v22.1.0" / "bin" / "node", "echo managed\n");
    script(tools_ / "node", "echo user\n");
    struct Case {
        const char* file;
        bool fifo;
    };
    for (const Case c : {Case{".nvmrc", true}, Case{".nvmrc", false}, Case{".node-version", false}}) {
        const fs::path file = project_ / c.file;
        SCOPED_TRACE(std::string(c.file) + (c.fifo ? " fifo" : " directory"));
        if (c.fifo) {
            ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
        } else {
            fs::create_directory(file);
        }
        const auto ran = tolvex({"exec", "node", "-v"});
        EXPECT_EQ(ran.status, 1);
        EXPECT_EQ(ran.out, "");
        const std::string why = c.fifo ? "not a regular file" : "Is a directory (os error 21)";
        EXPECT_TRUE(ran.err.starts_with("Error: node error: IO error: couldn't read " + file.string() + ": " + why +
                                        "\n"))
            << ran.err;
        EXPECT_EQ(ran.err.find("Node.js installs"), std::string::npos) << ran.err;
        fs::remove(file);
    }
    // A readable pin, and none at all, still run the managed node.
    test::write_text(project_ / ".nvmrc", "22\n");
    EXPECT_EQ(tolvex({"exec", "node", "-v"}).out, "managed\n");
    fs::remove(project_ / ".nvmrc");
    EXPECT_EQ(tolvex({"exec", "node", "-v"}).out, "managed\n");
}

TEST_F(Passthrough, PmGreetsAndExplainsOutsideAnyProject) {
    auto ran = tolvex({"pm", "22"});
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out, "🤘\n");
    EXPECT_FALSE(fs::exists(data_)) << "nothing was resolved";

    ran = tolvex({"pm", "--about"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    const std::string label_end = " ";
    // The manager's name is styled, and its style is not escaped as if it
    // came from outside.
    EXPECT_TRUE(ran.out.starts_with("  Package manager     " + label_end + "npm\n")) << ran.out;
    EXPECT_NE(ran.out.find("Project             " + label_end + "(not a registered project)\n"), std::string::npos)
        << ran.out;
    EXPECT_NE(ran.out.find("Project override    " + label_end + "(not set)\n"), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find("Source              " + label_end + "Tolvex's default\n"), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find("Node.js             " + label_end + "(system)\n"), std::string::npos) << ran.out;
}

TEST_F(Passthrough, PmRunsTheProjectsManagerWithTranslatedWords) {
    test::write_text(project_ / "package.json", R"({"name":"p","packageManager":"pnpm@9.1.0"})");
    script(tools_ / "pnpm", "printf '%s ' pnpm \"$@\"\n");
    auto ran = tolvex({"pm", "add", "-D", "left-pad"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "pnpm add -D left-pad ");
    EXPECT_EQ(ran.err, "  ▸ pnpm\n");

    ran = tolvex({"pm", "--about"});
    EXPECT_NE(ran.out.find("package.json         pnpm@9.1.0\n"), std::string::npos) << ran.out;
}

// A version flag belongs to the tool, as every other word after its name.
TEST_F(Passthrough, NpmAndNpxVersionFlagsReachTheTool) {
    script(tools_ / "npm", "printf '%s ' npm \"$@\"\n");
    script(tools_ / "npx", "printf '%s ' npx \"$@\"\n");
    auto ran = tolvex({"npm", "--version"}, {{"TOLVEX_EXEC_DEPTH", "8"}});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "npm --version ");
    ran = tolvex({"npx", "-V"}, {{"TOLVEX_EXEC_DEPTH", "8"}});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "npx -V ");
}

// A flag is passed on in the manager's spelling or refused before anything
// runs: `pm add --dry-run` never installs for real.
TEST_F(Passthrough, PmTranslatesSharedFlagsAndRefusesTheOthersBeforeRunning) {
    test::write_text(project_ / "package.json", R"({"name":"p","packageManager":"npm@10.9.0"})");
    script(tools_ / "npm", "printf '%s ' npm \"$@\"\n");
    auto ran = tolvex({"pm", "add", "--dry-run", "-g", "left-pad"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "npm install --dry-run --global left-pad ");
    ran = tolvex({"pm", "install", "--frozen-lockfile"});
    EXPECT_EQ(ran.out, "npm ci ");

    test::write_text(project_ / "package.json", R"({"name":"p","packageManager":"pnpm@9.1.0"})");
    script(tools_ / "pnpm", "printf '%s ' pnpm \"$@\"\n");
    ran = tolvex({"pm", "add", "--dry-run", "left-pad"});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "Error: --dry-run has no equivalent in pnpm\n");
}

TEST(EnvNodeVersion, IgnoresBlankAndUndecodableValuesAndKeepsOthersAsSet) {
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {std::nullopt, std::nullopt}, {"", std::nullopt},        {"   ", std::nullopt},
        {"\xff", std::nullopt},       {" 20 ", " 20 "},          {"lts/*", "lts/*"},
    };
    for (const auto& [set, expected] : cases) {
        test::ScopedEnv env("TOLVEX_NODE_VERSION", set);
        EXPECT_EQ(commands::exec::env_node_version(), expected) << set.value_or("(unset)");
    }
}

} // namespace
} // namespace tolvex::cli::testing
