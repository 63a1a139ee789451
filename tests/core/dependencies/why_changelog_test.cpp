// Why-paths from the package managers' own output, and the addresses of a
// dependency's release notes.

#include "core/base/json.hpp"
#include "core/dependencies/changelog.hpp"
#include "core/dependencies/manager.hpp"
#include "core/dependencies/why.hpp"
#include "core/runtime/blocking.hpp"

#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace tolvex::dependencies {
namespace {

// Hands npm, pnpm and yarn output to their parsers and compares the dependency chains that come
// back, then checks the JSON form of a why result and the choice of a release-notes address. The
// npm and pnpm parsers can fail, so their results are tested before use, while the yarn parser
// returns its paths directly. Chains run from the root to the package asked about, and path_names
// reduces one to its names so that order is compared apart from flags and versions. Addresses are
// tried on plain strings first, then through DependencyManager with manifests in a temporary
// directory.
std::vector<std::string> path_names(const DepPath& path) {
    std::vector<std::string> names;
    for (const auto& node : path.nodes) {
        names.push_back(node.name);
    }
    return names;
}

TEST(NpmWhy, FindsEveryChainIncludingNestedCopies) {
    // "b" stands before "a" here on purpose, so the expected order cannot come from the input
    // order. Under "a", target 1.0.0 itself depends on target 0.9.0, which makes two chains from
    // one branch.
    const char* tree = R"({"name":"shop","version":"1.0.0","dependencies":{
        "b":{"version":"2.0.0","dev":true,"dependencies":{"target":{"version":"1.1.0","dev":true}}},
        "a":{"version":"1.0.0","dependencies":{"target":{"version":"1.0.0","optional":true,
             "dependencies":{"target":{"version":"0.9.0"}}}}}}})";
    const auto paths = parse_npm_why(tree, "target");
    ASSERT_TRUE(paths);
    ASSERT_EQ(paths->size(), 3u);
    // Keys are walked in ascending order, and walking goes on below a match.
    EXPECT_EQ(path_names((*paths)[0]), (std::vector<std::string>{"shop", "a", "target"}));
    EXPECT_EQ(path_names((*paths)[1]), (std::vector<std::string>{"shop", "a", "target", "target"}));
    EXPECT_EQ(path_names((*paths)[2]), (std::vector<std::string>{"shop", "b", "target"}));
    const DepNode& root = (*paths)[0].nodes[0];
    EXPECT_TRUE(root.is_root);
    EXPECT_EQ(root.version, "1.0.0");
    // Index 0 is the root, so nodes[2] is the target itself. Only the copy below "a" is marked
    // optional, not "a".
    EXPECT_TRUE((*paths)[0].nodes[2].is_optional);
    EXPECT_TRUE((*paths)[2].nodes[2].is_dev);
    EXPECT_EQ((*paths)[1].nodes[3].version, "0.9.0");

    // A tree without a name gets the placeholder "(root)", and an entry without a version still
    // counts as a match.
    const auto unnamed = parse_npm_why(R"({"dependencies":{"target":{}}})", "target");
    ASSERT_TRUE(unnamed);
    ASSERT_EQ(unnamed->size(), 1u);
    EXPECT_EQ((*unnamed)[0].nodes[0].name, "(root)");
    EXPECT_EQ((*unnamed)[0].nodes[1].version, std::nullopt);

    // Text that is not JSON must be an error, not an empty list, which would read as "nothing
    // depends on it".
    const auto broken = parse_npm_why("npm ERR! nope", "target");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), DependencyError::Kind::Json);
}

TEST(NpmWhy, ChainsDeeperThanTheLimitAreCut) {
    // p1 > p2 > ... > p300, the package asked about at every level.
    auto build = [](int levels) {
        nlohmann::json node = nlohmann::json::object();
        // Builds from the innermost package outwards: each round wraps the node so far as the
        // "target" dependency of a new parent.
        for (int i = levels; i >= 1; --i) {
            nlohmann::json parent = nlohmann::json::object();
            parent["version"] = "1.0.0";
            // In the first round node is still empty, so the innermost package gets no
            // "dependencies" key.
            if (!node.empty()) {
                parent["dependencies"] = nlohmann::json::object({{"target", node}});
            }
            node = parent;
        }
        return nlohmann::json::object({{"name", "deep"}, {"dependencies", {{"target", node}}}}).dump();
    };
    const auto paths = parse_npm_why(build(300), "target");
    ASSERT_TRUE(paths);
    // Each level is a match and ends a path of its own, so the path for level k has k + 1 nodes.
    // The longest kept has 255 targets plus the root, 256 nodes; the 45 deeper levels are dropped
    // without an error.
    ASSERT_EQ(paths->size(), 255u);
    EXPECT_EQ(paths->back().nodes.size(), 256u);
}

TEST(PnpmWhy, FlagsComeFromTheSectionTheChainStartsIn) {
    const char* out = R"([{"name":"app","version":"0.1.0",
        "devDependencies":{"vite":{"version":"7.0.0","dependencies":{"esbuild":{"version":"0.25.0"}}}},
        "optionalDependencies":{"esbuild":{"version":"0.24.0"}}},
        {"dependencies":{"esbuild":{"version":"0.23.0"}}}])";
    const auto paths = parse_pnpm_why(out, "esbuild");
    ASSERT_TRUE(paths);
    ASSERT_EQ(paths->size(), 3u);
    EXPECT_EQ(path_names((*paths)[0]), (std::vector<std::string>{"app", "vite", "esbuild"}));
    // The root belongs to no section and stays unflagged, while vite and the esbuild below it both
    // take the dev flag from "devDependencies", as neither entry carries one.
    EXPECT_FALSE((*paths)[0].nodes[0].is_dev);
    EXPECT_TRUE((*paths)[0].nodes[1].is_dev);
    EXPECT_TRUE((*paths)[0].nodes[2].is_dev);
    EXPECT_TRUE((*paths)[1].nodes[1].is_optional);
    // The second project has no name; the placeholder differs from the "(root)" used for npm.
    EXPECT_EQ((*paths)[2].nodes[0].name, "(workspace)");
    // Valid JSON is not enough: the top level must be an array of projects.
    EXPECT_FALSE(parse_pnpm_why(R"({"name":"app"})", "esbuild"));
}

TEST(YarnWhy, KeepsOnlyTheReasonLines) {
    // Each line is parsed on its own, so the one that is not JSON is skipped and the lines after
    // it still count. The last line is dropped too: its type is "warning", not "info".
    const char* out = "{\"type\":\"info\",\"data\":\"\\r=> Found \\\"scheduler@0.23.0\\\"\"}\n"
                      "not json\n"
                      "{\"type\":\"info\",\"data\":\"This module exists because \\\"react-dom\\\" depends on it.\"}\n"
                      "{\"type\":\"info\",\"data\":\"Disk size without dependencies: \\\"120KB\\\"\"}\n"
                      "{\"type\":\"info\",\"data\":\" Hoisted from \\\"react-dom#scheduler\\\" \"}\n"
                      "{\"type\":\"warning\",\"data\":\"specified in package.json\"}\n";
    const auto paths = parse_yarn_why(out);
    ASSERT_EQ(paths.size(), 2u);
    // The whole sentence becomes the name of a path's single node, so callers must not take it for
    // a package name.
    EXPECT_EQ(paths[0].nodes[0].name, "This module exists because \"react-dom\" depends on it.");
    // The spaces around the text in the input are trimmed.
    EXPECT_EQ(paths[1].nodes[0].name, "Hoisted from \"react-dom#scheduler\"");
    EXPECT_FALSE(paths[0].nodes[0].is_root);
}

TEST(DependencyWhyJson, WritesAbsentVersionsAsNull) {
    const DependencyWhy why{"a", std::nullopt, {DepPath{{DepNode{"(root)", std::nullopt, false, false, true}}}}};
    // Compares the whole text, so renaming a key or leaving out an absent version fails here.
    EXPECT_EQ(json::to_compact(json::write<json::Value>(why)),
              R"JSON({"installed_version":null,"package":"a","paths":[{"nodes":[{"is_dev":false,"is_optional":false,"is_root":true,"name":"(root)","version":null}]}]})JSON");
}

TEST(Changelog, RepositoryReferencesGiveReleasePages) {
    struct Case {
        std::optional<std::string> repository;
        std::optional<std::string> homepage;
        std::string target;
        std::string url;
    };
    const std::string gh = "https://github.com";
    const std::string npm = "https://www.npmjs.com/package/";
    const std::vector<Case> cases = {
        {"github:owner/repo", {}, "1.2.3", gh + "/owner/repo/releases/tag/v1.2.3"},
        {"github:owner/repo", {}, "next", gh + "/owner/repo/releases"},
        {"git+https://github.com/owner/repo.git", {}, "1.0.0", gh + "/owner/repo/releases/tag/v1.0.0"},
        {"git+ssh://git@github.com/owner/repo.git#main", {}, "2.0.0", gh + "/owner/repo/releases/tag/v2.0.0"},
        {"git@github.com:owner/repo.git", {}, "2.0.0", gh + "/owner/repo/releases/tag/v2.0.0"},
        {"owner/repo", {}, "1.0.0", gh + "/owner/repo/releases/tag/v1.0.0"},
        {{}, "https://github.com/owner/repo#readme", "1.0.0", gh + "/owner/repo/releases/tag/v1.0.0"},
        {"https://gitlab.com/owner/repo", {}, "1.0.0", npm + "pkg?activeTab=versions"},
        {"gitlab:owner/repo", {}, "1.0.0", npm + "pkg?activeTab=versions"},
        {"https://github.com/owner", {}, "1.0.0", npm + "pkg?activeTab=versions"},
        {{}, {}, "1.0.0", npm + "pkg?activeTab=versions"},
    };
    // A version such as "1.2.3" leads to the tag v1.2.3, while "next" names no version and gets
    // the plain release list. The homepage is used where no repository is given; other hosts, or
    // an owner without a repository, end at the npm page.
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_changelog_url(c.repository, c.homepage, "pkg", c.target), c.url)
            << c.repository.value_or("-") << " " << c.homepage.value_or("-");
    }
    // The slash of a scoped name goes into the address as it is, not percent-encoded.
    EXPECT_EQ(resolve_changelog_url({}, {}, "@scope/pkg", "1.0.0"), npm + "@scope/pkg?activeTab=versions");
}

TEST(Changelog, ReadsTheInstalledManifestAndRefusesBadNames) {
    test::TmpDir tmp;
    const auto pkg_dir = tmp / "node_modules" / "@scope" / "pkg";
    std::filesystem::create_directories(pkg_dir);
    // The stream is a temporary that closes at the end of the statement, so the manifest is on
    // disk before the manager looks for it.
    std::ofstream(pkg_dir / "package.json")
        << R"({"name":"@scope/pkg","repository":{"type":"git","url":"git+https://github.com/o/r.git"}})";
    std::filesystem::create_directories(tmp / "node_modules" / "plain");
    std::ofstream(tmp / "node_modules" / "plain" / "package.json") << "not json";

    rt::BlockingPool pool(1);
    auto manager = DependencyManager::with_optional_log_sender(pool, std::nullopt);
    ASSERT_TRUE(manager) << manager.error().display();
    EXPECT_EQ(manager->dependency_changelog_url(tmp.path(), "@scope/pkg", "3.1.0").value(),
              "https://github.com/o/r/releases/tag/v3.1.0");
    // An unparsable manifest and, below, a missing one both give the npm page instead of an error.
    EXPECT_EQ(manager->dependency_changelog_url(tmp.path(), "plain", "1.0.0").value(),
              "https://www.npmjs.com/package/plain?activeTab=versions");
    EXPECT_EQ(manager->dependency_changelog_url(tmp.path(), "missing", "1.0.0").value(),
              "https://www.npmjs.com/package/missing?activeTab=versions");
    // The name would lead out of node_modules to a manifest that is there.
    std::ofstream(tmp / "package.json") << R"({"repository":"github:evil/repo"})";
    // From node_modules, ".." leads to the package.json just written, so without the name check
    // this would return a page of evil/repo.
    const auto refused = manager->dependency_changelog_url(tmp.path(), "..", "1.0.0");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), DependencyError::Kind::InvalidName);
}

} // namespace
} // namespace tolvex::dependencies
