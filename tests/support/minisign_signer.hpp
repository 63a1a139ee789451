#pragma once

// A Minisign key made in the test: its public-key file text, and signature
// files over given bytes in the pre-hashed form the release check accepts
// or the legacy form it refuses.

#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace tolvex::test {

class MinisignKey {
public:
    // A fresh Ed25519 key with a random key id.
    static MinisignKey create();
    ~MinisignKey();
    MinisignKey(MinisignKey&&) noexcept;
    MinisignKey& operator=(MinisignKey&&) noexcept;

    // "untrusted comment: minisign public key {ID}\n{base64}\n"
    std::string public_key_text() const;

    // A signature file over `message`: pre-hashed (BLAKE2b-512) unless
    // `legacy`, with the trusted comment signed by the global signature.
    std::string sign(std::string_view message, bool legacy = false) const;

    struct Impl;

private:
    explicit MinisignKey(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace tolvex::test
