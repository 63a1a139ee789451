#include "core/codesign/platform_signer.hpp"

namespace tolvex::codesign {

namespace {

class UnsupportedCodeSigner final : public CodeSigner {
public:
    Result<void, CodeSignError> verify_audit_token(const AuditToken&,
                                                             std::string_view) const override {
        return Err(CodeSignError::unsupported());
    }
    Result<void, CodeSignError> verify_code_identity(const std::filesystem::path&,
                                                               std::string_view) const override {
        return Err(CodeSignError::unsupported());
    }
};

} // namespace

const CodeSigner& platform_signer() {
    static const UnsupportedCodeSigner signer;
    return signer;
}

} // namespace tolvex::codesign
