/*
 * Checks a program file on disk against the Minisign signature beside it, using the keys the
 * signer was built with. For a directory, the program inside the tree is checked in its place.
 * Errors carry the path the caller gave, not that of the inner program.
 */
#include "core/release/code_signer.hpp"

#include "core/release/release.hpp"
#include "core/release/verify.hpp"

#include <system_error>

namespace tolvex::release {

namespace {

// A release program is a few tens of megabytes; anything far larger is not one.
constexpr std::uint64_t kProgramMaxBytes = 1ull << 30;

} // namespace

MinisignCodeSigner MinisignCodeSigner::official() {
    std::vector<std::string> keys;
    for (auto key : verify::release_keys()) {
        keys.emplace_back(key);
    }
    return MinisignCodeSigner(std::move(keys));
}

Result<void, codesign::CodeSignError> MinisignCodeSigner::verify_audit_token(const codesign::AuditToken&,
                                                                             std::string_view) const {
    return Err(codesign::CodeSignError::unsupported());
}

Result<void, codesign::CodeSignError> MinisignCodeSigner::verify_code_identity(const std::filesystem::path& path,
                                                                               std::string_view) const {
    std::error_code ec;
    // An error from is_directory counts as "not a directory", so a missing path is reported by the
    // reads below as unreadable.
    const std::filesystem::path program =
        std::filesystem::is_directory(path, ec) ? path / "resources" / "bin" / "tolvex" : path;
    // Read first, so a missing signature ends the check before a large program is loaded.
    auto signature = read_bounded(program.string() + ".minisig", kManifestMaxBytes);
    if (!signature) {
        return Err(codesign::CodeSignError::static_code_unreadable(path, -1));
    }
    auto bytes = read_bounded(program, kProgramMaxBytes);
    if (!bytes) {
        return Err(codesign::CodeSignError::static_code_unreadable(path, -1));
    }
    if (!verify::verify_detached_signature(*bytes, *signature, keys_)) {
        return Err(codesign::CodeSignError::identity_rejected(path, -1));
    }
    return {};
}

} // namespace tolvex::release
