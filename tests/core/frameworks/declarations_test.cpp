/*
 * Checks how a package manager declaration is read from package.json and .yarnrc.yml, both as bare
 * text through parse_spec and from real files in a temporary directory through Declarations::read.
 * The read climbs the directories that search_roots lists, nearest first, and the tests often put
 * a second declaration in the parent to see which file answered. The two files differ on bad
 * input: a broken package.json ends the climb as Unreadable, while a broken .yarnrc.yml is passed
 * over and the climb goes on.
 */
#include "core/toolchain/declared.hpp"

#include "fixture_files.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvex::toolchain {
namespace {

using test::TmpDir;
using test::write_file;

TEST(Declarations, ParseSpecForms) {
    // The name ends at "@" and the version at "+", so this gives Pnpm, "9.1.0" and the hash
    // "sha512.abc".
    EXPECT_EQ(parse_spec("pnpm@9.1.0+sha512.abc"),
              (DeclaredSpec{DeclaredSpec::Named{"9.1.0", "sha512.abc", PackageManager::Pnpm}}));
    // Blanks around the text and letter case do not matter, and a bare name leaves both version
    // and hash unset.
    EXPECT_EQ(parse_spec(" Yarn "), (DeclaredSpec{DeclaredSpec::Named{std::nullopt, std::nullopt, PackageManager::Yarn}}));
    EXPECT_EQ(parse_spec("npm@https://example.test/npm.tgz"),
              (DeclaredSpec{DeclaredSpec::Url{"https://example.test/npm.tgz", PackageManager::Npm}}));
    EXPECT_EQ(parse_spec("deno@1.2.3"), (DeclaredSpec{DeclaredSpec::UnknownManager{"deno"}}));
    // With no name before "@" there is nothing to report, so this is Unreadable, whereas "deno"
    // above is a readable name that is kept in UnknownManager.
    EXPECT_EQ(parse_spec("@1.2.3"), (DeclaredSpec{DeclaredSpec::Unreadable{}}));
    // An empty version after "@" counts as no version, not as an error.
    EXPECT_EQ(parse_spec("bun@"), (DeclaredSpec{DeclaredSpec::Named{std::nullopt, std::nullopt, PackageManager::Bun}}));
}

TEST(Declarations, SearchRootsStopAtGitAndBeforeHome) {
    TmpDir tmp;
    const auto home = tmp / "home";
    const auto repo = home / "repo";
    const auto project = repo / "apps" / "web";
    std::filesystem::create_directories(project);
    std::filesystem::create_directories(repo / ".git");
    // The directory holding .git is itself included and comes last.
    EXPECT_EQ(search_roots(project, home), (std::vector<std::filesystem::path>{project, repo / "apps", repo}));

    // A project holding .git is the only root.
    std::filesystem::create_directories(project / ".git");
    // The .git in repo is still there, so the nearest one decides.
    EXPECT_EQ(search_roots(project, home), (std::vector<std::filesystem::path>{project}));

    // Directly inside home: home itself is never searched.
    const auto loose = home / "loose";
    std::filesystem::create_directories(loose);
    // A valid declaration, so a read that wrongly reached home would find it and fail the manifest
    // check below.
    write_file(home / "package.json", R"({"packageManager":"pnpm@9.1.0"})");
    EXPECT_EQ(search_roots(loose, home), (std::vector<std::filesystem::path>{loose}));
    EXPECT_FALSE(Declarations::read(loose, home).manifest);

    // Without .git or home the climb ends after eight directories.
    const auto deep = tmp / "a/b/c/d/e/f/g/h/i/j";
    std::filesystem::create_directories(deep);
    // The path is ten levels deep below tmp, so the limit is met before the directories run out.
    EXPECT_EQ(search_roots(deep, std::nullopt).size(), 8u);
}

TEST(Declarations, ManifestFoundAboveTheProject) {
    TmpDir tmp;
    const auto root = tmp / "repo";
    const auto project = root / "web";
    std::filesystem::create_directories(root / ".git");
    // This manifest declares no manager, so it does not end the climb and the one in root is used.
    write_file(project / "package.json", R"({"name":"web"})");
    write_file(root / "package.json", R"({"packageManager":"yarn@4.1.0"})");
    const auto d = Declarations::read(project, std::nullopt);
    ASSERT_TRUE(d.manifest);
    EXPECT_EQ(d.manifest->raw, "yarn@4.1.0");
    // The shown path is relative to the directory passed in, so one file reads differently from
    // web and from repo.
    EXPECT_EQ(d.manifest->display_from(project), "../package.json");
    EXPECT_EQ(d.manifest->display_from(root), "package.json");
}

TEST(Declarations, ManifestValueCases) {
    // One package.json text and the declaration expected from it. When raw is empty, field and
    // spec are fillers that the loop does not compare.
    struct Case {
        const char* manifest;
        std::optional<std::string> raw;  // none: no declaration here
        DeclarationField field;
        DeclaredSpec spec;
    };
    // A packageManager key of the wrong type still counts as a declaration, with its JSON text as
    // raw: 7 gives "7". A devEngines entry without a usable name does not count, and the climb
    // goes on. Raw for an entry joins name and version, so "pnpm" and "^9" give "pnpm@^9". The
    // entry with onFail "IGNORE" expects dev_engines(true), the one without onFail expects false.
    const Case cases[] = {
        {R"({"packageManager":7})", "7", DeclarationField::package_manager(), {DeclaredSpec::Unreadable{}}},
        {R"({"packageManager":null})", "null", DeclarationField::package_manager(), {DeclaredSpec::Unreadable{}}},
        {R"({"devEngines":{"packageManager":[{"name":"pnpm","version":"^9","onFail":"IGNORE"}]}})", "pnpm@^9",
         DeclarationField::dev_engines(true), {DeclaredSpec::Named{"^9", std::nullopt, PackageManager::Pnpm}}},
        {R"({"devEngines":{"packageManager":{"name":"deno"}}})", "deno", DeclarationField::dev_engines(false),
         {DeclaredSpec::UnknownManager{"deno"}}},
        // The field wins; the entry is not read.
        {R"({"packageManager":"npm@10.0.0","devEngines":{"packageManager":{"name":"bun"}}})", "npm@10.0.0",
         DeclarationField::package_manager(), {DeclaredSpec::Named{"10.0.0", std::nullopt, PackageManager::Npm}}},
        {R"({"devEngines":{"packageManager":"pnpm"}})", std::nullopt, {}, {DeclaredSpec::Unreadable{}}},
        {R"({"devEngines":{"packageManager":null}})", std::nullopt, {}, {DeclaredSpec::Unreadable{}}},
        {R"({"devEngines":{"packageManager":[]}})", std::nullopt, {}, {DeclaredSpec::Unreadable{}}},
        {R"({"devEngines":{"packageManager":{"version":"1"}}})", std::nullopt, {}, {DeclaredSpec::Unreadable{}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.manifest);
        TmpDir tmp;
        const auto project = tmp / "p";
        write_file(project / "package.json", c.manifest);
        // A parent declaration shows whether the walk went on.
        write_file(tmp / "package.json", R"({"packageManager":"bun@1.1.0"})");
        const auto d = Declarations::read(project, std::nullopt);
        // The parent always declares bun, so a manifest is due in each case; a failed ASSERT
        // leaves the whole test, not just this case.
        ASSERT_TRUE(d.manifest);
        if (!c.raw) {
            EXPECT_EQ(d.manifest->file, tmp / "package.json");
            continue;
        }
        EXPECT_EQ(d.manifest->file, project / "package.json");
        EXPECT_EQ(d.manifest->raw, *c.raw);
        EXPECT_EQ(d.manifest->field, c.field);
        EXPECT_EQ(d.manifest->spec, c.spec);
    }
}

TEST(Declarations, BrokenOrOversizedManifestStopsTheWalk) {
    TmpDir tmp;
    const auto project = tmp / "p";
    write_file(tmp / "package.json", R"({"packageManager":"bun@1.1.0"})");
    // The text stops after the colon and does not parse. The file still answers, with an empty
    // raw, and the parent's bun is not used in its place.
    write_file(project / "package.json", R"({"packageManager": )");
    auto d = Declarations::read(project, std::nullopt);
    ASSERT_TRUE(d.manifest);
    EXPECT_EQ(d.manifest->file, project / "package.json");
    EXPECT_EQ(d.manifest->spec, DeclaredSpec{DeclaredSpec::Unreadable{}});
    EXPECT_EQ(d.manifest->raw, "");

    // One byte over the limit is reported as Unreadable for this file and does not fall back to
    // the parent either.
    write_file(project / "package.json", std::string(kMaxManifestBytes + 1, ' '));
    d = Declarations::read(project, std::nullopt);
    ASSERT_TRUE(d.manifest);
    EXPECT_EQ(d.manifest->spec, DeclaredSpec{DeclaredSpec::Unreadable{}});

    // A FIFO in place of package.json is unreadable, not waited on.
    std::filesystem::remove(project / "package.json");
    // mkfifo fails if the path exists, hence the removal first. Nothing opens the other end, so a
    // blocking open would hang the test here.
    ASSERT_EQ(::mkfifo((project / "package.json").c_str(), 0644), 0);
    d = Declarations::read(project, std::nullopt);
    ASSERT_TRUE(d.manifest);
    EXPECT_EQ(d.manifest->spec, DeclaredSpec{DeclaredSpec::Unreadable{}});
}

TEST(Declarations, YarnPathStates) {
    TmpDir tmp;
    const auto project = tmp / "p";
    // The .git keeps the climb inside project, so only the file written by the helper can answer.
    std::filesystem::create_directories(project / ".git");
    // Each call overwrites .yarnrc.yml and reads afresh, so the checks below do not build on one
    // another.
    const auto yarnPath = [&](const std::string& value) {
        write_file(project / ".yarnrc.yml", "nodeLinker: node-modules\nyarnPath: " + value + "\n");
        return Declarations::read(project, std::nullopt).yarn_path;
    };
    // The release must exist before the first call, since its presence separates ReleaseFile from
    // ReleaseMissing. Its content holds no version, so the expected "4.1.0" can only come from the
    // file name.
    write_file(project / ".yarn/releases/yarn-4.1.0.cjs", "// release");
    auto d = yarnPath(".yarn/releases/yarn-4.1.0.cjs");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->field, DeclarationField::yarn_path());
    EXPECT_EQ(d->spec, (DeclaredSpec{DeclaredSpec::ReleaseFile{project / ".yarn/releases/yarn-4.1.0.cjs", "4.1.0"}}));
    EXPECT_EQ(yarnPath(".yarn/releases/yarn-9.9.9.cjs")->spec,
              (DeclaredSpec{DeclaredSpec::ReleaseMissing{project / ".yarn/releases/yarn-9.9.9.cjs"}}));
    // No such file was created, yet the result is ReleaseOutside and not ReleaseMissing: where the
    // path points is judged before whether it exists. The ".." stays in the stored path, and the
    // flag is true for a relative value, false for the absolute one below.
    EXPECT_EQ(yarnPath("../elsewhere/yarn.cjs")->spec,
              (DeclaredSpec{DeclaredSpec::ReleaseOutside{project / "../elsewhere/yarn.cjs", true}}));
    const auto abs = yarnPath("/opt/yarn.cjs");
    EXPECT_EQ(abs->spec, (DeclaredSpec{DeclaredSpec::ReleaseOutside{"/opt/yarn.cjs", false}}));
    EXPECT_EQ(abs->raw, "/opt/yarn.cjs");
    // Not a string: no declaration.
    EXPECT_FALSE(yarnPath("12"));
    EXPECT_FALSE(yarnPath("[a, b]"));
}

TEST(Declarations, OversizedOrInvalidYarnrcIsSkipped) {
    TmpDir tmp;
    const auto project = tmp / "p";
    write_file(tmp / ".yarnrc.yml", "yarnPath: .yarn/releases/yarn-4.1.0.cjs\n");
    // The yarnPath line is valid and comes first; the long YAML comment after it only pushes the
    // file over the limit. Reading just the start of the file would wrongly yield x.cjs.
    write_file(project / ".yarnrc.yml", "yarnPath: x.cjs\n# " + std::string(kMaxYarnrcBytes, 'x') + "\n");
    auto d = Declarations::read(project, std::nullopt);
    ASSERT_TRUE(d.yarn_path);
    // The oversized file is treated as if it declared nothing, so the parent's declaration is
    // found.
    EXPECT_EQ(d.yarn_path->file, tmp / ".yarnrc.yml");
    EXPECT_EQ(d.yarn_path->display_from(project), "../.yarnrc.yml");

    // An unclosed list is invalid YAML and is skipped in the same way.
    write_file(project / ".yarnrc.yml", "yarnPath: [unclosed\n");
    d = Declarations::read(project, std::nullopt);
    ASSERT_TRUE(d.yarn_path);
    EXPECT_EQ(d.yarn_path->file, tmp / ".yarnrc.yml");
}

} // namespace
} // namespace tolvex::toolchain
