#pragma once

// Standard Base64 (RFC 4648, with padding), the one codec of the program:
// PEM certificate blocks, release signatures and data exports all go
// through it. OpenSSL does the coding; this says what text is accepted.

#include <optional>
#include <string>
#include <string_view>

namespace tolvex::certs {

enum class Base64Text {
    // Exactly the encoding of some bytes: the alphabet only, padded to a
    // multiple of four, "=" only at the end, no stray bits. Empty text is
    // the empty bytes.
    Canonical,
    // Every character outside the alphabet (line ends, spaces, "=") is
    // skipped, wherever it stands; what is left must be whole bytes.
    SkipOthers,
};

std::string base64_encode(std::string_view bytes);
// The bytes `text` encodes, or nothing when it is not Base64 as `how` reads it.
std::optional<std::string> base64_decode(std::string_view text, Base64Text how);

} // namespace tolvex::certs
