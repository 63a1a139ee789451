#pragma once

// Code-signature checks: does this code carry a valid signature that
// satisfies a code requirement? The code is either a peer process on the
// daemon's socket (named by its 32-byte audit token) or a program or bundle
// on disk (named by its path).
//
// The checks go through a CodeSigner so that callers (the daemon's peer
// check, install and update, the bundle swap) can be tested with any answer.
// The platform's signer comes from platform_signer.hpp; on Linux there is
// no platform code-signing service and every check answers Unsupported.
//
// Checks may block (disk reads, certificate evaluation): callers on the async
// runtime run them on the blocking pool. No state is kept; any number of
// checks may run at once.

#include "core/base/result.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tolvex::codesign {

// A peer's audit token as the socket's peer-token option returns it.
using AuditToken = std::array<std::uint8_t, 32>;

class CodeSignError {
public:
    enum class Kind {
        StaticCodeUnreadable, // "could not read code signature at {path} (OSStatus {status})"
        RequirementInvalid,   // "code-signing requirement failed to compile (OSStatus {status})"
        IdentityRejected,     // "code identity check failed for {path} (OSStatus {status})"
        PeerCodeUnreadable,   // "could not read peer code identity from audit token (OSStatus {status})"
        PeerIdentityRejected, // "peer code identity check failed (OSStatus {status})"
        Unsupported,          // "code-signature verification is not supported on this platform"
    };

    static CodeSignError static_code_unreadable(std::filesystem::path path, std::int32_t status);
    static CodeSignError requirement_invalid(std::int32_t status);
    static CodeSignError identity_rejected(std::filesystem::path path, std::int32_t status);
    static CodeSignError peer_code_unreadable(std::int32_t status);
    static CodeSignError peer_identity_rejected(std::int32_t status);
    static CodeSignError unsupported();

    Kind kind() const { return kind_; }
    // The status of the failing platform call; 0 for Unsupported.
    std::int32_t status() const { return status_; }
    // The examined path (StaticCodeUnreadable, IdentityRejected), else empty.
    const std::filesystem::path& path() const { return path_; }

    // The status is printed as a signed decimal; the path lossily as UTF-8.
    std::string display() const;

    friend bool operator==(const CodeSignError&, const CodeSignError&) = default;

private:
    CodeSignError(Kind kind, std::filesystem::path path, std::int32_t status)
        : kind_(kind), path_(std::move(path)), status_(status) {}
    Kind kind_;
    std::filesystem::path path_;
    std::int32_t status_;
};

// The checks. Implementations look up the code before compiling the
// requirement, so a vanished peer or a missing file is reported as such even
// when the requirement is also bad.
class CodeSigner {
public:
    virtual ~CodeSigner() = default;
    virtual Result<void, CodeSignError> verify_audit_token(const AuditToken& token,
                                                           std::string_view requirement) const = 0;
    virtual Result<void, CodeSignError> verify_code_identity(const std::filesystem::path& path,
                                                             std::string_view requirement) const = 0;
};

// The signing team whose identity verify_tolvex_identity requires: a
// build-time value (-DTOLVEX_SIGNING_TEAM_ID="ABCDE12345").
std::string_view signing_team_id();

// The fixed requirement of verify_tolvex_identity for `team_id`: Apple's
// anchor, a Developer ID intermediate and leaf, the team, and the identifier
// of either the application bundle or the command-line program.
std::string tolvex_identity_requirement(std::string_view team_id);

// The checks through the platform's signer.
Result<void, CodeSignError> verify_audit_token(const AuditToken& token, std::string_view requirement);
Result<void, CodeSignError> verify_code_identity(const std::filesystem::path& path,
                                                 std::string_view requirement);
// verify_code_identity with tolvex_identity_requirement(signing_team_id()).
Result<void, CodeSignError> verify_tolvex_identity(const std::filesystem::path& path);
Result<void, CodeSignError> verify_tolvex_identity(const CodeSigner& signer, const std::filesystem::path& path);

} // namespace tolvex::codesign
