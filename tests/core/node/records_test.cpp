#include "core/base/json.hpp"
#include "core/artifact_controllers/extraction.hpp"
#include "core/node/error.hpp"
#include "core/node/records.hpp"
#include "core/node/version.hpp"
#include "core/units/failure_kind.hpp"

#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tolvex::node {
namespace {

namespace fs = std::filesystem;

TEST(NodeSpec, Parsing) {
    struct Case {
        const char* text;
        std::optional<VersionSpec> spec;
    };
    const Case cases[] = {
        {" v20.11.1 ", VersionSpec::exact({20, 11, 1})},
        {"20", VersionSpec::major_only(20)},
        {"+20.1", VersionSpec::major_minor(20, 1)},
        {"LTS/*", VersionSpec::lts_latest()},
        {" lts ", VersionSpec::lts_latest()},
        {"v", std::nullopt},
        {"", std::nullopt},
        {"  x ", std::nullopt},
        {"20..1", std::nullopt},
        {"-1", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"4294967296", std::nullopt},
        {"lts/iron", std::nullopt},
        {"node", std::nullopt},
        {"latest", std::nullopt},
        {"^20", std::nullopt},
        {">=18", std::nullopt},
        {"~20.1", std::nullopt},
        {"V20", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = VersionSpec::parse(c.text);
        if (c.spec) {
            ASSERT_TRUE(r) << c.text;
            EXPECT_EQ(*r, *c.spec) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            // The input is the text exactly as given, spaces and all.
            EXPECT_EQ(r.error().input, c.text);
        }
    }
}

TEST(NodeSpec, PrintedFormsAndMatching) {
    EXPECT_EQ(VersionSpec::exact({20, 11, 1}).to_string(), "20.11.1");
    EXPECT_EQ(VersionSpec::major_minor(20, 11).to_string(), "20.11");
    EXPECT_EQ(VersionSpec::major_only(20).as_cli_arg(), "20");
    EXPECT_EQ(VersionSpec::lts_latest().to_string(), "lts/*");
    EXPECT_EQ(VersionSpec::lts_latest().as_cli_arg(), "lts");
    EXPECT_EQ((PinValue{VersionSpec::lts_latest()}.install_arg()), "lts");
    EXPECT_EQ((PinValue{std::string("lts/iron")}.install_arg()), std::nullopt);

    const NodeVersion v{20, 11, 1};
    EXPECT_TRUE(VersionSpec::exact(v).matches(v));
    EXPECT_FALSE(VersionSpec::exact({20, 11, 0}).matches(v));
    EXPECT_TRUE(VersionSpec::major_minor(20, 11).matches(v));
    EXPECT_FALSE(VersionSpec::major_minor(20, 1).matches(v));
    EXPECT_TRUE(VersionSpec::major_only(20).matches(v));
    EXPECT_FALSE(VersionSpec::major_only(2).matches(v));
    EXPECT_TRUE(VersionSpec::lts_latest().matches({0, 0, 1}));
}

TEST(NodeErrors, DisplayTextsAndCauses) {
    const std::pair<NodeError, const char*> cases[] = {
        {NodeError::unsupported_platform("linux", "s390x"), "unsupported platform: linux/s390x"},
        {NodeError::version_not_found("v99.0.0"), "version not found in index: v99.0.0"},
        {NodeError::version_not_installed("v20.11.1"), "version not installed: v20.11.1"},
        {NodeError::no_version_resolved("/p/a"), "no node version resolved for project at /p/a"},
        {NodeError::checksum_mismatch("n.tar.gz", "aa", "bb"), "checksum mismatch for n.tar.gz: expected aa, got bb"},
        {NodeError::checksum_not_found("n.tar.gz"), "checksum not found for n.tar.gz in SHASUMS256.txt"},
        {NodeError::shasums_signature_invalid("bad sig"), "bad sig"},
        {NodeError::checksums_not_utf8(), "verified SHASUMS256.txt was not valid UTF-8"},
        {NodeError::path_traversal("../e\"vil"), R"(unsafe path in archive (traversal attempt): "../e\"vil")"},
        {NodeError(VersionParseError{"x"}), "failed to parse version string: x"},
        {NodeError::download(net::HttpError::make(net::HttpError::Kind::Transport, "https://h/", "refused")),
         "download failed: request to https://h/ failed: refused"},
        {NodeError::io(IoError::from_errno(ENOENT)), "IO error: No such file or directory (os error 2)"},
        {NodeError::json(json::DecodeError::missing_field("date")), "JSON error: missing field `date`"},
        {NodeError::insecure_url("http://h/"), "refusing to fetch over a non-HTTPS URL: http://h/"},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.display(), text);
        const bool wraps = error.kind() == NodeError::Kind::DownloadError || error.kind() == NodeError::Kind::IoError ||
                           error.kind() == NodeError::Kind::JsonError;
        EXPECT_EQ(error.cause() != nullptr, wraps) << text;
    }
}

TEST(NodeErrors, FromExtractionAndClassified) {
    using artifact_controllers::ExtractError;
    NodeError unsafe(ExtractError::unsafe_path("../evil"));
    EXPECT_EQ(unsafe.kind(), NodeError::Kind::PathTraversal);
    EXPECT_EQ(unsafe.path(), "../evil");
    NodeError io(ExtractError::io(IoError::from_errno(ENOSPC)));
    ASSERT_NE(io.io_error(), nullptr);
    EXPECT_EQ(*io.io_error(), IoError::from_errno(ENOSPC));
    NodeError other(ExtractError::entry_not_found("bin/node"));
    ASSERT_NE(other.io_error(), nullptr);
    EXPECT_EQ(other.io_error()->kind(), IoError::Kind::InvalidData);
    EXPECT_EQ(other.display(), "IO error: entry `bin/node` not found in archive");

    EXPECT_EQ(classify_node_error(NodeError::checksum_mismatch("f", "aa", "bb")),
              units::FailureKind(units::FailureKind::ChecksumMismatch{"aa", "bb"}));
    EXPECT_EQ(classify_node_error(NodeError::shasums_signature_invalid("no")),
              units::FailureKind(units::FailureKind::SignatureInvalid{"no"}));
    EXPECT_EQ(classify_node_error(unsafe), units::FailureKind(units::FailureKind::PathTraversal{"../evil"}));
    EXPECT_EQ(classify_node_error(NodeError::download(net::HttpError::make(net::HttpError::Kind::Status, "u", "m"))),
              std::nullopt);
}

TEST(NodeRecords, ReleaseRowsAndTheirFacts) {
    auto rows = json::read<std::vector<NodeRelease>>(*json::parse(R"([
        {"version":"v22.11.0","date":"2024-10-29","files":["linux-x64"],"npm":"10.9.0","lts":"Jod","security":false,"v8":"x"},
        {"version":"v23.1.0","date":"2024-10-24","lts":false},
        {"version":"v21.0.0","date":"","npm":"","lts":true}
    ])"));
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ(*(*rows)[0].lts.codename(), "Jod");
    EXPECT_EQ((*rows)[1].lts.codename(), nullptr);
    EXPECT_EQ((*rows)[2].lts.codename(), nullptr);
    EXPECT_TRUE((*rows)[1].files.empty());
    EXPECT_EQ(*(*rows)[0].parsed_version(), (NodeVersion{22, 11, 0}));

    EXPECT_EQ(NodeInstallMetadata::from_release((*rows)[0]),
              (NodeInstallMetadata{"Jod", "10.9.0", "2024-10-29", true}));
    EXPECT_EQ(NodeInstallMetadata::from_release((*rows)[2]),
              (NodeInstallMetadata{std::nullopt, std::nullopt, std::nullopt, true}));

    EXPECT_EQ(json::to_compact(json::write<json::OrderedValue>((*rows)[1])),
              R"({"version":"v23.1.0","date":"2024-10-24","files":[],"npm":"","lts":false,"security":false})");

    auto bad = json::read<std::vector<NodeRelease>>(*json::parse(R"([{"version":"v1.0.0","date":"d","lts":5}])"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "data did not match any variant of untagged enum LtsStatus");

    auto eol = json::read<std::vector<NodeEolEntry>>(*json::parse(R"([{"cycle":"20","eol":"2026-04-30"},{"cycle":"23","eol":true}])"));
    ASSERT_TRUE(eol);
    EXPECT_EQ((*eol)[0].eol, (NodeEolValue{std::string("2026-04-30")}));
    EXPECT_EQ((*eol)[1].eol, (NodeEolValue{true}));
    auto bad_eol = json::read<NodeEolEntry>(*json::parse(R"({"cycle":"20","eol":1})"));
    ASSERT_FALSE(bad_eol);
    EXPECT_EQ(bad_eol.error().display(), "data did not match any variant of untagged enum NodeEolValue");
}

TEST(NodeRecords, InstalledNodeJsonAndValidity) {
    test::TmpDir tmp;
    InstalledNode bare{{20, 11, 1}, tmp / "v20.11.1"};
    EXPECT_EQ(json::to_compact(json::write<json::OrderedValue>(bare)),
              R"({"version":{"major":20,"minor":11,"patch":1},"path":")" + (tmp / "v20.11.1").string() +
                  R"(","lts_resolved":false})");
    InstalledNode full = bare;
    full.lts_codename = "Iron";
    full.npm_version = "10.2.4";
    full.release_date = "2024-02-13";
    full.lts_resolved = true;
    auto back = json::read<InstalledNode>(json::to_sorted(json::write<json::OrderedValue>(full)));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, full);
    // A record that does not say whether its LTS facts were looked up has
    // not had them looked up.
    auto older = json::read<InstalledNode>(*json::parse(R"({"version":{"major":20,"minor":11,"patch":1},"path":")" +
                                                        (tmp / "v20.11.1").string() + R"("})"));
    ASSERT_TRUE(older) << older.error().display();
    EXPECT_EQ(*older, bare);

    EXPECT_EQ(bare.node_binary(), tmp / "v20.11.1/bin/node");
    EXPECT_EQ(bare.npm_binary(), tmp / "v20.11.1/bin/npm");
    EXPECT_FALSE(bare.is_valid());
    fs::create_directories(tmp / "v20.11.1/bin");
    fs::create_symlink("missing", tmp / "v20.11.1/bin/node");
    EXPECT_FALSE(bare.is_valid()) << "a dangling link is no runtime";
    fs::remove(tmp / "v20.11.1/bin/node");
    std::ofstream(tmp / "v20.11.1/bin/node") << "";
    EXPECT_TRUE(bare.is_valid());
}

TEST(NodeRecords, MetadataFileReadsTolerantlyAndWritesInOrder) {
    test::TmpDir tmp;
    EXPECT_EQ(read_metadata(tmp.path()), NodeInstallMetadata{});
    for (const char* text : {"{}", "not json", "[1]", R"({"lts_resolved":"yes"})"}) {
        std::ofstream(tmp / ".metadata.json") << text;
        EXPECT_EQ(read_metadata(tmp.path()), NodeInstallMetadata{}) << text;
    }
    const NodeInstallMetadata m{"Jod", std::nullopt, "2024-10-29", true};
    ASSERT_TRUE(write_metadata(tmp.path(), m));
    std::ifstream in(tmp / ".metadata.json");
    const std::string written((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(written, "{\n  \"lts_codename\": \"Jod\",\n  \"release_date\": \"2024-10-29\",\n  \"lts_resolved\": true\n}");
    EXPECT_EQ(read_metadata(tmp.path()), m);
}

} // namespace
} // namespace tolvex::node
