#include "core/node/resolve.hpp"
#include "core/projects/registry.hpp"
#include "core/settings/settings.hpp"

#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace tolvex::node {
namespace {

namespace fs = std::filesystem;

class NodeResolutionTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(project_); }

    // A runtime directory; with `valid` it has bin/node.
    InstalledNode runtime(NodeVersion v, bool valid = true) {
        const fs::path dir = tmp_ / "runtimes" / v.to_string();
        fs::create_directories(dir / "bin");
        if (valid) {
            std::ofstream(dir / "bin/node") << "";
        }
        return InstalledNode{v, dir};
    }

    void write(const char* name, const std::string& text) { std::ofstream(project_ / name) << text; }

    Result<NodeResolution, NodeError> resolve(const std::vector<InstalledNode>& installed,
                                              std::optional<std::string> override_value = std::nullopt) {
        return resolve_node_version_detailed(project_, override_value, project_settings_, app_, installed);
    }

    test::TmpDir tmp_;
    fs::path project_ = tmp_ / "proj";
    projects::ProjectSettings project_settings_;
    settings::AppSettings app_;
};

PinValue spec(const char* text) { return PinValue{*VersionSpec::parse(text)}; }
PinValue raw(const char* text) { return PinValue{std::string(text)}; }

TEST_F(NodeResolutionTest, TierTable) {
    const auto n18 = runtime({18, 20, 4});
    const auto n20 = runtime({20, 11, 1});
    const auto n209 = runtime({20, 9, 0});
    const auto n21 = runtime({21, 7, 3});
    const std::vector<InstalledNode> all = {n18, n209, n20};

    struct Case {
        const char* name;
        std::optional<std::string> override_value;
        std::optional<std::string> setting;
        const char* node_version_file;
        const char* nvmrc;
        std::optional<std::string> app_default;
        std::vector<InstalledNode> installed;
        NodeResolution expected;
    };
    const Case cases[] = {
        {"setting 20", {}, "20", nullptr, nullptr, {}, all, {{20, 11, 1}, 1, {}}},
        {"setting 22 not installed", {}, "22", nullptr, nullptr, {}, {n20}, {{20, 11, 1}, 5, {{spec("22"), 1}}}},
        {"nvmrc codename", {}, {}, nullptr, "# pinned\nlts/iron\n", {}, all, {{20, 11, 1}, 5, {{raw("lts/iron"), 3}}}},
        {"nvmrc value with comment", {}, {}, nullptr, "  \n20   # the line\n18\n", {}, all, {{20, 11, 1}, 3, {}}},
        {"nvmrc crlf", {}, {}, nullptr, "\r\n18\r\n", {}, all, {{18, 20, 4}, 3, {}}},
        {"two-line node-version", {}, {}, "20\n# comment\n", nullptr, {}, all,
         {{20, 11, 1}, 5, {{raw("20\n# comment"), 2}}}},
        {"lts ignores lts status", {}, {}, "lts/*", nullptr, {}, {n18, n21}, {{21, 7, 3}, 2, {}}},
        {"blank override skipped, blank setting kept", "   ", "  ", nullptr, nullptr, {}, all,
         {{20, 11, 1}, 5, {{raw("  "), 1}}}},
        {"override wins", " 18 ", "20.9", "20.11.1", "20", "20", all, {{18, 20, 4}, 0, {}}},
        {"major.minor", {}, "20.9", nullptr, nullptr, {}, all, {{20, 9, 0}, 1, {}}},
        {"app default", {}, {}, nullptr, nullptr, "18", all, {{18, 20, 4}, 4, {}}},
        {"every tier unsatisfied in order", "17", "16", "15", "14", "nope", all,
         {{20, 11, 1}, 5, {{spec("17"), 0}, {spec("16"), 1}, {spec("15"), 2}, {spec("14"), 3}, {raw("nope"), 4}}}},
    };
    for (const auto& c : cases) {
        fs::remove(project_ / ".node-version");
        fs::remove(project_ / ".nvmrc");
        if (c.node_version_file) {
            write(".node-version", c.node_version_file);
        }
        if (c.nvmrc) {
            write(".nvmrc", c.nvmrc);
        }
        project_settings_.node_version = c.setting;
        app_.default_node_version = c.app_default;
        auto r = resolve(c.installed, c.override_value);
        ASSERT_TRUE(r) << c.name << ": " << r.error().display();
        EXPECT_EQ(*r, c.expected) << c.name;
    }
}

TEST_F(NodeResolutionTest, ShortFormFailsOnlyWhenAnUnparsedRequestLeftItToTheNewest) {
    const std::vector<InstalledNode> all = {runtime({20, 11, 1}), runtime({18, 20, 4})};
    write(".nvmrc", "# pinned\nlts/iron\n");
    auto r = resolve_node_version(project_, project_settings_, app_, all);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "failed to parse version string: lts/iron");

    project_settings_.node_version = "18";
    EXPECT_EQ(*resolve_node_version(project_, project_settings_, app_, all), (NodeVersion{18, 20, 4}));

    project_settings_.node_version = "22";
    fs::remove(project_ / ".nvmrc");
    EXPECT_EQ(*resolve_node_version(project_, project_settings_, app_, all), (NodeVersion{20, 11, 1}));
}

// A setting that holds what no start can read (a hand-edited file) is named
// with the command that mends it; a version file's text keeps the parser's
// words, since the file is the project's own.
TEST_F(NodeResolutionTest, AnUnreadableSettingIsNamedWithTheCommandThatMendsIt) {
    const std::vector<InstalledNode> all = {runtime({20, 11, 1})};
    project_settings_.node_version = "banana";
    auto r = resolve_node_version(project_, project_settings_, app_, all, "my shop");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), NodeError::Kind::VersionParseError);
    EXPECT_EQ(r.error().text(), "banana");
    EXPECT_EQ(r.error().display(),
              "The node-version setting of project my shop holds \"banana\", which is not a Node.js version. Mend it "
              "with `tolvex project set 'my shop' node-version <version>` (lts, 22, 22.1 or 22.1.3).");

    project_settings_.node_version.reset();
    app_.default_node_version = "banana";
    r = resolve_node_version(project_, project_settings_, app_, all, "shop");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "The default-node-version setting holds \"banana\", which is not a Node.js version. Mend it with "
              "`tolvex settings set default-node-version <version>` (lts, 22, 22.1 or 22.1.3).");

    // The first unreadable request is the one named.
    write(".node-version", "jod\n");
    r = resolve_node_version(project_, project_settings_, app_, all, "shop");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "failed to parse version string: jod");
}

TEST_F(NodeResolutionTest, BrokenRuntimesAreNeverChosen) {
    const auto broken = runtime({22, 1, 0}, false);
    const auto good = runtime({20, 11, 1});
    project_settings_.node_version = "22";
    auto r = resolve({broken, good});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (NodeResolution{{20, 11, 1}, 5, {{spec("22"), 1}}}));
    EXPECT_EQ(resolve_spec_installed(VersionSpec::lts_latest(), {broken, good}), (NodeVersion{20, 11, 1}));

    auto none = resolve({broken});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), NodeError::Kind::NoVersionResolved);
    EXPECT_EQ(none.error().display(), "no node version resolved for project at " + project_.string());
}

TEST_F(NodeResolutionTest, UnreadableVersionFilesFailWithoutBlocking) {
    const std::vector<InstalledNode> all = {runtime({20, 11, 1})};
    fs::create_directory(project_ / ".node-version");
    auto dir = resolve(all);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().kind(), NodeError::Kind::IoError);
    EXPECT_EQ(dir.error().display(), "IO error: couldn't read " + (project_ / ".node-version").string() +
                                         ": Is a directory (os error 21)");
    fs::remove(project_ / ".node-version");

    // Nobody ever writes to this FIFO: a blocking open would hang the test.
    ASSERT_EQ(::mkfifo((project_ / ".nvmrc").c_str(), 0644), 0);
    auto fifo = resolve(all);
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().kind(), NodeError::Kind::IoError);
    EXPECT_EQ(fifo.error().display(), "IO error: couldn't read " + (project_ / ".nvmrc").string() +
                                          ": not a regular file");
    fs::remove(project_ / ".nvmrc");

    write(".nvmrc", "\xff\xfe" "20");
    auto bytes = resolve(all);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().kind(), NodeError::Kind::IoError);
    fs::remove(project_ / ".nvmrc");

    // A dangling link counts as no file.
    fs::create_symlink("nowhere", project_ / ".nvmrc");
    EXPECT_TRUE(resolve(all));
    // An override decides before any file is read.
    fs::remove(project_ / ".nvmrc");
    fs::create_directory(project_ / ".nvmrc");
    EXPECT_TRUE(resolve(all, std::string("20")));
}

} // namespace
} // namespace tolvex::node
