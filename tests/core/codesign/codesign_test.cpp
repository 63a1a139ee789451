#include "core/codesign/codesign.hpp"

#include "core/codesign/platform_signer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvex::codesign {
namespace {

TEST(Codesign, ErrorTexts) {
    const std::pair<CodeSignError, std::string> cases[] = {
        {CodeSignError::static_code_unreadable("/Applications/T\xff.app", -67062),
         "could not read code signature at /Applications/T\xEF\xBF\xBD.app (OSStatus -67062)"},
        {CodeSignError::requirement_invalid(-67052), "code-signing requirement failed to compile (OSStatus -67052)"},
        {CodeSignError::identity_rejected("/usr/local/bin/tolvex", -67050),
         "code identity check failed for /usr/local/bin/tolvex (OSStatus -67050)"},
        {CodeSignError::peer_code_unreadable(0), "could not read peer code identity from audit token (OSStatus 0)"},
        {CodeSignError::peer_identity_rejected(7), "peer code identity check failed (OSStatus 7)"},
        {CodeSignError::unsupported(), "code-signature verification is not supported on this platform"},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.display(), text);
    }
    EXPECT_EQ(CodeSignError::unsupported().status(), 0);
}

TEST(Codesign, LinuxChecksAnswerUnsupported) {
    AuditToken token{};
    EXPECT_EQ(verify_audit_token(token, "anchor apple").error(), CodeSignError::unsupported());
    EXPECT_EQ(verify_code_identity("/nonexistent", "not a requirement").error(), CodeSignError::unsupported());
    EXPECT_EQ(verify_tolvex_identity("/bin/sh").error(), CodeSignError::unsupported());
}

TEST(Codesign, FixedRequirementAndReplaceableSigner) {
    EXPECT_EQ(tolvex_identity_requirement("ABCDE12345"),
              "anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and "
              "certificate leaf[field.1.2.840.113635.100.6.1.13] exists and certificate "
              "leaf[subject.OU] = \"ABCDE12345\" and (identifier \"com.brisvandel.Tolvex\" or "
              "identifier \"tolvex\")");
    EXPECT_EQ(signing_team_id().size(), 10u);

    // A signer of the caller's choice sees the fixed requirement.
    struct Recording final : CodeSigner {
        mutable std::string requirement;
        Result<void, CodeSignError> verify_audit_token(const AuditToken&, std::string_view) const override {
            return {};
        }
        Result<void, CodeSignError> verify_code_identity(const std::filesystem::path& path,
                                                         std::string_view r) const override {
            requirement = r;
            return Err(CodeSignError::identity_rejected(path, -67050));
        }
    } signer;
    auto r = verify_tolvex_identity(signer, "/tmp/tolvex");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "code identity check failed for /tmp/tolvex (OSStatus -67050)");
    EXPECT_EQ(signer.requirement, tolvex_identity_requirement(signing_team_id()));
}

} // namespace
} // namespace tolvex::codesign
