#include "core/release/verify.hpp"

#include "core/release/failure_mapping.hpp"
#include "core/release/release.hpp"
#include "support/minisign_signer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvex::release {
namespace {

using verify::ManifestVerifyError;
using Kind = ManifestVerifyError::Kind;

const std::string kManifest = R"({"schema_version":1,"latest_version":"0.12.0","expires_at":"2030-01-01T00:00:00Z",)"
                              R"("artifacts":{"cli-darwin-arm64":{"url":"https://downloads.tolvex.dev/cli.tar.gz",)"
                              R"("sha256":"ab12","size":42}}})";

UtcTime at(std::string_view text) {
    return *UtcTime::parse_rfc3339(text);
}

TEST(ReleaseVerify, AcceptsEitherTrustedKeyAndReadsTheManifest) {
    const auto first = test::MinisignKey::create();
    const auto second = test::MinisignKey::create();
    const std::vector<std::string> keys{first.public_key_text(), second.public_key_text()};
    auto manifest =
        verify::verify_and_parse_manifest_with_keys(kManifest, second.sign(kManifest), keys, at("2029-01-01T00:00:00Z"));
    ASSERT_TRUE(manifest) << manifest.error().reason();
    EXPECT_EQ(manifest->latest_version, "0.12.0");
    EXPECT_EQ(manifest->expires_at, at("2030-01-01T00:00:00Z"));
    EXPECT_EQ(manifest->artifacts.at("cli-darwin-arm64"),
              (Artifact{"https://downloads.tolvex.dev/cli.tar.gz", "ab12", 42}));
}

TEST(ReleaseVerify, RefusesWhatIsNotAValidSignatureByATrustedKey) {
    const auto trusted = test::MinisignKey::create();
    const auto stranger = test::MinisignKey::create();
    const std::vector<std::string> keys{trusted.public_key_text()};
    const std::vector<std::string> damaged{"untrusted comment: x\nRWQ!!!notbase64\n", "\n\n"};
    const auto now = at("2029-01-01T00:00:00Z");
    struct Case {
        const char* name;
        std::string manifest;
        std::string signature;
        std::vector<std::string> keys;
        Kind expected;
    };
    const std::vector<Case> cases = {
        {"another key", kManifest, stranger.sign(kManifest), keys, Kind::BadSignature},
        {"legacy form", kManifest, trusted.sign(kManifest, true), keys, Kind::BadSignature},
        {"altered bytes", kManifest + " ", trusted.sign(kManifest), keys, Kind::BadSignature},
        {"no keys", "not json", trusted.sign("not json"), {}, Kind::NoTrustedKeys},
        {"only damaged keys", kManifest, trusted.sign(kManifest), damaged, Kind::NoTrustedKeys},
        {"not minisign", kManifest, "hello\n", keys, Kind::MalformedSignature},
        {"not utf-8", kManifest, "untrusted comment: \xff\n", keys, Kind::MalformedSignature},
        {"bad json after a good signature", "{\"schema_version\":1}", trusted.sign("{\"schema_version\":1}"), keys,
         Kind::Json},
    };
    for (const auto& c : cases) {
        auto result = verify::verify_and_parse_manifest_with_keys(c.manifest, c.signature, c.keys, now);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind(), c.expected) << c.name << ": " << result.error().reason();
    }
    auto json = verify::verify_and_parse_manifest_with_keys("{\"schema_version\":1}",
                                                             trusted.sign("{\"schema_version\":1}"), keys, now);
    EXPECT_EQ(json.error().reason(),
              "release manifest JSON malformed after a valid signature: missing field `latest_version`");
}

TEST(ReleaseVerify, ExpiryIsCheckedAfterTheSignatureAndTheExactInstantIsStillValid) {
    const auto key = test::MinisignKey::create();
    const std::vector<std::string> keys{key.public_key_text()};
    const auto signature = key.sign(kManifest);
    EXPECT_TRUE(verify::verify_and_parse_manifest_with_keys(kManifest, signature, keys, at("2030-01-01T00:00:00Z")));
    auto late = verify::verify_and_parse_manifest_with_keys(kManifest, signature, keys, at("2030-01-01T00:00:00.5Z"));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().reason(),
              "release manifest expired at 2030-01-01 00:00:00 UTC (now 2030-01-01 00:00:00.500 UTC)");
}

TEST(ReleaseVerify, CompiledInKeysDecodeSoAForeignSignatureIsBadNotUntrusted) {
    ASSERT_EQ(verify::release_keys().size(), 2u);
    for (auto key : verify::release_keys()) {
        EXPECT_EQ(key.size(), 113u);
    }
    const auto stranger = test::MinisignKey::create();
    auto result = verify::verify_and_parse_manifest(kManifest, stranger.sign(kManifest), at("2029-01-01T00:00:00Z"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Kind::BadSignature);
}

TEST(ReleaseFailureMapping, ServerErrorsOfTheReleaseHostLeadWithVpnAdvice) {
    auto labels = [](std::string_view url, std::optional<std::uint16_t> status) {
        std::vector<std::string> out;
        for (const auto& r : failure_mapping::remediations_for(url, status.has_value(), status.value_or(0))) {
            out.push_back(r.get_if<units::Remediation::Instruction>()->label);
        }
        return out;
    };
    const std::vector<std::string> vpn{"Disconnect from VPN and retry", "Check your network connection"};
    const std::vector<std::string> generic{"Check your network connection"};
    EXPECT_EQ(labels("https://downloads.tolvex.dev/releases/manifest.json", 503), vpn);
    EXPECT_EQ(labels("https://TOLVEX.DEV/x", 500), vpn);
    EXPECT_EQ(labels("https://nodejs.org/dist/index.json", 503), generic);
    EXPECT_EQ(labels("https://eviltolvex.dev/x", 503), generic);
    EXPECT_EQ(labels("https://downloads.tolvex.dev/releases/manifest.json", 404), generic);
    EXPECT_EQ(labels("https://downloads.tolvex.dev/releases/manifest.json", std::nullopt), generic);
    EXPECT_EQ(labels("/tmp/broken-artifact", 503), generic);

    const auto vpn_first = failure_mapping::remediations_for("https://downloads.tolvex.dev/x", true, 502);
    EXPECT_EQ(vpn_first[0].get_if<units::Remediation::Instruction>()->learn_more_url, "https://tolvex.dev/docs/vpn");
}

TEST(ReleaseFailureMapping, RetryDelayIsKeptOnlyWithAStatus) {
    const units::WireDuration delay{30, 0};
    auto with_status = failure_mapping::map_http_response_to_failure("https://a.example/x", 429, delay);
    auto without = failure_mapping::map_http_response_to_failure("https://a.example/x", std::nullopt, delay);
    const auto* a = std::get_if<units::FailureKind::NetworkFailure>(&with_status.kind.variant());
    const auto* b = std::get_if<units::FailureKind::NetworkFailure>(&without.kind.variant());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->status, 429);
    EXPECT_EQ(a->retry_after, delay);
    EXPECT_EQ(b->status, std::nullopt);
    EXPECT_EQ(b->retry_after, std::nullopt);
    EXPECT_EQ(b->url, "https://a.example/x");
}

} // namespace
} // namespace tolvex::release
