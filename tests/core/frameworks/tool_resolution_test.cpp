#include "core/toolchain/resolve.hpp"

#include "core/shims/recognition.hpp"

#include "fixture_files.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tolvex::toolchain {
namespace {

using test::TmpDir;
using test::write_file;
using test::write_script;

// A project, a runtime, a data directory and a PATH of stand-in programs.
struct World {
    // Declared first because the paths below are built from it; members are initialised in this
    // order and destroyed in reverse, so the directory outlives them.
    TmpDir tmp;
    std::filesystem::path project = tmp / "proj";
    std::filesystem::path data = tmp / "data";
    // The version is only stated here, not probed: no node program exists under rt until a test
    // creates one. Engine checks therefore see Node 20.11.0.
    exec::InstalledNode node{node::NodeVersion{20, 11, 0}, tmp / "rt"};
    environment::ResolvedEnvironment env;

    World() {
        std::filesystem::create_directories(project / ".git");
        std::filesystem::create_directories(data);
        // Leaves PATH present but without entries, which NotFoundDescribesEveryPlace sees as "0
        // entries".
        set_path({});
    }
    // The daemon's own PATH (nothing was captured), without a home.
    void set_path(const std::vector<std::filesystem::path>& dirs) {
        std::string joined;
        for (const auto& dir : dirs) {
            // The separator goes before every directory except the first, so no empty entry is
            // made; an empty PATH entry would mean the current directory.
            joined += (joined.empty() ? "" : ":") + dir.string();
        }
        env.daemon["PATH"] = joined;
    }
    std::filesystem::path tool(const std::filesystem::path& path) {
        write_script(path, "#!/bin/sh\necho 1.0.0\n");
        return path;
    }
    // A managed install record under tools/node/<runtime>/<tool>/<version>.
    std::filesystem::path managed(const std::string& runtime, const std::string& name, const std::string& version,
                                  bool on_node, const std::string& engines = "null") {
        // The runtime part is just a directory name to the helper, so a test can file an install
        // under a runtime other than the one in node.
        const auto dir = data / "tools/node" / runtime / name / version;
        const std::string program = "node_modules/" + name + "/bin/" + name + (on_node ? ".js" : "");
        tool(dir / program);
        // engines is spliced in as raw JSON, so a range must bring its own quotes, as in
        // "\">=22\"", while the default becomes a JSON null.
        write_file(dir / ".tolvex-tool.json",
                   R"({"tool":")" + name + R"(","package":")" + name + R"(","version":")" + version +
                       R"(","program":")" + program + R"(","runs_on_node":)" + (on_node ? "true" : "false") +
                       R"(,"engines_node":)" + engines + "}");
        return dir / program;
    }
    // Builds a new context on each call from the current env, so tests call it again after
    // set_path.
    ToolContext context() const { return ToolContext(project, env, node, data); }
};

TEST(ToolResolution, ExplicitPaths) {
    World w;
    write_file(w.project / "scripts/tool", "not executable");
    // The slash makes this a path rather than a name to search for. It is taken relative to the
    // project, and no other place is tried: the failure lists only this file, which is also the
    // fallback.
    auto r = w.context().resolve("scripts/tool");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().searched, (std::vector<SearchedPlace>{{SearchedPlace::Dir{w.project / "scripts/tool", ToolSource::Explicit}}}));
    EXPECT_EQ(r.error().fallback, w.project / "scripts/tool");
    const auto abs = w.tool(w.tmp / "abs/tool");
    EXPECT_EQ(w.context().resolve(abs.string()), (ToolResolution{abs, {}, ToolSource::Explicit}));
}

// The wrangler half adds programs from the lowest rank to the highest, so each new file must take
// over from the one before. Adding them in the opposite order would leave the first winner in
// place and prove nothing about the rest.
TEST(ToolResolution, SearchOrder) {
    World w;
    const auto user_bin = w.tmp / "userbin";
    w.set_path({user_bin});
    w.tool(w.project / "node_modules/.bin/npm");
    w.tool(user_bin / "npm");
    // npm is the exception to the usual order: the copy in the runtime wins although both the
    // project and PATH have one.
    const auto runtime_npm = w.tool(w.node.path / "bin/npm");
    // The runtime's npm beats the project's and the PATH's.
    EXPECT_EQ(w.context().resolve("npm"), (ToolResolution{runtime_npm, {}, ToolSource::ManagedNode}));

    // wrangler: project bin, PATH, runtime bin, managed installs.
    const auto managed = w.managed("v20.11.0", "wrangler", "3.2.0", false);
    EXPECT_EQ(w.context().resolve("wrangler"), (ToolResolution{managed, {}, ToolSource::ManagedInstall}));
    const auto global = w.tool(w.node.path / "bin/wrangler");
    EXPECT_EQ(w.context().resolve("wrangler")->source, ToolSource::ManagedNodeGlobal);
    const auto on_path = w.tool(user_bin / "wrangler");
    EXPECT_EQ(w.context().resolve("wrangler"), (ToolResolution{on_path, {}, ToolSource::UserPath}));
    const auto in_project = w.tool(w.project / "node_modules/.bin/wrangler");
    EXPECT_EQ(w.context().resolve("wrangler"), (ToolResolution{in_project, {}, ToolSource::ProjectBin}));
    (void)global;
}

TEST(ToolResolution, ShimsOnPathAreSkipped) {
    World w;
    const auto user_bin = w.tmp / "userbin";
    const auto other = w.tmp / "other";
    // Stands outside the shim directory, so only the marker in its second line can give it away.
    write_script(user_bin / "yarn", "#!/bin/sh\n# tolvex-shim\nexec tolvex exec yarn \"$@\"\n");
    // Carries no marker, so it is excluded by its directory alone. The two yarn programs thus
    // exercise the two separate rules.
    w.tool(shims::exec_shim_dir(w.data) / "yarn");
    w.set_path({shims::exec_shim_dir(w.data), user_bin});
    auto r = w.context().resolve("yarn");
    ASSERT_FALSE(r);
    // The shim directory itself is gone from PATH; the marked copy is stepped over.
    EXPECT_EQ(r.error().describe_searched(),
              (w.project / "node_modules/.bin").string() + ", your PATH (1 entry), " + (w.node.path / "bin").string() +
                  ", and " + (w.data / "tools/node").string());
    const auto real = w.tool(other / "yarn");
    // The marked copy comes first on PATH. Skipping it must continue with the next entry rather
    // than end the PATH search.
    w.set_path({user_bin, other});
    EXPECT_EQ(w.context().resolve("yarn"), (ToolResolution{real, {}, ToolSource::UserPath}));
}

TEST(ToolResolution, NotFoundDescribesEveryPlace) {
    World w;
    auto r = w.context().resolve("vite");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().describe_searched(),
              (w.project / "node_modules/.bin").string() + ", your PATH (0 entries), " + (w.node.path / "bin").string() +
                  ", and " + (w.data / "tools/node").string());
    EXPECT_EQ(r.error().fallback, w.project / "node_modules/.bin/vite");
    EXPECT_FALSE(r.error().declared);

    // Built by hand to pin the joining of the list: nothing gives "nowhere", two places are joined
    // by "and" without a comma, and a count of 1 uses the singular "entry".
    Unresolved u;
    EXPECT_EQ(u.describe_searched(), "nowhere");
    u.searched.push_back(SearchedPlace{SearchedPlace::Dir{"/a", ToolSource::ProjectBin}});
    EXPECT_EQ(u.describe_searched(), "/a");
    u.searched.push_back(SearchedPlace{SearchedPlace::UserPath{1}});
    EXPECT_EQ(u.describe_searched(), "/a and your PATH (1 entry)");

    // The declaration naming the program travels with the failure.
    write_file(w.project / "package.json", R"({"packageManager":"pnpm@9.1.0"})");
    r = w.context().resolve("pnpm");
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().declared);
    EXPECT_EQ(r.error().declared->raw, "pnpm@9.1.0");
    // The declaration names pnpm, so a failed search for yarn must not report it.
    EXPECT_FALSE(w.context().resolve("yarn").error().declared);
}

TEST(ToolResolution, CommittedYarnReleaseRunsThroughTheRuntime) {
    World w;
    // A .cjs release is not started directly: the runtime's node is the program and the release
    // file becomes its first argument.
    const auto node_bin = w.tool(w.node.path / "bin/node");
    write_file(w.project / ".yarn/releases/yarn-4.1.0.cjs", "// release");
    write_file(w.project / ".yarnrc.yml", "yarnPath: .yarn/releases/yarn-4.1.0.cjs\n");
    EXPECT_EQ(w.context().resolve("yarn"),
              (ToolResolution{node_bin, {(w.project / ".yarn/releases/yarn-4.1.0.cjs").string()}, ToolSource::YarnRelease}));
    // A yarn in the runtime's bin ranks above the committed release, so it takes over although
    // yarnPath has not changed.
    const auto global = w.tool(w.node.path / "bin/yarn");
    EXPECT_EQ(w.context().resolve("yarn"), (ToolResolution{global, {}, ToolSource::ManagedNodeGlobal}));

    // Without this the search would stop at the runtime's yarn and never reach the missing
    // release.
    std::filesystem::remove(global);
    write_file(w.project / ".yarnrc.yml", "yarnPath: .yarn/releases/yarn-9.0.0.cjs\n");
    auto r = w.context().resolve("yarn");
    ASSERT_FALSE(r);
    // Index 3 follows the project bin, PATH and the runtime bin. The missing release is still
    // listed, so the user can see which file yarnPath pointed to.
    EXPECT_EQ(r.error().searched.at(3), (SearchedPlace{SearchedPlace::Dir{w.project / ".yarn/releases/yarn-9.0.0.cjs",
                                                                          ToolSource::YarnRelease}}));
    ASSERT_TRUE(r.error().declared);
    EXPECT_EQ(r.error().declared->field, DeclarationField::yarn_path());
}

TEST(ToolResolution, PreferencesAndManagedVersions) {
    World w;
    w.tool(w.node.path / "bin/node");
    const auto user_bin = w.tmp / "userbin";
    w.set_path({user_bin});
    w.tool(user_bin / "wrangler");
    w.tool(w.project / "node_modules/.bin/wrangler");
    // Gives the project's copy a version, 3.1.0, that differs from both preferences used below.
    write_file(w.project / "node_modules/wrangler/package.json", R"({"version":"3.1.0"})");
    const auto managed_320 = w.managed("v18.0.0", "wrangler", "3.2.0", false);
    EXPECT_EQ(w.context().resolve("wrangler")->source, ToolSource::ProjectBin);
    // An exact preference outranks the project bin, and it finds the install although that is
    // filed under v18.0.0 while the project runs Node 20.11.0.
    auto preferring = w.context().preferring({"wrangler", "3.2.0"});
    EXPECT_EQ(preferring.resolve("wrangler"), (ToolResolution{managed_320, {}, ToolSource::ManagedInstall}));
    // Preferred but not installed: PATH, and the managed search is not repeated.
    auto missing = w.context().preferring({"wrangler", "3.3.0"});
    // The project's copy is passed over as well: with 3.3.0 preferred, the answer comes from PATH
    // and not from node_modules/.bin.
    EXPECT_EQ(missing.resolve("wrangler")->source, ToolSource::UserPath);

    // Highest version wins; a Node-run install is started with the project's runtime.
    w.managed("v22.0.0", "pnpm", "1.9.0", true);
    // 1.10.0 must beat 1.9.0, which holds only when versions are compared number by number; as
    // text, "1.9.0" would sort higher. The two sit under different runtimes, so the comparison
    // spans all runtime directories.
    const auto p110 = w.managed("v18.0.0", "pnpm", "1.10.0", true);
    // "latest" is no version number, so it loses to 1.10.0 in the any-version search but can still
    // be asked for by name.
    w.managed("v18.0.0", "pnpm", "latest", false);
    auto ctx = w.context();
    EXPECT_EQ(ctx.managed_install("pnpm", std::nullopt),
              (ToolResolution{w.node.path / "bin/node", {p110.string()}, ToolSource::ManagedInstall}));
    // Empty arguments show that this install is run directly, since its record says it does not
    // run on Node.
    EXPECT_EQ(ctx.managed_install("pnpm", std::string("latest"))->args, std::vector<std::string>{});

    // An install that needs Node 22 is skipped on Node 20; one without its program is skipped too.
    w.managed("v22.0.0", "pnpm", "2.0.0", true, "\">=22\"");
    // The record stays behind when the program is deleted below. At 3.0.0 it would be the highest
    // version, so a search that trusted records alone would return a path that does not exist.
    const auto broken = w.managed("v22.0.0", "pnpm", "3.0.0", false);
    std::filesystem::remove(broken);
    EXPECT_EQ(ctx.managed_install("pnpm", std::nullopt)->args, std::vector<std::string>{p110.string()});
}

// The any-version managed search hands a project only the yarn generation
// it is written for, when it tells; an exact preference is taken as asked.
TEST(ToolResolution, ManagedYarnFollowsTheProjectsGeneration) {
    // The opening lines that each yarn generation writes: classic names its lockfile format in a
    // comment, Berry starts with a __metadata entry.
    const std::string classic_lock = "# THIS IS AN AUTOGENERATED FILE.\n# yarn lockfile v1\n\n";
    const std::string berry_lock = "# This file is generated by running \"yarn install\"\n\n__metadata:\n  version: 8\n";
    struct Case {
        std::string label;
        std::vector<std::pair<std::string, std::string>> files;
        std::optional<PreferredManaged> preferred;
        // The managed yarn versions installed.
        std::vector<std::string> installed;
        // The managed version resolved; none: unresolved.
        std::optional<std::string> expected;
    };
    // Without any hint the higher version, 4.12.0, wins, so a result of 1.22.22 proves that the
    // project's generation was taken into account.
    const std::vector<std::string> both = {"1.22.22", "4.12.0"};
    // A declaration of yarn outranks the lockfile, while one of another manager says nothing about
    // yarn and leaves the lockfile to decide. The range ^1.22 settles no generation, so that row
    // ends at the highest version like the row with no files. The last two rows have only the
    // wrong generation installed and must stay unresolved.
    const std::vector<Case> cases = {
        {"classic lockfile", {{"yarn.lock", classic_lock}}, std::nullopt, both, "1.22.22"},
        {"berry lockfile", {{"yarn.lock", berry_lock}}, std::nullopt, both, "4.12.0"},
        {".yarnrc.yml", {{".yarnrc.yml", "nodeLinker: node-modules\n"}}, std::nullopt, both, "4.12.0"},
        {"declared yarn 1", {{"package.json", R"({"packageManager":"yarn@1.22.19"})"}}, std::nullopt, both, "1.22.22"},
        {"declaration before lockfile",
         {{"package.json", R"({"devEngines":{"packageManager":{"name":"yarn","version":"^4.0.0"}}})"},
          {"yarn.lock", classic_lock}},
         std::nullopt,
         both,
         "4.12.0"},
        {"range of either generation", {{"package.json", R"({"packageManager":"yarn@^1.22"})"}}, std::nullopt, both,
         "4.12.0"},
        {"nothing known", {}, std::nullopt, both, "4.12.0"},
        {"another manager declared", {{"package.json", R"({"packageManager":"pnpm@9.1.0"})"}, {"yarn.lock", classic_lock}},
         std::nullopt,
         both,
         "1.22.22"},
        {"exact preference", {{"yarn.lock", classic_lock}}, PreferredManaged{"yarn", "4.12.0"}, both, "4.12.0"},
        {"classic project, only berry managed", {{"yarn.lock", classic_lock}}, std::nullopt, {"4.12.0"}, std::nullopt},
        {"berry project, only classic managed", {{".yarnrc.yml", "enableTelemetry: false\n"}}, std::nullopt, {"1.22.22"},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new World for each row, so files and installs of one case cannot influence the next.
        World w;
        for (const auto& [name, text] : c.files) {
            write_file(w.project / name, text);
        }
        std::map<std::string, std::filesystem::path> programs;
        for (const auto& version : c.installed) {
            // Neither install runs on Node or names an engine range, so the differing runtime
            // directories do not affect which one is chosen.
            programs[version] = w.managed(version.starts_with("1.") ? "v20.11.0" : "v22.0.0", "yarn", version, false);
        }
        auto ctx = c.preferred ? w.context().preferring(*c.preferred) : w.context();
        const auto r = ctx.resolve("yarn");
        if (c.expected) {
            EXPECT_EQ(r, (ToolResolution{programs.at(*c.expected), {}, ToolSource::ManagedInstall}));
        } else {
            ASSERT_FALSE(r);
            // The managed directory is still listed as the last place searched, although it does
            // hold a yarn of the other generation.
            EXPECT_EQ(r.error().searched.back(),
                      (SearchedPlace{SearchedPlace::Dir{w.data / "tools/node", ToolSource::ManagedInstall}}));
            // Asked directly, the managed search still knows every version.
            EXPECT_EQ(ctx.managed_install("yarn", std::nullopt)->path, programs.at(c.installed.at(0)));
        }
    }
}

TEST(ToolResolution, ChildEnvironment) {
    World w;
    w.set_path({"/usr/bin", "/usr/sbin"});
    const auto ctx = w.context();
    auto env = ctx.child_env(ToolResolution{w.tmp / "tools/bin/pnpm", {}, ToolSource::UserPath});
    // The runtime's bin leads, so a script started through "env node" gets the project's Node. The
    // tool's own directory follows, ahead of the user's entries.
    EXPECT_EQ(env.at("PATH"), (w.node.path / "bin").string() + ":" + (w.tmp / "tools/bin").string() + ":/usr/bin:/usr/sbin");
    env = ctx.child_env(ToolResolution{w.node.path / "bin/node", {"/x/yarn.cjs"}, ToolSource::YarnRelease});
    // Here the program already lies in the runtime's bin, so that directory appears once, not
    // twice.
    EXPECT_EQ(env.at("PATH"), (w.node.path / "bin").string() + ":/usr/bin:/usr/sbin");
}

// A tool's environment is composed like every other child's: from the
// daemon variables the environment holds, never from this process's own,
// and without the exec nesting counter.
TEST(ToolResolution, ChildEnvironmentComesFromTheEnvironmentNotTheProcess) {
    // Sets a variable in the real process for one scope and unsets it on exit, even when an
    // assertion returns early, so later tests do not see it. The name is kept as a pointer and
    // must outlive the object; string literals do.
    struct ProcessVar {
        const char* name;
        ProcessVar(const char* n, const char* value) : name(n) { ::setenv(n, value, 1); }
        ~ProcessVar() { ::unsetenv(name); }
    };
    const ProcessVar depth("TOLVEX_EXEC_DEPTH", "3");
    const ProcessVar stray("TOLVEX_TEST_ONLY_IN_PROCESS", "1");
    World w;
    w.set_path({"/usr/bin"});
    // Also placed in the daemon map, so its absence below shows that it is removed, not merely
    // that the process was ignored.
    w.env.daemon["TOLVEX_EXEC_DEPTH"] = "2";
    w.env.daemon["TOLVEX_TEST_ONLY_IN_DAEMON_MAP"] = "yes";
    w.env.daemon["HOME"] = "/home/daemon";
    // Without a resolved tool there is no tool directory to add, so PATH gains only the runtime's
    // bin.
    const auto env = w.context().child_env(std::nullopt);
    EXPECT_EQ(env.count("TOLVEX_EXEC_DEPTH"), 0U);
    EXPECT_EQ(env.count("TOLVEX_TEST_ONLY_IN_PROCESS"), 0U);
    EXPECT_EQ(env.at("TOLVEX_TEST_ONLY_IN_DAEMON_MAP"), "yes");
    EXPECT_EQ(env.at("HOME"), "/home/daemon");
    EXPECT_EQ(env.at("PATH"), (w.node.path / "bin").string() + ":/usr/bin");
}

TEST(ShimRecognition, MarkerInTheFirstBytesOnly) {
    TmpDir tmp;
    write_file(tmp / "shim", "#!/bin/sh\n# tolvex-shim\nexec x\n");
    // The marker line starts at byte 71 here (10 for the first line, 61 for the filler), against
    // byte 10 in the real shim. A script that mentions the marker further down must not be taken
    // for one.
    write_file(tmp / "late", "#!/bin/sh\n" + std::string(60, '#') + "\n# tolvex-shim\n");
    write_file(tmp / "empty", "");
    // An ordinary blocking open of a FIFO waits for a writer, and none exists here, so a check
    // that simply opened the path would hang the test.
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0644), 0);
    EXPECT_TRUE(shims::is_tolvex_shim(tmp / "shim"));
    EXPECT_FALSE(shims::is_tolvex_shim(tmp / "late"));
    EXPECT_FALSE(shims::is_tolvex_shim(tmp / "empty"));
    EXPECT_FALSE(shims::is_tolvex_shim(tmp.path()));
    EXPECT_FALSE(shims::is_tolvex_shim(tmp / "missing"));
    EXPECT_FALSE(shims::is_tolvex_shim(tmp / "fifo"));
}

} // namespace
} // namespace tolvex::toolchain
