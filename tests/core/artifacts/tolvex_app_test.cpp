// This program as an artifact against a loopback release host signed with a
// test key: the download stages the verified archive, the install takes the
// program out of it and moves it over the installed copy.

#include "core/artifacts/providers/registry.hpp"
#include "core/artifacts/providers/tolvex_app.hpp"

#include "core/runtime/test_util.hpp"
#include "support/extra_root.hpp"
#include "support/files.hpp"
#include "support/https_server.hpp"
#include "support/minisign_signer.hpp"
#include "support/tar_gz.hpp"
#include "support/tmp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <sys/stat.h>

namespace tolvex::artifacts::providers::tolvex_app {
namespace {

namespace fs = std::filesystem;
using units::FailureKind;

struct Recording final : ArtifactProgress {
    std::vector<ArtifactStage> stages;
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> bytes;
    void on_bytes(std::uint64_t downloaded, std::optional<std::uint64_t> total) override {
        bytes.emplace_back(downloaded, total);
    }
    void on_stage(ArtifactStage stage) override { stages.push_back(stage); }
};

std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    std::string hex;
    for (unsigned char c : digest) {
        hex += fmt::format("{:02x}", c);
    }
    return hex;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class TolvexAppProvider : public ::testing::Test {
protected:
    test::TestCa ca = test::TestCa::create();
    test::ExtraRoot root{ca};
    test::HttpsServer server{ca};
    test::MinisignKey key = test::MinisignKey::create();
    test::TmpDir tmp;
    boost::asio::io_context io;
    rt::BlockingPool pool{1};
    const App kind{"tolvex"};
    ArtifactLayout layout{tmp / "data"};

    // The archive served as "cli-linux-x64", in a manifest signed by `signer`.
    void publish(const std::vector<test::TarEntry>& entries, const test::MinisignKey* signer = nullptr,
                 std::string artifact = "cli-linux-x64") {
        ASSERT_TRUE(test::make_tar_gz(tmp / "served.tar.gz", entries));
        const std::string archive = test::read_text(tmp / "served.tar.gz");
        server.serve_bytes("/cli.tar.gz", archive);
        const std::string manifest =
            R"({"schema_version":1,"latest_version":"0.13.0","expires_at":"2200-01-01T00:00:00Z","artifacts":{")" +
            artifact + R"(":{"url":")" + server.url("/cli.tar.gz") + R"(","sha256":")" + sha256_hex(archive) +
            R"(","size":)" + std::to_string(archive.size()) + "}}}";
        server.serve_bytes("/releases/manifest.json", manifest);
        server.serve_bytes("/releases/manifest.json.minisig", (signer != nullptr ? *signer : key).sign(manifest));
    }
    TolvexAppSource source(fs::path install, fs::path staging) {
        auto config = std::make_shared<TolvexAppProviderConfig>(
            TolvexAppProviderConfig{"cli-linux-x64", std::move(install), std::move(staging)});
        return {config, &pool, {server.url("/releases/manifest.json"), {key.public_key_text()}}};
    }
    Result<DownloadOutcome, units::UnitFailure> download(const ProviderRegistry& registry, Recording& progress) {
        return rt::testing::run_to_end(io, registry.download_provider_for(kind)->download(kind, layout, progress));
    }
    ProviderResult install(const ProviderRegistry& registry, DownloadOutcome outcome, Recording& progress) {
        return rt::testing::run_to_end(
            io, registry.install_provider_for(kind)->install(kind, std::move(outcome), layout, progress));
    }
};

TEST_F(TolvexAppProvider, OnlyAConfiguredRegistryHandsThemOut) {
    const ProviderRegistry bare(std::nullopt);
    EXPECT_EQ(bare.download_provider_for(kind), nullptr);
    EXPECT_EQ(bare.install_provider_for(kind), nullptr);
    const ProviderRegistry configured(std::nullopt, std::nullopt, std::nullopt, source(tmp / "bin/tolvex", tmp / "staging"));
    ASSERT_NE(configured.download_provider_for(App{"Tolvex"}), nullptr);
    EXPECT_EQ(configured.install_provider_for(kind)->display_name(kind), "Tolvex CLI");
    EXPECT_EQ(configured.download_provider_for(kind)->display_name(kind), "Tolvex CLI");
    EXPECT_EQ(configured.install_provider_for(kind)->install_path(layout, kind), tmp / "bin/tolvex");
    EXPECT_EQ(configured.download_provider_for(App{"cloudflared"}), nullptr);
}

// The program sits below a directory, after links of the same name that
// would point the install anywhere.
TEST_F(TolvexAppProvider, DownloadsVerifiesAndReplacesTheProgram) {
    publish({{"tolvex", test::TarEntry::Symlink, "/etc/passwd"},
             {"release/README", test::TarEntry::File, "notes"},
             {"release/linked/tolvex", test::TarEntry::Hardlink, "release/README"},
             {"release/bin", test::TarEntry::Dir, "", 0755},
             {"release/bin/tolvex", test::TarEntry::File, "#!/bin/sh\necho 0.13.0\n", 0644}});
    const fs::path installed = tmp / "bin/tolvex";
    test::write_text(installed, "old program");
    const ProviderRegistry registry(std::nullopt, std::nullopt, std::nullopt, source(installed, tmp / "staging"));

    Recording fetched;
    auto outcome = download(registry, fetched);
    ASSERT_TRUE(outcome) << outcome.error().user_message;
    EXPECT_EQ(outcome->staged_path, tmp / "staging/tolvex-update.tar.gz");
    EXPECT_EQ(outcome->version, "0.13.0");
    EXPECT_FALSE(outcome->already_present);
    EXPECT_EQ(fetched.stages,
              (std::vector{ArtifactStage::Resolving, ArtifactStage::Downloading, ArtifactStage::Verifying}));
    ASSERT_FALSE(fetched.bytes.empty());
    EXPECT_EQ(fetched.bytes.back().first, fs::file_size(outcome->staged_path));
    EXPECT_EQ(test::read_text(installed), "old program") << "the download leaves the installed program alone";

    Recording placed;
    auto done = install(registry, *outcome, placed);
    ASSERT_TRUE(done) << done.error().user_message;
    EXPECT_EQ(placed.stages,
              (std::vector{ArtifactStage::Extracting, ArtifactStage::Installing, ArtifactStage::Complete}));
    EXPECT_EQ(test::read_text(installed), "#!/bin/sh\necho 0.13.0\n");
    EXPECT_FALSE(fs::is_symlink(installed));
    struct stat st {};
    ASSERT_EQ(::stat(installed.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(names_in(tmp / "staging").empty()) << "neither the archive nor the unpacked program stays";
    EXPECT_TRUE(rt::testing::run_to_end(io, registry.install_provider_for(kind)->verify_installed(kind, layout)));
}

TEST_F(TolvexAppProvider, AnArchiveWithoutTheProgramLeavesOnlyTheArchive) {
    publish({{"release/tolvex-helper", test::TarEntry::File, "x"}, {"tolvex", test::TarEntry::Dir, "", 0755}});
    const fs::path installed = tmp / "bin/tolvex";
    test::write_text(installed, "old program");
    const ProviderRegistry registry(std::nullopt, std::nullopt, std::nullopt, source(installed, tmp / "staging"));
    Recording progress;
    auto outcome = download(registry, progress);
    ASSERT_TRUE(outcome) << outcome.error().user_message;
    auto failed = install(registry, *outcome, progress);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, FailureKind::extraction_failed("tolvex binary not present in update archive"));
    EXPECT_EQ(names_in(tmp / "staging"), std::vector<std::string>{"tolvex-update.tar.gz"});
    EXPECT_EQ(test::read_text(installed), "old program");

    // A staged archive that went missing.
    fs::remove(outcome->staged_path);
    failed = install(registry, *outcome, progress);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, FailureKind::extraction_failed("open " + outcome->staged_path.string() + ": " +
                                                                  IoError::from_errno(ENOENT).display()));
}

TEST_F(TolvexAppProvider, RefusesWhatTheReleaseDoesNotVouchFor) {
    const ProviderRegistry registry(std::nullopt, std::nullopt, std::nullopt, source(tmp / "bin/tolvex", tmp / "staging"));
    Recording progress;

    const auto stranger = test::MinisignKey::create();
    publish({{"tolvex", test::TarEntry::File, "x"}}, &stranger);
    auto refused = download(registry, progress);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind,
              FailureKind(FailureKind::SignatureInvalid{
                  "release manifest signature did not verify against any trusted key"}));

    publish({{"tolvex", test::TarEntry::File, "x"}}, nullptr, "app-linux-x64");
    refused = download(registry, progress);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, FailureKind::other("release manifest has no entry for cli-linux-x64"));

    // The archive changed after the manifest was signed.
    publish({{"tolvex", test::TarEntry::File, "x"}});
    server.serve_bytes("/cli.tar.gz", "tampered");
    refused = download(registry, progress);
    ASSERT_FALSE(refused);
    ASSERT_TRUE(std::holds_alternative<FailureKind::ChecksumMismatch>(refused.error().kind.variant()));
    EXPECT_EQ(std::get<FailureKind::ChecksumMismatch>(refused.error().kind.variant()).actual, sha256_hex("tampered"));
    EXPECT_FALSE(fs::exists(tmp / "staging/tolvex-update.tar.gz"));
}

// Staging on another file system: the rename fails and the program is
// copied beside the target and renamed over it.
TEST_F(TolvexAppProvider, ReachesAnInstallPathOnAnotherFileSystem) {
    char templ[] = "/dev/shm/tvx-XXXXXX";
    if (::mkdtemp(templ) == nullptr) {
        GTEST_SKIP() << "no /dev/shm here";
    }
    const fs::path shm = templ;
    struct Removed {
        fs::path dir;
        ~Removed() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } removed{shm};
    struct stat a {}, b {};
    ASSERT_EQ(::stat(shm.c_str(), &a), 0);
    ASSERT_EQ(::stat(tmp.path().c_str(), &b), 0);
    if (a.st_dev == b.st_dev) {
        GTEST_SKIP() << "/dev/shm is on the same file system as " << tmp.path();
    }
    publish({{"tolvex", test::TarEntry::File, "new program"}});
    const fs::path installed = tmp / "bin/tolvex";
    test::write_text(installed, "old program");
    const ProviderRegistry registry(std::nullopt, std::nullopt, std::nullopt, source(installed, shm / "staging"));
    Recording progress;
    auto outcome = download(registry, progress);
    ASSERT_TRUE(outcome) << outcome.error().user_message;
    auto done = install(registry, *outcome, progress);
    ASSERT_TRUE(done) << done.error().user_message;
    EXPECT_EQ(test::read_text(installed), "new program");
    EXPECT_TRUE(names_in(shm / "staging").empty());
    EXPECT_EQ(names_in(tmp / "bin"), std::vector<std::string>{"tolvex"});
}

TEST_F(TolvexAppProvider, AMissingProgramIsReported) {
    const ProviderRegistry registry(std::nullopt, std::nullopt, std::nullopt, source(tmp / "bin/tolvex", tmp / "staging"));
    auto missing = rt::testing::run_to_end(io, registry.install_provider_for(kind)->verify_installed(kind, layout));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, FailureKind(FailureKind::BinaryMissing{(tmp / "bin/tolvex").string()}));
}

TEST(TolvexAppReleaseErrors, BecomeUnitFailures) {
    const struct {
        release::ReleaseError error;
        FailureKind kind;
    } cases[] = {
        {release::ReleaseError::io(IoError::from_errno(ENOSPC)),
         FailureKind::extraction_failed(IoError::from_errno(ENOSPC).display())},
        {release::ReleaseError::checksum_mismatch("AB", "ab"),
         FailureKind(FailureKind::ChecksumMismatch{"AB", "ab"})},
        {release::ReleaseError::artifact_not_found("cli-linux-x64"),
         FailureKind::other("release manifest has no entry for cli-linux-x64")},
        {release::ReleaseError::already_up_to_date("0.12.0"), FailureKind::other("already up to date (v0.12.0)")},
        {release::ReleaseError::insecure_url("http://x/a"),
         FailureKind::other("refusing to fetch update over a non-HTTPS URL: http://x/a")},
    };
    for (const auto& c : cases) {
        const units::UnitFailure failure = map_release_error(c.error);
        EXPECT_EQ(failure.kind, c.kind) << c.error.display();
        EXPECT_TRUE(failure.remediations.empty());
    }
}

using TolvexAppDeathTest = TolvexAppProvider;
TEST_F(TolvexAppDeathTest, AnotherKindStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const ProviderRegistry registry(std::nullopt, std::nullopt, std::nullopt, source(tmp / "bin/tolvex", tmp / "staging"));
    const auto provider = registry.install_provider_for(kind);
    EXPECT_DEATH((void)provider->display_name(App{"cloudflared"}),
                 "Tolvex self-update provider invoked with non-tolvex App kind");
}

} // namespace
} // namespace tolvex::artifacts::providers::tolvex_app
