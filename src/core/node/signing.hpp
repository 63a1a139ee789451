#pragma once

// Checking the detached OpenPGP signature over a release's SHASUMS256.txt
// against the Node.js release signers' public keys, which are compiled into
// the program.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::node::signing {

// A set of OpenPGP public keys.
class Keyring {
public:
    // The keys of armoured text (one or several blocks); keys that do not
    // parse are skipped, and text that is no armour at all gives no keys.
    static Keyring from_armored(std::string_view text);

    // The fingerprints of the primary keys, upper-case hexadecimal.
    std::vector<std::string> fingerprints() const;

    struct Impl;
    const Impl& impl() const { return *impl_; }

private:
    explicit Keyring(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

// The release signers' keys, parsed once on first use.
const Keyring& prod_keyring();

struct VerifyOutcome {
    enum class Kind { Verified, BadSignature, UnknownSigner };
    Kind kind = Kind::BadSignature;
    // For UnknownSigner: the issuer's fingerprint, else its key id (both in
    // hexadecimal), else "<no issuer in signature>".
    std::string issuer;
};

// Verifies one binary (not armoured) detached signature over `message`.
// Unparsable, or made by a key of the keyring that does not verify it:
// BadSignature. Made by no key of the keyring: UnknownSigner.
VerifyOutcome verify_shasums_against_keyring(std::string_view message, std::string_view signature,
                                             const Keyring& keyring);

// The user's message for a failed outcome of the release `version` ("v22.1.0").
std::string shasums_verify_message(std::string_view version, const VerifyOutcome& outcome);

} // namespace tolvex::node::signing
