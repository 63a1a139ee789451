#pragma once

// Code identity checked with release signatures: a file is genuine when the
// detached Minisign signature "{file}.minisig" beside it verifies its bytes
// with one of the given release keys (pre-hashed form only, key id and
// global signature checked); an application tree is genuine when its
// program `resources/bin/tolvex` is. The code requirement text has no
// meaning here and is ignored.

#include "core/codesign/codesign.hpp"

#include <string>
#include <vector>

namespace tolvex::release {

class MinisignCodeSigner : public codesign::CodeSigner {
public:
    explicit MinisignCodeSigner(std::vector<std::string> keys) : keys_(std::move(keys)) {}
    // With the compiled-in release keys.
    static MinisignCodeSigner official();

    // Unsupported: a peer's identity is not a file.
    Result<void, codesign::CodeSignError> verify_audit_token(const codesign::AuditToken& token,
                                                             std::string_view requirement) const override;
    // StaticCodeUnreadable {path, -1} when the program or its signature
    // cannot be read; IdentityRejected {path, -1} when it does not verify.
    Result<void, codesign::CodeSignError> verify_code_identity(const std::filesystem::path& path,
                                                               std::string_view requirement) const override;

private:
    std::vector<std::string> keys_;
};

} // namespace tolvex::release
