/*
 * Checks how the version of a resolved tool is determined: from the installed package's manifest
 * when the project's own copy is used, otherwise by running the program with --version. The first
 * tests cover the pure parts, reading manifests and extracting versions from text. The later ones
 * go through probe, which drives the asynchronous lookup to its end on a worker thread and returns
 * a version, "undetermined" or "corepack shim".
 */
#include "core/toolchain/version.hpp"

#include "fixture_files.hpp"
#include "support/io_threads.hpp"
#include "support/test_deps.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace tolvex::toolchain {
namespace {

using test::TmpDir;
using test::write_file;
using test::write_script;

RunningVersion probe(const ToolResolution& r, const std::filesystem::path& dir, const std::string& package,
                     std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}},
                     std::chrono::milliseconds limit = kProbeLimit) {
    boost::asio::io_context io;
    // Declared after io, so it is destroyed first, while the io_context it uses still exists.
    test::IoThreads runners(io, 1);
    return runners.run(resolved_version(r, dir, package, std::move(env), limit));
}

TEST(VersionProbe, InstalledPackageVersion) {
    TmpDir tmp;
    const auto manifest = tmp / "node_modules/pnpm/package.json";
    // Rewrites the same manifest for each case, so every expectation reads only the text given to
    // it.
    const auto version = [&](std::string_view text) {
        write_file(manifest, text);
        return installed_package_version(tmp.path(), "pnpm");
    };
    EXPECT_EQ(version(R"({"name":"pnpm","version":"9.1.0","bin":{"pnpm":"x"}})"), "9.1.0");
    // Surrounding spaces are kept in the result, but a version of spaces alone counts as none.
    EXPECT_EQ(version(R"({"version":" 9.1.0 "})"), " 9.1.0 ");
    EXPECT_EQ(version(R"({"version":"  "})"), std::nullopt);
    // A repeated version key rejects the manifest even if one value is null; a repeated key
    // elsewhere, such as name below, does no harm.
    EXPECT_EQ(version(R"({"version":"9.1.0","version":"9.2.0"})"), std::nullopt);
    EXPECT_EQ(version(R"({"version":null,"version":"9.2.0"})"), std::nullopt);
    EXPECT_EQ(version(R"({"name":"a","name":"b","version":"9.2.0"})"), "9.2.0");
    EXPECT_EQ(version(R"({"version":9})"), std::nullopt);
    EXPECT_EQ(version(R"({"version":null})"), std::nullopt);
    EXPECT_EQ(version(R"({"name":"pnpm"})"), std::nullopt);
    // An array holding exactly one string is accepted as the version; an empty one, a longer one
    // or a bare string is not.
    EXPECT_EQ(version(R"(["4.1.0"])"), "4.1.0");
    EXPECT_EQ(version(R"([])"), std::nullopt);
    EXPECT_EQ(version(R"(["4.1.0","x"])"), std::nullopt);
    EXPECT_EQ(version(R"("4.1.0")"), std::nullopt);
    EXPECT_EQ(installed_package_version(tmp.path(), "yarn"), std::nullopt);
}

TEST(VersionProbe, VersionTexts) {
    EXPECT_EQ(parse_version("v20.11.0\n"), "20.11.0");
    EXPECT_EQ(parse_version("yarn version 4.1.0 (stable)"), "4.1.0");
    EXPECT_EQ(parse_version(""), std::nullopt);
    EXPECT_EQ(parse_version("latest stable"), std::nullopt);
    EXPECT_EQ(is_berry("1.22.19"), false);
    EXPECT_EQ(is_berry("4.1.0"), true);
    // nullopt means "cannot tell", which callers must keep apart from false, meaning classic.
    EXPECT_EQ(is_berry("latest"), std::nullopt);
    EXPECT_EQ(is_berry_requirement("^4.0.0"), true);
    // A caret range from 1 is left undecided, while the exact 1.22.19 below is classic.
    EXPECT_EQ(is_berry_requirement("^1.22.0"), std::nullopt);
    EXPECT_EQ(is_berry_requirement("3.6.4"), true);
    EXPECT_EQ(is_berry_requirement("1.22.19"), false);
    EXPECT_EQ(is_berry_requirement("<0.0.0-0"), std::nullopt);
    EXPECT_EQ(is_berry_requirement("stable"), std::nullopt);
}

TEST(VersionProbe, ProjectCopyIsReadAndOthersAreProbed) {
    TmpDir tmp;
    const auto marker = tmp / "ran";
    const auto pnpm = tmp / "node_modules/.bin/pnpm";
    // The script leaves a file behind when run and reports 8.15.0, while the manifest says 9.1.0.
    // Both the answer and the marker therefore show which route was taken.
    write_script(pnpm, "#!/bin/sh\ntouch '" + marker.string() + "'\n[ \"$1\" = --version ] && echo 8.15.0\n");
    write_file(tmp / "node_modules/pnpm/package.json", R"({"version":"9.1.0"})");
    EXPECT_EQ(probe({pnpm, {}, ToolSource::ProjectBin}, tmp.path(), "pnpm"), RunningVersion::version("9.1.0"));
    EXPECT_FALSE(std::filesystem::exists(marker));
    // The same file is now run instead of read, because only its source differs.
    EXPECT_EQ(probe({pnpm, {}, ToolSource::UserPath}, tmp.path(), "pnpm"), RunningVersion::version("8.15.0"));
    EXPECT_TRUE(std::filesystem::exists(marker));

    // A rejected installed manifest leads to a probe.
    write_file(tmp / "node_modules/pnpm/package.json", R"({"version":"9.1.0","version":"9.1.0"})");
    EXPECT_EQ(probe({pnpm, {}, ToolSource::ProjectBin}, tmp.path(), "pnpm"), RunningVersion::version("8.15.0"));
}

TEST(VersionProbe, FailuresAndCorepack) {
    TmpDir tmp;
    const auto tool = tmp / "bin/tool";
    const auto run = [&](std::string_view body, std::chrono::milliseconds limit = kProbeLimit) {
        write_script(tool, body);
        return probe({tool, {}, ToolSource::UserPath}, tmp.path(), "tool", {{"PATH", "/usr/bin:/bin"}}, limit);
    };
    // The environment given, with corepack kept offline.
    EXPECT_EQ(run("#!/bin/sh\necho \"${COREPACK_ENABLE_NETWORK}.0.0 $HOME\"\n"), RunningVersion::version("0.0.0"));
    // A version on stderr does not count, even when the program exits successfully.
    EXPECT_EQ(run("#!/bin/sh\necho 1.2.3 >&2\n"), RunningVersion::undetermined());
    EXPECT_EQ(run("#!/bin/sh\necho 'Usage Error: This project is configured to use yarn; COREPACK_ENABLE_STRICT' >&2\nexit 1\n"),
              RunningVersion::corepack_shim());
    EXPECT_EQ(run("#!/bin/sh\necho 'boom' >&2\nexit 1\n"), RunningVersion::undetermined());
    EXPECT_EQ(probe({tmp / "missing", {}, ToolSource::UserPath}, tmp.path(), "tool"), RunningVersion::undetermined());
    const auto started = std::chrono::steady_clock::now();
    // exec replaces the shell, so the sleep is the very process the probe started. The bound below
    // is generous for slow machines yet far under 600 seconds, so it fails if the probe waits for
    // the program to end.
    EXPECT_EQ(run("#!/bin/sh\nexec sleep 600\n", std::chrono::milliseconds(300)), RunningVersion::undetermined());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

TEST(VersionProbe, RealCorepackShim) {
    // corepack's own yarn shim, offline, in a project that declares a yarn
    // release it would have to download.
    const auto runtime = test::fixture_node().parent_path().parent_path();
    const auto shim = runtime / "lib/node_modules/corepack/dist/yarn.js";
    ASSERT_TRUE(std::filesystem::exists(shim));
    TmpDir tmp;
    write_file(tmp / "package.json", R"({"packageManager":"yarn@4.1.0"})");
    const auto bin = tmp / "bin/yarn";
    std::filesystem::create_directories(bin.parent_path());
    // Linked under the name yarn, as corepack's shims are installed, so it is started like a yarn
    // found on PATH.
    std::filesystem::create_symlink(shim, bin);
    // The runtime's bin leads so the shim's script finds node. COREPACK_HOME points into the
    // temporary directory, so no yarn release cached on the machine can answer instead.
    std::map<std::string, std::string> env{{"PATH", (runtime / "bin").string() + ":/usr/bin:/bin"},
                                           {"HOME", tmp.path().string()},
                                           {"COREPACK_HOME", (tmp / "corepack").string()}};
    EXPECT_EQ(probe({bin, {}, ToolSource::UserPath}, tmp.path(), "yarn", env), RunningVersion::corepack_shim());
}

} // namespace
} // namespace tolvex::toolchain
