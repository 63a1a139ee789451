/*
 * Checks the steps that need no network: building document URLs, reading documents, testing a host
 * against platform lists and Node ranges, and deriving an install shape. Most entries are written
 * as JSON and go through the real parser by way of entry_from, so the host and shape tests also
 * depend on parsing. The last test takes a shape to JSON text and back.
 */
#include "core/npm/shape.hpp"

#include "core/base/json.hpp"
#include "core/npm/packument.hpp"

#include <gtest/gtest.h>

namespace tolvex::npm {
namespace {

const node::NodeVersion kNode20{20, 11, 1};

Host darwin_arm64() {
    return Host{"darwin", "arm64", kNode20};
}

// Wraps the entry in a document with the single key "1.0.0", so begin() is valid whenever parsing
// succeeds. The key stays "1.0.0" whatever version the entry itself gives, and a parse failure is
// recorded and yields an empty entry.
VersionEntry entry_from(std::string_view json_text) {
    auto doc = Packument::parse(std::string(R"({"versions":{"1.0.0":)") + std::string(json_text) + "}}");
    EXPECT_TRUE(doc) << (doc ? "" : doc.error().display());
    return doc ? doc->versions.begin()->second : VersionEntry{};
}

TEST(NpmShape, EncodesOnlySlashes) {
    EXPECT_EQ(encode_package("@scope/tool"), "@scope%2ftool");
    // Every slash is replaced, not just the one after a scope, while "@" is kept.
    EXPECT_EQ(encode_package("a/b/c"), "a%2fb%2fc");
    EXPECT_EQ(encode_package("wrangler"), "wrangler");
    EXPECT_EQ(packument_url("https://r.example///", "@scope/tool"), "https://r.example/@scope%2ftool");
    EXPECT_EQ(packument_url("https://r.example", "x"), "https://r.example/x");
}

TEST(NpmShape, DocumentReadingIsTolerantOfAbsenceAndStrictAboutTypes) {
    // Absent fields read as empty, and an unknown field such as "extra" is ignored.
    auto doc = Packument::parse(R"({"name":"t","versions":{"1.0.0":{"version":"1.0.0"}},"extra":[1]})");
    ASSERT_TRUE(doc);
    const auto& v = doc->versions.at("1.0.0");
    EXPECT_FALSE(v.bin);
    EXPECT_TRUE(v.os.empty() && v.cpu.empty() && v.optionalDependencies.empty());
    EXPECT_FALSE(v.engines.node);
    EXPECT_FALSE(v.dist.integrity);
    EXPECT_TRUE(doc->dist_tags.empty());

    EXPECT_TRUE(std::holds_alternative<std::string>(entry_from(R"({"bin":"cli.js"})").bin->value));
    // Index 1 is the map form of bin; std::get would throw if the single-path form were held.
    EXPECT_EQ(std::get<1>(entry_from(R"({"bin":{"t":"a.js"}})").bin->value).at("t"), "a.js");
    // Null counts as absent for bin, engines.node and dist.integrity, but not for engines as a
    // whole, as the list below shows.
    EXPECT_FALSE(entry_from(R"({"bin":null,"engines":{"node":null},"dist":{"integrity":null}})").bin);

    // One bad version spoils the whole document.
    for (const char* bad : {R"({"versions":{"1.0.0":{},"2.0.0":{"os":"darwin"}}})",
                            R"({"versions":{"1.0.0":{"bin":7}}})",
                            R"({"versions":{"1.0.0":{"engines":null}}})",
                            R"({"versions":{"1.0.0":{"hasInstallScript":null}}})"}) {
        // The first text has a good 1.0.0 beside a bad 2.0.0. In the last two, null is refused for
        // fields that may be left out altogether.
        EXPECT_FALSE(Packument::parse(bad)) << bad;
    }
    // Only part of the message is compared, so text around it may change without breaking this
    // test.
    auto bad_bin = Packument::parse(R"({"versions":{"1.0.0":{"bin":[]}}})");
    ASSERT_FALSE(bad_bin);
    EXPECT_NE(bad_bin.error().display().find("data did not match any variant of untagged enum Bin"),
              std::string::npos);
}

TEST(NpmShape, PlatformListsAdmitTheHost) {
    struct Case {
        const char* entry;
        bool admits;
    };
    // The first entry that matches the host decides: ["darwin","!darwin"] admits it and the
    // reverse order refuses it. If nothing matches, a list of negations alone admits the host, but
    // one plain name, as in ["linux","!win32"], means the host had to be named. Case counts, so
    // "Darwin" does not match.
    const Case cases[] = {
        {R"({})", true},
        {R"({"os":["!win32"]})", true},
        {R"({"os":["linux","!win32"]})", false},
        {R"({"os":["darwin","!darwin"]})", true},
        {R"({"os":["!darwin","darwin"]})", false},
        {R"({"cpu":["x64"]})", false},
        {R"({"cpu":["arm64","x64"]})", true},
        {R"({"cpu":["!arm64"]})", false},
        {R"({"os":["Darwin"]})", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(entry_from(c.entry).runs_on(darwin_arm64()), c.admits) << c.entry;
    }
}

TEST(NpmShape, NodeRangeIsIgnoredWhenAbsentOrUnreadable) {
    EXPECT_TRUE(node_satisfies(std::nullopt, {16, 20, 0}));
    // An unreadable range must not block an install, so it passes like an absent one.
    EXPECT_TRUE(node_satisfies("not a range at all ~~", {16, 20, 0}));
    EXPECT_FALSE(node_satisfies(">=18", {16, 20, 0}));
    EXPECT_TRUE(node_satisfies(">=18", {18, 0, 0}));
}

TEST(NpmShape, DerivesThePlatformPackageElseTheEntryElseNothing) {
    const VersionEntry tool = entry_from(
        R"({"version":"1.0.0","bin":{"tool":"bin/tool.js"},"engines":{"node":">=18"},"dist":{"integrity":"sha512-t"},
            "optionalDependencies":{"@t/a-script":"1.0.0","@t/b-plain":"1.0.0","@t/c-linux":"1.0.0",
                                    "@t/d-range":"^1.0.0","@t/e-darwin":"1.0.0","@u/tool":"1.0.0"}})");
    // The first four each fail one condition: an install script, no os or cpu list, another os,
    // and a spec that is a range instead of a pinned version. "@t/e-darwin" and "@u/tool" both
    // qualify, and the first by name wins.
    std::map<std::string, VersionEntry> candidates{
        {"@t/a-script", entry_from(R"({"version":"1.0.0","os":["darwin"],"hasInstallScript":true})")},
        {"@t/b-plain", entry_from(R"({"version":"1.0.0"})")},
        {"@t/c-linux", entry_from(R"({"version":"1.0.0","os":["linux"]})")},
        {"@t/d-range", entry_from(R"({"version":"1.0.0","os":["darwin"]})")},
        {"@t/e-darwin", entry_from(R"({"version":"1.0.0","os":["darwin"],"cpu":["arm64"],"bin":{"other":"x"},
                                      "dist":{"integrity":"sha512-e"}})")},
        {"@u/tool", entry_from(R"({"version":"1.0.0","os":["darwin"],"bin":"bin/tool"})")},
    };
    auto shape = derive_shape("tool", "tool", tool, candidates, darwin_arm64());
    ASSERT_TRUE(shape);
    // The package's bin names only "other", so there is no path for "tool" and the two usual
    // places are listed instead.
    EXPECT_EQ(shape->value, (InstallShape{InstallShape::PlatformPackage{"@t/e-darwin", "1.0.0", "sha512-e",
                                                                         {"tool", "bin/tool"}}}.value));

    // With the winner gone, "@u/tool" is next. It has no cpu list, which does not count against
    // it.
    candidates.erase("@t/e-darwin");
    shape = derive_shape("tool", "tool", tool, candidates, darwin_arm64());
    ASSERT_TRUE(shape);
    // A single-path bin counts when the package's last segment is the tool.
    EXPECT_EQ(std::get<InstallShape::PlatformPackage>(shape->value).binaries, std::vector<std::string>{"bin/tool"});

    // With no platform package left, the tool's own script is used, and its integrity and Node
    // range are carried into the shape.
    candidates.clear();
    shape = derive_shape("tool", "tool", tool, candidates, darwin_arm64());
    ASSERT_TRUE(shape);
    EXPECT_EQ(shape->value, (InstallShape{InstallShape::NodeEntry{"tool", "1.0.0", "sha512-t", "bin/tool.js", ">=18"}}.value));

    // The first argument is the tool and the second the package: the bin map has no "other", and
    // the error names the package.
    auto none = derive_shape("other", "tool", tool, candidates, darwin_arm64());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), NotInstallable{NotInstallable::NoRunnableShape{"tool"}});
    // A single path under another name gives nothing either.
    EXPECT_FALSE(derive_shape("tool", "@s/cli", entry_from(R"({"bin":"cli.js"})"), {}, darwin_arm64()));
}

TEST(NpmShape, InstallShapeJsonRoundTripsWithNulls) {
    const InstallShape entry{InstallShape::NodeEntry{"x", "1.0.0", std::nullopt, "bin.js", std::nullopt}};
    const std::string text = json::to_compact(to_json<json::OrderedValue>(entry));
    // Compares the exact text, so both the key order and the explicit nulls are part of the
    // format.
    EXPECT_EQ(text, R"({"NodeEntry":{"package":"x","version":"1.0.0","integrity":null,"entry":"bin.js","engines_node":null}})");
    auto back = json::read<InstallShape>(*json::parse(text));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, entry);

    // The integrity is left out here as well, yet the error names only binaries.
    auto missing = json::read<InstallShape>(*json::parse(R"({"PlatformPackage":{"package":"p","version":"1"}})"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "missing field `binaries`");
    // A shape must be an object keyed by a known variant; a bare variant name or an unknown key is
    // refused.
    EXPECT_FALSE(json::read<InstallShape>(*json::parse(R"("NodeEntry")")));
    EXPECT_FALSE(json::read<InstallShape>(*json::parse(R"({"Other":{}})")));
}

} // namespace
} // namespace tolvex::npm
