#include "core/release/release.hpp"

#include "core/release/code_signer.hpp"

#include "core/runtime/test_util.hpp"
#include "support/extra_root.hpp"
#include "support/https_server.hpp"
#include "support/minisign_signer.hpp"
#include "support/tmp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::release::fetch_test {

using Kind = ReleaseError::Kind;

// Unity builds share one file scope: helpers here are static.

// SHA-256 of "hello\n".
static constexpr std::string_view kHelloSha = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";

static std::string manifest_text(std::string_view latest, std::string_view url, std::string_view sha) {
    std::string out = R"({"schema_version":1,"latest_version":")";
    out.append(latest).append(R"(","expires_at":"2200-01-01T00:00:00Z","artifacts":{"cli-linux-x64":{"url":")");
    out.append(url).append(R"(","sha256":")").append(sha).append(R"(","size":6}}})");
    return out;
}

static UpdateManifest manifest_with(std::string latest) {
    UpdateManifest m;
    m.latest_version = std::move(latest);
    return m;
}

static void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

struct Recorded : ReleaseProgress {
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> calls;
    void on_progress(std::uint64_t received, std::optional<std::uint64_t> total) override {
        calls.emplace_back(received, total);
    }
};

class ReleaseFetch : public ::testing::Test {
protected:
    test::TestCa ca = test::TestCa::create();
    test::ExtraRoot root{ca};
    test::HttpsServer server{ca};
    test::MinisignKey key = test::MinisignKey::create();
    boost::asio::io_context io;
    rt::BlockingPool pool{1};

    Result<UpdateManifest, ReleaseError> fetch(std::string url) {
        ManifestSource source{std::move(url), {key.public_key_text()}};
        return rt::testing::run_to_end(io, fetch_manifest(pool, std::move(source)));
    }
};

TEST_F(ReleaseFetch, FetchesAndVerifiesTheSignedManifest) {
    const auto manifest = manifest_text("0.12.0", server.url("/cli.tar.gz"), kHelloSha);
    server.serve_bytes("/releases/manifest.json", manifest);
    server.serve_bytes("/releases/manifest.json.minisig", key.sign(manifest));
    auto got = fetch(server.url("/releases/manifest.json"));
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->latest_version, "0.12.0");
    EXPECT_EQ(got->artifacts.at("cli-linux-x64").sha256, kHelloSha);
}

TEST_F(ReleaseFetch, RefusesWhatCannotBeTrusted) {
    const auto manifest = manifest_text("0.12.0", server.url("/cli.tar.gz"), kHelloSha);
    const auto stranger = test::MinisignKey::create();
    server.serve_bytes("/good/manifest.json", manifest);
    server.serve_bytes("/other-key/manifest.json", manifest);
    server.serve_bytes("/other-key/manifest.json.minisig", stranger.sign(manifest));
    server.serve_bytes("/big/manifest.json", std::string(kManifestMaxBytes + 1, ' '));
    server.serve_bytes("/big/manifest.json.minisig", key.sign(manifest));

    auto other = fetch(server.url("/other-key/manifest.json"));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().display(),
              "release manifest failed verification: release manifest signature did not verify against any trusted key");

    // The manifest came, its signature did not.
    auto unsigned_ = fetch(server.url("/good/manifest.json"));
    ASSERT_FALSE(unsigned_);
    EXPECT_EQ(unsigned_.error().kind(), Kind::Http);

    auto big = fetch(server.url("/big/manifest.json"));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind(), Kind::Http);
    EXPECT_NE(big.error().display().find("body exceeds 1048576 bytes"), std::string::npos) << big.error().display();

    const auto before = server.requests().size();
    const std::vector<std::string> insecure_urls = {
        "http://127.0.0.1:1/releases/manifest.json",
        "HTTPS://127.0.0.1:" + std::to_string(server.port()) + "/good/manifest.json"};
    for (const auto& url : insecure_urls) {
        auto insecure = fetch(url);
        ASSERT_FALSE(insecure) << url;
        EXPECT_EQ(insecure.error().display(), "refusing to fetch over a non-HTTPS URL: " + url);
    }
    EXPECT_EQ(server.requests().size(), before);
}

TEST_F(ReleaseFetch, DownloadKeepsOnlyBytesWhoseDigestMatches) {
    test::TmpDir tmp;
    server.serve_bytes("/cli.tar.gz", "hello\n");
    server.serve_length("/unsized", 5, false);

    // An upper-case published digest is the same digest.
    Recorded progress;
    const auto dest = tmp.path() / "cli.tar.gz";
    std::string upper(kHelloSha);
    for (auto& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    auto ok = rt::testing::run_to_end(io, download_artifact(pool, server.url("/cli.tar.gz"), upper, dest, &progress));
    ASSERT_TRUE(ok) << ok.error().display();
    std::ifstream in(dest, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello\n");
    ASSERT_FALSE(progress.calls.empty());
    EXPECT_EQ(progress.calls.back(), std::make_pair(std::uint64_t{6}, std::optional<std::uint64_t>(6)));

    const auto bad_dest = tmp.path() / "bad.tar.gz";
    const std::string wrong(64, 'A');
    auto bad = download_artifact_blocking(server.url("/cli.tar.gz"), wrong, bad_dest);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "checksum mismatch: expected " + wrong + ", got " + std::string(kHelloSha));
    EXPECT_FALSE(std::filesystem::exists(bad_dest));

    // A body without a declared length still reports progress, with no total.
    Recorded unsized;
    auto mismatch = download_artifact_blocking(server.url("/unsized"), kHelloSha, tmp.path() / "u", &unsized);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().kind(), Kind::ChecksumMismatch);
    ASSERT_FALSE(unsized.calls.empty());
    EXPECT_EQ(unsized.calls.back(), std::make_pair(std::uint64_t{5}, std::optional<std::uint64_t>()));

    server.serve_bytes("/missing-status", "gone", 404);
    auto missing = download_artifact_blocking(server.url("/missing-status"), kHelloSha, tmp.path() / "m");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), Kind::Http);
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "m"));

    const auto before = server.requests().size();
    auto plain = download_artifact_blocking("http://127.0.0.1/cli.tar.gz", kHelloSha, tmp.path() / "p");
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().display(), "refusing to fetch over a non-HTTPS URL: http://127.0.0.1/cli.tar.gz");
    EXPECT_EQ(server.requests().size(), before);
}

TEST(ReleaseCheckUpdate, OffersOnlyANewerVersion) {
    struct Case {
        const char* running;
        const char* latest;
        std::optional<std::string> offered;
    };
    const std::vector<Case> cases = {
        {"0.11.1", "0.11.1", std::nullopt},
        {"0.11.1", "0.12.0-rc.1", "0.12.0-rc.1"},
        {"0.12.0", "0.12.0-rc.1", std::nullopt},
        {"0.12.0", "0.11.9", std::nullopt}, // never a downgrade
        {"0.11.1", "garbage", std::nullopt},
        {"garbage", "1.0.0", "1.0.0"},
        {"0.11.1", "v0.12.0", std::nullopt}, // a leading "v" is not a release version
        {"1.0.0+a", "1.0.0+b", "1.0.0+b"},
    };
    for (const auto& c : cases) {
        auto got = check_update(c.running, manifest_with(c.latest));
        if (c.offered) {
            ASSERT_TRUE(got) << c.running << " -> " << c.latest;
            EXPECT_EQ(*got, *c.offered);
        } else {
            ASSERT_FALSE(got) << c.running << " -> " << c.latest;
            EXPECT_EQ(got.error().display(), std::string("already up to date (v") + c.latest + ")");
        }
    }
}

TEST(ReleaseVerifyLocal, ChecksSignatureEntryAndDigestInThatOrder) {
    test::TmpDir tmp;
    const auto key = test::MinisignKey::create();
    const std::vector<std::string> keys{key.public_key_text()};
    const auto manifest = manifest_text("0.12.0", "https://example.invalid/cli.tar.gz", kHelloSha);
    const auto m = tmp.path() / "manifest.json";
    const auto s = tmp.path() / "manifest.json.minisig";
    const auto file = tmp.path() / "cli.tar.gz";
    write_file(m, manifest);
    write_file(s, key.sign(manifest));
    write_file(file, "hello\n");
    const auto now = UtcTime::now();

    auto ok = verify_local_release(m, s, "cli-linux-x64", file, now, keys);
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(ok->latest_version, "0.12.0");

    // The entry is looked up before the file is opened.
    auto absent = verify_local_release(m, s, "cli-linux-arm64", tmp.path() / "nothing", now, keys);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().display(), "artifact not found in manifest: cli-linux-arm64");

    write_file(tmp.path() / "other", "hullo\n");
    auto changed = verify_local_release(m, s, "cli-linux-x64", tmp.path() / "other", now, keys);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().kind(), Kind::ChecksumMismatch);
    EXPECT_EQ(changed.error().expected(), kHelloSha);

    const auto stranger = test::MinisignKey::create();
    write_file(tmp.path() / "foreign.minisig", stranger.sign(manifest));
    auto foreign = verify_local_release(m, tmp.path() / "foreign.minisig", "cli-linux-x64", file, now, keys);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().kind(), Kind::Verify);

    // A directory where the signature belongs, and an oversized manifest.
    std::filesystem::create_directory(tmp.path() / "dir.minisig");
    auto dir = verify_local_release(m, tmp.path() / "dir.minisig", "cli-linux-x64", file, now, keys);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().kind(), Kind::Io);
    write_file(tmp.path() / "big.json", std::string(kManifestMaxBytes + 1, ' '));
    auto big = verify_local_release(tmp.path() / "big.json", s, "cli-linux-x64", file, now, keys);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind(), Kind::Io);
    EXPECT_NE(big.error().display().find("exceeds 1048576 bytes"), std::string::npos);
}

TEST(ReleasePlatform, NamesThisMachinesArtifacts) {
    const auto key = platform_key();
#if defined(__x86_64__)
    ASSERT_EQ(key, "linux-x64");
#elif defined(__aarch64__)
    ASSERT_EQ(key, "linux-arm64");
#endif
    EXPECT_EQ(cli_artifact_name("linux-x64"), "cli-linux-x64");
    EXPECT_EQ(app_artifact_name("darwin-arm64"), "app-darwin-arm64");
}

} // namespace tolvex::release::fetch_test

namespace tolvex::release::signer_test {

TEST(ReleaseCodeSigner, AProgramIsGenuineOnlyWithAGoodSignatureBesideIt) {
    test::TmpDir tmp;
    const auto key = test::MinisignKey::create();
    const auto stranger = test::MinisignKey::create();
    const MinisignCodeSigner signer({key.public_key_text()});
    const auto tree = tmp.path() / "tree";
    const auto program = tree / "resources/bin/tolvex";
    std::filesystem::create_directories(program.parent_path());
    const std::string bytes = "\x7f" "ELF program";
    std::ofstream(program, std::ios::binary) << bytes;
    std::ofstream(program.string() + ".minisig", std::ios::binary) << key.sign(bytes);

    EXPECT_TRUE(signer.verify_code_identity(program, ""));
    EXPECT_TRUE(signer.verify_code_identity(tree, ""));

    std::ofstream(program, std::ios::binary) << "\x7e" "ELF program";
    auto flipped = signer.verify_code_identity(program, "");
    ASSERT_FALSE(flipped);
    EXPECT_EQ(flipped.error().display(), "code identity check failed for " + program.string() + " (OSStatus -1)");

    std::ofstream(program.string() + ".minisig", std::ios::binary) << stranger.sign("\x7e" "ELF program");
    EXPECT_EQ(signer.verify_code_identity(tree, "").error().kind(), codesign::CodeSignError::Kind::IdentityRejected);

    std::filesystem::remove(program.string() + ".minisig");
    auto unsigned_ = signer.verify_code_identity(program, "");
    ASSERT_FALSE(unsigned_);
    EXPECT_EQ(unsigned_.error().display(), "could not read code signature at " + program.string() + " (OSStatus -1)");

    EXPECT_EQ(signer.verify_audit_token({}, "").error().display(),
              "code-signature verification is not supported on this platform");
}

} // namespace tolvex::release::signer_test
