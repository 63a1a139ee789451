#pragma once

// The platform's code-signature service behind codesign::CodeSigner.
// Linux has none: its signer answers every check with
// CodeSignError::Unsupported (callers decide how to proceed).

#include "core/codesign/codesign.hpp"

namespace tolvex::codesign {

// The process-wide signer of this platform; lives for the whole process and
// is safe to use from any thread.
const CodeSigner& platform_signer();

} // namespace tolvex::codesign
