#pragma once

// The platform's code-signature service behind codesign::CodeSigner.
// Linux has none: its signer answers every check with
// CodeSignError::Unsupported (callers decide how to proceed).

#include "core/codesign.hpp"

namespace tolvex::platform {

// The process-wide signer of this platform; lives for the whole process and
// is safe to use from any thread.
const codesign::CodeSigner& code_signer();

} // namespace tolvex::platform
