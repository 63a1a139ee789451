#include "core/platform/codesign.hpp"

namespace tolvex::platform {

namespace {

class UnsupportedCodeSigner final : public codesign::CodeSigner {
public:
    Result<void, codesign::CodeSignError> verify_audit_token(const codesign::AuditToken&,
                                                             std::string_view) const override {
        return Err(codesign::CodeSignError::unsupported());
    }
    Result<void, codesign::CodeSignError> verify_code_identity(const std::filesystem::path&,
                                                               std::string_view) const override {
        return Err(codesign::CodeSignError::unsupported());
    }
};

} // namespace

const codesign::CodeSigner& code_signer() {
    static const UnsupportedCodeSigner signer;
    return signer;
}

} // namespace tolvex::platform
