#include "core/codesign/codesign.hpp"

#include "core/base/utf8.hpp"
#include "core/codesign/platform_signer.hpp"

#ifndef TOLVEX_SIGNING_TEAM_ID
// Builds without a signing identity name no real team; nothing signed can
// satisfy a requirement for it.
#define TOLVEX_SIGNING_TEAM_ID "0000000000"
#endif

namespace tolvex::codesign {

CodeSignError CodeSignError::static_code_unreadable(std::filesystem::path path, std::int32_t status) {
    return CodeSignError(Kind::StaticCodeUnreadable, std::move(path), status);
}
CodeSignError CodeSignError::requirement_invalid(std::int32_t status) {
    return CodeSignError(Kind::RequirementInvalid, {}, status);
}
CodeSignError CodeSignError::identity_rejected(std::filesystem::path path, std::int32_t status) {
    return CodeSignError(Kind::IdentityRejected, std::move(path), status);
}
CodeSignError CodeSignError::peer_code_unreadable(std::int32_t status) {
    return CodeSignError(Kind::PeerCodeUnreadable, {}, status);
}
CodeSignError CodeSignError::peer_identity_rejected(std::int32_t status) {
    return CodeSignError(Kind::PeerIdentityRejected, {}, status);
}
CodeSignError CodeSignError::unsupported() { return CodeSignError(Kind::Unsupported, {}, 0); }

std::string CodeSignError::display() const {
    const std::string status = std::to_string(status_);
    switch (kind_) {
    case Kind::StaticCodeUnreadable:
        return "could not read code signature at " + lossy_path(path_) + " (OSStatus " + status + ")";
    case Kind::RequirementInvalid:
        return "code-signing requirement failed to compile (OSStatus " + status + ")";
    case Kind::IdentityRejected:
        return "code identity check failed for " + lossy_path(path_) + " (OSStatus " + status + ")";
    case Kind::PeerCodeUnreadable:
        return "could not read peer code identity from audit token (OSStatus " + status + ")";
    case Kind::PeerIdentityRejected:
        return "peer code identity check failed (OSStatus " + status + ")";
    case Kind::Unsupported:
        return "code-signature verification is not supported on this platform";
    }
    return {};
}

std::string_view signing_team_id() { return TOLVEX_SIGNING_TEAM_ID; }

std::string tolvex_identity_requirement(std::string_view team_id) {
    std::string r = "anchor apple generic";
    r += " and certificate 1[field.1.2.840.113635.100.6.2.6] exists";
    r += " and certificate leaf[field.1.2.840.113635.100.6.1.13] exists";
    r += " and certificate leaf[subject.OU] = \"";
    r += team_id;
    r += "\"";
    r += " and (identifier \"com.brisvandel.Tolvex\" or identifier \"tolvex\")";
    return r;
}

Result<void, CodeSignError> verify_audit_token(const AuditToken& token, std::string_view requirement) {
    return platform_signer().verify_audit_token(token, requirement);
}

Result<void, CodeSignError> verify_code_identity(const std::filesystem::path& path,
                                                 std::string_view requirement) {
    return platform_signer().verify_code_identity(path, requirement);
}

Result<void, CodeSignError> verify_tolvex_identity(const CodeSigner& signer, const std::filesystem::path& path) {
    return signer.verify_code_identity(path, tolvex_identity_requirement(signing_team_id()));
}

Result<void, CodeSignError> verify_tolvex_identity(const std::filesystem::path& path) {
    return verify_tolvex_identity(platform_signer(), path);
}

} // namespace tolvex::codesign
