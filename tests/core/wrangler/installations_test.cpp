/*
 * Checks how installed copies of Wrangler are found, judged valid and listed, using small made-up
 * directory trees in a temporary directory. Copies live under two roots: one directory per runtime
 * with versions below it, and a legacy root whose entries carry a letter v before the version. The
 * fixture names both roots, and a test calls manager() to have them created before it lays out
 * copies and queries them. The tests of project_wrangler need no manager: they look for a manifest
 * upwards from a project directory.
 */
#include "core/wrangler/manager.hpp"
#include "core/wrangler/probe.hpp"

#include "support/files.hpp"
#include "support/test_deps.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace tolvex::wrangler {
namespace {

namespace fs = std::filesystem;

// A copy that runs through node_modules/.bin/wrangler (no install record).
void make_copy(const fs::path& dir) {
    test::write_text(entry_point(dir), "#!/bin/sh\n");
}

// The program goes into the JSON unescaped, so it must hold no quotes or backslashes. It is a path
// relative to the copy's directory.
std::string record(std::string_view program) {
    return std::string(R"({"tool":"wrangler","package":"wrangler","version":"4.1.0","program":")") +
           std::string(program) + R"(","runs_on_node":true,"engines_node":null,"integrity":null})";
}

struct InstallationsTest : ::testing::Test {
    test::TmpDir tmp;
    // Both roots are built from tmp, so tmp has to stay declared before them.
    fs::path legacy = tmp / "data" / "wrangler";
    fs::path tools = tmp / "data" / "tools" / "node";

    WranglerManager manager() {
        auto m = WranglerManager::create(legacy, tools);
        EXPECT_TRUE(m) << m.error().display();
        return std::move(*m);
    }
};

TEST_F(InstallationsTest, CreatesBothRootsAndFailsWhenOneCannotBeMade) {
    manager();
    EXPECT_TRUE(fs::is_directory(legacy));
    EXPECT_TRUE(fs::is_directory(tools));

    // A regular file stands where a parent directory is needed, so the legacy root cannot be made.
    // The tools root exists already, which leaves the first argument as the only cause of failure.
    test::write_text(tmp / "file", "x");
    auto broken = WranglerManager::create(tmp / "file" / "wrangler", tools);
    ASSERT_FALSE(broken);
    // rfind with position 0 matches at the start only, so this is a prefix test; the rest of the
    // text depends on the system.
    EXPECT_EQ(broken.error().display().rfind("IO error: ", 0), 0U) << broken.error().display();
    ASSERT_NE(broken.error().cause(), nullptr);
}

TEST_F(InstallationsTest, ValidityFollowsTheInstallRecordElseTheLauncher) {
    const fs::path dir = tmp / "copy";
    WranglerInstallation inst{"4.1.0", dir};
    EXPECT_FALSE(inst.is_valid());

    make_copy(dir);
    EXPECT_TRUE(inst.is_valid()) << "no record: the launcher decides";

    // A readable record whose program is missing wins over the launcher.
    test::write_text(dir / ".tolvex-tool.json", record("node_modules/wrangler/bin/wrangler.js"));
    EXPECT_FALSE(inst.is_valid());
    // An empty file is enough: the check asks whether the program exists, not what it contains.
    test::write_text(dir / "node_modules/wrangler/bin/wrangler.js", "");
    EXPECT_TRUE(inst.is_valid());

    // A record that does not read counts as none.
    fs::remove(dir / "node_modules/wrangler/bin/wrangler.js");
    // Were this record accepted, its program would be missing and the copy invalid. Being valid
    // shows that the launcher decided.
    test::write_text(dir / ".tolvex-tool.json", R"({"program": "missing"})");
    EXPECT_TRUE(inst.is_valid());

    // A dangling launcher link does not exist.
    fs::remove(dir / ".tolvex-tool.json");
    // The launcher must go first, since a symlink cannot be created over an existing path.
    fs::remove(entry_point(dir));
    fs::create_symlink(dir / "nowhere", entry_point(dir));
    EXPECT_FALSE(inst.is_valid());
}

TEST_F(InstallationsTest, ListsEachVersionOnceAcrossBothLayouts) {
    auto m = manager();
    // 4.10.0 lies under two runtimes and must come out once, while .staging must not come out at
    // all.
    make_copy(tools / "v20.1.0" / "wrangler" / "4.9.0");
    make_copy(tools / "v20.1.0" / "wrangler" / "4.10.0");
    make_copy(tools / "v22.0.0" / "wrangler" / "4.10.0");
    make_copy(tools / "v22.0.0" / "wrangler" / ".staging");
    fs::create_directories(tools / "v22.0.0" / "wrangler" / "4.11.0"); // invalid: no launcher
    make_copy(legacy / "vbeta");
    make_copy(legacy / "v4.20.0");
    make_copy(legacy / "4.21.0"); // no letter v: ignored
    make_copy(legacy / "v");      // the empty version

    auto listed = m.list_installed();
    ASSERT_TRUE(listed) << listed.error().display();
    std::vector<std::string> versions;
    for (const auto& i : *listed) {
        versions.push_back(i.version);
    }
    // The listing's order is not part of this check, so it is sorted here. This is plain text
    // order, which puts 4.10.0 and 4.20.0 before 4.9.0.
    std::sort(versions.begin(), versions.end());
    EXPECT_EQ(versions, (std::vector<std::string>{"", "4.10.0", "4.20.0", "4.9.0", "beta"}));

    // Here the order does count: versions compare by number, newest first, so 4.10.0 precedes
    // 4.9.0. Names that are no version, the empty one and beta, follow at the end.
    EXPECT_EQ(m.installed_versions(), (std::vector<std::string>{"4.20.0", "4.10.0", "4.9.0", "", "beta"}));
}

TEST_F(InstallationsTest, LinkedRuntimeDirectoriesAreNotScanned) {
    auto m = manager();
    make_copy(tmp / "elsewhere" / "wrangler" / "4.5.0");
    // The link is at the runtime level. A link at the version level is followed, as the test with
    // the cached project shows.
    fs::create_directory_symlink(tmp / "elsewhere", tools / "v22.0.0");
    auto listed = m.list_installed();
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
    EXPECT_FALSE(m.get_installation("4.5.0"));
}

TEST_F(InstallationsTest, AnUnreadableRuntimeDirectoryFailsTheListingButNotTheVersions) {
    auto m = manager();
    // A good copy under another runtime, which shows that one bad directory fails the whole
    // listing instead of shortening it.
    make_copy(tools / "v22.0.0" / "wrangler" / "4.5.0");
    // A "wrangler" that is a file cannot be listed.
    test::write_text(tools / "v20.0.0" / "wrangler", "");
    EXPECT_FALSE(m.list_installed());
    // installed_versions has no way to report an error; the failed listing becomes an empty
    // result.
    EXPECT_TRUE(m.installed_versions().empty());
}

TEST_F(InstallationsTest, FindsTheCopyUnderTheNewestRuntimeThenTheLegacyOne) {
    auto m = manager();
    // Runtimes compare by number too: v20.10.0 beats v9.0.0, though text order would put v9.0.0
    // higher. The copy under custom loses to both.
    make_copy(tools / "v20.10.0" / "wrangler" / "4.10.0");
    make_copy(tools / "v9.0.0" / "wrangler" / "4.10.0");
    make_copy(tools / "custom" / "wrangler" / "4.10.0");
    make_copy(tools / "custom" / "wrangler" / "4.11.0");
    make_copy(legacy / "v4.12.0");

    auto found = m.get_installation("4.10.0");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, tools / "v20.10.0" / "wrangler" / "4.10.0");
    EXPECT_EQ(found->version, "4.10.0");
    EXPECT_EQ(found->entry_point(), tools / "v20.10.0" / "wrangler" / "4.10.0" / "node_modules/.bin/wrangler");

    // A runtime directory whose name is no version still provides a copy.
    ASSERT_TRUE(m.get_installation("4.11.0"));
    EXPECT_EQ(m.get_installation("4.11.0")->path, tools / "custom" / "wrangler" / "4.11.0");

    // The legacy directory is v4.12.0, but the version is asked for without the v.
    ASSERT_TRUE(m.get_installation("4.12.0"));
    EXPECT_EQ(m.get_installation("4.12.0")->path, legacy / "v4.12.0");
    EXPECT_FALSE(m.get_installation("4.13.0"));
}

TEST_F(InstallationsTest, TheCachedWranglerProjectIsAnInstallationWithItsVersion) {
    const fs::path project = test::test_dep("projects/wrangler4");
    auto own = probe::project_wrangler(project);
    ASSERT_TRUE(own);
    // The version is pinned to the cached project; a change there has to be repeated in this test,
    // the link name below included.
    EXPECT_EQ(own->version, "4.173.1");
    EXPECT_EQ(own->root, project);
    EXPECT_TRUE((WranglerInstallation{own->version, own->root}.is_valid()));

    // Laid out as a managed copy it is listed and found.
    auto m = manager();
    fs::create_directories(tools / "v22.23.5" / "wrangler");
    fs::create_directory_symlink(project, tools / "v22.23.5" / "wrangler" / "4.173.1");
    EXPECT_EQ(m.installed_versions(), std::vector<std::string>{"4.173.1"});
    auto found = m.get_installation("4.173.1");
    ASSERT_TRUE(found);
    EXPECT_TRUE(fs::exists(found->entry_point()));
}

TEST_F(InstallationsTest, ProjectWranglerLooksAtEightDirectoriesAndReadsOnlyTheNearest) {
    // Builds p/d0/d1 and so on down to d7. The search covers d7 up to d0, eight directories, so p
    // is the first one out of reach.
    fs::path deep = tmp / "p";
    for (int i = 0; i < 8; ++i) {
        deep /= "d" + std::to_string(i);
    }
    fs::create_directories(deep);
    // Nine directories up from `deep`: never looked at.
    test::write_text(probe::manifest_in(tmp / "p"), R"({"version": "4.0.0"})");
    EXPECT_FALSE(probe::project_wrangler(deep));

    // Two levels up: found, with that directory as root.
    const fs::path two_up = deep.parent_path().parent_path();
    test::write_text(probe::manifest_in(two_up), R"({"name": "wrangler", "version": " 4.1.0 "})");
    auto found = probe::project_wrangler(deep);
    ASSERT_TRUE(found);
    // Surrounding spaces are kept as written, although a version of nothing but spaces is refused
    // further down.
    EXPECT_EQ(found->version, " 4.1.0 ");
    EXPECT_EQ(found->root, two_up);
    EXPECT_EQ(probe::project_wrangler_version(deep), " 4.1.0 ");

    // The nearest manifest is unusable: the one further up is not consulted.
    struct Case {
        const char* text;
    };
    // The good manifest two levels up is still in place, so a search that went on past a bad one
    // would return it and fail here. Each case overwrites the one before.
    for (const Case c : {Case{R"({"version": "   "})"}, Case{R"({"version": 4})"}, Case{"{}"}, Case{"not json"}}) {
        test::write_text(probe::manifest_in(deep), c.text);
        EXPECT_FALSE(probe::project_wrangler(deep)) << c.text;
    }
}

TEST_F(InstallationsTest, ProjectWranglerManifestSizeCap) {
    const std::string head = R"({"version": "4.2.0", "pad": ")";
    const std::string tail = "\"}";
    // Pads the manifest to exactly the cap: head is 29 characters and tail 2, which leaves 4194273
    // for the filler.
    std::string text = head + std::string(4194304 - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(text.size(), 4194304U);
    test::write_text(probe::manifest_in(tmp / "p"), text);
    EXPECT_EQ(probe::project_wrangler_version(tmp / "p"), "4.2.0");

    // The extra character lands inside the pad string, so the JSON stays well formed and only its
    // size, one byte over, can be the reason for refusal.
    text.insert(head.size(), "x");
    test::write_text(probe::manifest_in(tmp / "p"), text);
    EXPECT_FALSE(probe::project_wrangler_version(tmp / "p"));
}

} // namespace
} // namespace tolvex::wrangler
