/*
 * Builds Minisign text files from OpenSSL primitives. A key pair and its 8-byte id live in the
 * hidden Impl; the public key text and the signatures carry that same id, which is how a verifier
 * matches them. Signing runs twice: first over the message or its hash, then over that signature
 * joined with the trusted comment.
 */
#include "support/minisign_signer.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

namespace tolvex::test {

struct MinisignKey::Impl {
    EVP_PKEY* key = nullptr;
    std::array<unsigned char, 8> key_id{};
    // EVP_PKEY_free accepts null, so an Impl whose key generation failed can be destroyed too.
    ~Impl() { EVP_PKEY_free(key); }
};

namespace {

std::string base64(const std::vector<unsigned char>& bytes) {
    // Four characters for every started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes. The 42-byte public key blob needs 56 + 1.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    // Drops the NUL: the returned count leaves it out.
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::vector<unsigned char> ed25519_sign(EVP_PKEY* key, const unsigned char* data, std::size_t len) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::vector<unsigned char> sig(64);
    std::size_t sig_len = sig.size();
    // Ed25519 hashes internally, so the digest stays null and the data goes in with a single call,
    // not in updates.
    if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(ctx, sig.data(), &sig_len, data, len) != 1) {
        EVP_MD_CTX_free(ctx);
        throw std::runtime_error("ed25519 signing failed");
    }
    EVP_MD_CTX_free(ctx);
    return sig;
}

} // namespace

MinisignKey::MinisignKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here and not in the header because unique_ptr needs the complete Impl to delete it.
MinisignKey::~MinisignKey() = default;
MinisignKey::MinisignKey(MinisignKey&&) noexcept = default;
MinisignKey& MinisignKey::operator=(MinisignKey&&) noexcept = default;

MinisignKey MinisignKey::create() {
    auto impl = std::make_unique<Impl>();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &impl->key) != 1) {
        EVP_PKEY_CTX_free(ctx);
        throw std::runtime_error("ed25519 key generation failed");
    }
    EVP_PKEY_CTX_free(ctx);
    RAND_bytes(impl->key_id.data(), static_cast<int>(impl->key_id.size()));
    return MinisignKey(std::move(impl));
}

std::string MinisignKey::public_key_text() const {
    std::vector<unsigned char> pk(32);
    std::size_t len = pk.size();
    EVP_PKEY_get_raw_public_key(impl_->key, pk.data(), &len);
    // Algorithm tag, key id, then the raw key: 2 + 8 + 32 bytes. The tag is the same whichever
    // form the signatures take.
    std::vector<unsigned char> blob{'E', 'd'};
    blob.insert(blob.end(), impl_->key_id.begin(), impl_->key_id.end());
    blob.insert(blob.end(), pk.begin(), pk.end());
    char id[17];
    for (int i = 0; i < 8; ++i) {
        // Prints the id from its last byte to its first, as a little-endian number is written:
        // bytes 01 02 ... 08 give 0807060504030201. Each call's NUL is overwritten by the next
        // pair of digits, and the last one lands in id[16].
        std::snprintf(id + 2 * i, 3, "%02X", impl_->key_id[7 - i]);
    }
    return std::string("untrusted comment: minisign public key ") + id + "\n" + base64(blob) + "\n";
}

std::string MinisignKey::sign(std::string_view message, bool legacy) const {
    std::vector<unsigned char> signed_bytes;
    if (legacy) {
        signed_bytes.assign(message.begin(), message.end());
    } else {
        signed_bytes.resize(64);
        unsigned int len = 0;
        EVP_Digest(message.data(), message.size(), signed_bytes.data(), &len, EVP_blake2b512(), nullptr);
    }
    const auto sig = ed25519_sign(impl_->key, signed_bytes.data(), signed_bytes.size());
    // The tag tells the verifier what was signed: "Ed" for the message itself, "ED" for its
    // 64-byte hash. It must agree with the branch above.
    std::vector<unsigned char> blob{'E', static_cast<unsigned char>(legacy ? 'd' : 'D')};
    blob.insert(blob.end(), impl_->key_id.begin(), impl_->key_id.end());
    blob.insert(blob.end(), sig.begin(), sig.end());
    const std::string trusted = "timestamp:1700000000\tfile:manifest.json";
    // The global signature covers the 64 raw signature bytes followed by the comment text, without
    // the tag, the key id or the "trusted comment: " label.
    std::vector<unsigned char> global_input(sig.begin(), sig.end());
    global_input.insert(global_input.end(), trusted.begin(), trusted.end());
    const auto global = ed25519_sign(impl_->key, global_input.data(), global_input.size());
    return "untrusted comment: signature from minisign secret key\n" + base64(blob) + "\ntrusted comment: " +
           trusted + "\n" + base64(global) + "\n";
}

} // namespace tolvex::test
