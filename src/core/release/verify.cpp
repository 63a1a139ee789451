/*
 * Decides whether a release manifest may be used, by checking its Minisign signature, then its
 * JSON, then its expiry. The order matters: the JSON parser sees only bytes whose signature has
 * already verified. verify_detached_signature takes the signature file apart once and tries it
 * against the given keys until one fits. verify_and_parse_manifest_with_keys adds parsing and the
 * expiry check, and verify_and_parse_manifest does the same with the compiled-in keys.
 */
#include "core/release/verify.hpp"

#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/certs/base64.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace tolvex::release::verify {

extern const std::string_view kReleaseKeyTexts[2];

namespace {

// data/release-keys/release-1.pub and release-2.pub, compiled in.
const auto& kKeys = kReleaseKeyTexts;

// Sizes in bytes. Behind a two-byte algorithm mark they give the decoded lengths checked below: 2
// + 8 + 32 = 42 for a public key and 2 + 8 + 64 = 74 for a signature.
constexpr std::size_t kKeyIdLen = 8;
constexpr std::size_t kPublicKeyLen = 32;
constexpr std::size_t kSignatureLen = 64;

// Accepts "\n" and "\r\n" endings. A final line break adds no empty line, so "a\nb\n" gives two
// lines, while an empty line in the middle is kept. The results are views into `text` and must not
// outlive it.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would remove nothing and
        // the last line would be added forever.
        if (nl == std::string_view::npos) {
            break;
        }
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// key_id is the label by which a signature names its key; only `key` takes part in the
// cryptographic check.
struct PublicKey {
    std::array<unsigned char, kKeyIdLen> key_id{};
    std::array<unsigned char, kPublicKeyLen> key{};
};

// The last non-empty line of a public-key file, decoded.
std::optional<PublicKey> decode_public_key(std::string_view text) {
    const auto lines = split_lines(text);
    // Searching from the end passes over trailing blank lines and never reaches a comment line
    // above the key, so a bare key line works as well.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const std::string_view line = trim(*it);
        if (line.empty()) {
            continue;
        }
        auto bytes = certs::base64_decode(line, certs::Base64Text::Canonical);
        // The length check comes first, so the two marks and the copies below stay within the 42
        // bytes. A last line that does not decode ends the search; earlier lines are not tried.
        if (!bytes || bytes->size() != 2 + kKeyIdLen + kPublicKeyLen || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
            return std::nullopt;
        }
        PublicKey key;
        std::memcpy(key.key_id.data(), bytes->data() + 2, kKeyIdLen);
        std::memcpy(key.key.data(), bytes->data() + 2 + kKeyIdLen, kPublicKeyLen);
        return key;
    }
    return std::nullopt;
}

struct Signature {
    // "ED" (pre-hashed) or "Ed" (legacy).
    std::array<unsigned char, 2> algorithm{};
    std::array<unsigned char, kKeyIdLen> key_id{};
    std::array<unsigned char, kSignatureLen> signature{};
    std::string trusted_comment;
    std::array<unsigned char, kSignatureLen> global_signature{};
};

// Expects four lines in fixed order: untrusted comment, signature, trusted comment, global
// signature. This checks the layout only and proves nothing about the signer; the algorithm mark
// is copied out here and judged later in verifies_with.
Result<Signature, std::string> parse_signature(std::string_view text) {
    const auto lines = split_lines(text);
    if (lines.size() < 4) {
        return Err(std::string("incomplete signature file: expected 4 lines"));
    }
    if (!lines[0].starts_with("untrusted comment: ")) {
        return Err(std::string("the first line is not an untrusted comment"));
    }
    auto sig = certs::base64_decode(trim(lines[1]), certs::Base64Text::Canonical);
    if (!sig || sig->size() != 2 + kKeyIdLen + kSignatureLen) {
        return Err(std::string("the signature line is not a base64 Minisign signature"));
    }
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (!lines[2].starts_with(kTrusted)) {
        return Err(std::string("the third line is not a trusted comment"));
    }
    auto global = certs::base64_decode(trim(lines[3]), certs::Base64Text::Canonical);
    if (!global || global->size() != kSignatureLen) {
        return Err(std::string("the global signature line is not a base64 signature"));
    }
    // Blank lines may follow the fourth line, but other text is refused, since no signature would
    // cover it.
    for (std::size_t i = 4; i < lines.size(); ++i) {
        if (!trim(lines[i]).empty()) {
            return Err(std::string("unexpected text after the global signature"));
        }
    }
    Signature out;
    // The 74 bytes split into the algorithm at 0 to 1, the key id at 2 to 9 and the signature at
    // 10 to 73.
    std::memcpy(out.algorithm.data(), sig->data(), 2);
    std::memcpy(out.key_id.data(), sig->data() + 2, kKeyIdLen);
    std::memcpy(out.signature.data(), sig->data() + 2 + kKeyIdLen, kSignatureLen);
    // Not trimmed, unlike the base64 lines: the global signature covers the comment's exact bytes,
    // so losing a trailing space would make a good signature fail.
    out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    std::memcpy(out.global_signature.data(), global->data(), kSignatureLen);
    return out;
}

// `sig` must point to 64 bytes. A key that OpenSSL refuses or a failed allocation gives false,
// just like a wrong signature, so errors lead to refusal.
bool ed25519_verify(const PublicKey& key, const unsigned char* sig, const unsigned char* message,
                    std::size_t message_len) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()), &EVP_PKEY_free);
    if (!pkey) {
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // No digest is named because Ed25519 does its own hashing; OpenSSL also supports it only
    // through the one-shot EVP_DigestVerify, not through piecewise updates.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
        return false;
    }
    // Only 1 means verified. Failure may be 0 or negative, and a negative value would count as
    // true in a plain truth test.
    return EVP_DigestVerify(ctx.get(), sig, kSignatureLen, message, message_len) == 1;
}

std::optional<std::array<unsigned char, 64>> blake2b512(std::string_view bytes) {
    std::array<unsigned char, 64> digest{};
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_blake2b512(), nullptr) != 1 ||
        len != digest.size()) {
        return std::nullopt;
    }
    return digest;
}

// Both signatures must hold: the first over the BLAKE2b-512 digest of the manifest, the second
// over the first signature and the trusted comment. The key id is compared up front merely to pass
// over keys that cannot match; it is no proof in itself.
bool verifies_with(const PublicKey& key, const Signature& sig, std::string_view manifest) {
    // The legacy form signs the raw bytes; only the pre-hashed form is trusted.
    if (sig.algorithm[0] != 'E' || sig.algorithm[1] != 'D' || sig.key_id != key.key_id) {
        return false;
    }
    const auto digest = blake2b512(manifest);
    if (!digest || !ed25519_verify(key, sig.signature.data(), digest->data(), digest->size())) {
        return false;
    }
    // The signed message is the 64 signature bytes followed directly by the comment, so a 20-byte
    // comment makes 84 bytes. This ties the comment to its signature: one taken from another
    // release's signature file would not verify.
    std::vector<unsigned char> global(sig.signature.begin(), sig.signature.end());
    global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    return ed25519_verify(key, sig.global_signature.data(), global.data(), global.size());
}

// "2024-05-01 10:20:30.5 UTC"
std::string utc_text(UtcTime t) {
    std::string text = t.to_rfc3339();
    if (const auto tee = text.find('T'); tee != std::string::npos) {
        text[tee] = ' ';
    }
    if (text.ends_with('Z')) {
        text.pop_back();
    }
    return text + " UTC";
}

} // namespace

ManifestVerifyError ManifestVerifyError::malformed_signature(std::string message) {
    ManifestVerifyError e(Kind::MalformedSignature);
    e.message_ = std::move(message);
    return e;
}

ManifestVerifyError ManifestVerifyError::expired(UtcTime expires_at, UtcTime now) {
    ManifestVerifyError e(Kind::Expired);
    e.expires_at_ = expires_at;
    e.now_ = now;
    return e;
}

ManifestVerifyError ManifestVerifyError::json(std::string message) {
    ManifestVerifyError e(Kind::Json);
    e.message_ = std::move(message);
    return e;
}

std::string ManifestVerifyError::reason() const {
    switch (kind_) {
    case Kind::BadSignature: return "release manifest signature did not verify against any trusted key";
    case Kind::MalformedSignature: return "release manifest signature is malformed: " + message_;
    case Kind::NoTrustedKeys: return "no trusted release-signing keys are configured";
    case Kind::Expired:
        return fmt::format("release manifest expired at {} (now {})", utc_text(expires_at_), utc_text(now_));
    case Kind::Json: return "release manifest JSON malformed after a valid signature: " + message_;
    }
    return {};
}

// The span refers to an array of static storage, so it stays valid after the call.
std::span<const std::string_view> release_keys() {
    return kKeys;
}

Result<void, ManifestVerifyError> verify_detached_signature(std::string_view message, std::string_view signature,
                                                            std::span<const std::string> keys) {
    // Checked before parsing, so the comment lines are known to be valid text. The index reported
    // is the length of the valid part: two good bytes before a bad one give index 2.
    if (!is_valid_utf8(signature)) {
        return Err(ManifestVerifyError::malformed_signature(
            fmt::format("invalid utf-8 sequence from index {}", valid_utf8_prefix_length(signature))));
    }
    auto sig = parse_signature(signature);
    if (!sig) {
        return Err(ManifestVerifyError::malformed_signature(std::move(sig).error()));
    }
    // Tells two failures apart. If at least one key could be decoded, the signature is at fault;
    // if the list is empty or no entry decodes, the answer is that there are no trusted keys.
    bool tried = false;
    bool verified = false;
    for (const auto& text : keys) {
        const auto key = decode_public_key(text);
        // An unreadable key is passed over, so one bad entry does not keep the remaining keys from
        // being tried.
        if (!key) {
            continue;
        }
        tried = true;
        if (verifies_with(*key, *sig, message)) {
            verified = true;
            break;
        }
    }
    if (!verified) {
        return Err(tried ? ManifestVerifyError::bad_signature() : ManifestVerifyError::no_trusted_keys());
    }
    return {};
}

Result<UpdateManifest, ManifestVerifyError> verify_and_parse_manifest_with_keys(
    std::string_view manifest, std::string_view signature, std::span<const std::string> keys, UtcTime now) {
    TRY(verify_detached_signature(manifest, signature, keys));
    // Parses the very bytes that were just verified, so the fields returned are the ones that were
    // signed.
    auto parsed = parse_manifest(manifest);
    if (!parsed) {
        return Err(ManifestVerifyError::json(parsed.error().display()));
    }
    // The expiry instant itself still passes: with an expiry of 10:00:00, a check at exactly
    // 10:00:00 succeeds and any later one fails.
    if (parsed->expires_at < now) {
        return Err(ManifestVerifyError::expired(parsed->expires_at, now));
    }
    return std::move(*parsed);
}

Result<UpdateManifest, ManifestVerifyError> verify_and_parse_manifest(std::string_view manifest,
                                                                      std::string_view signature, UtcTime now) {
    // The compiled-in keys are views, while the function called takes strings, hence the copies.
    // They are needed only during the call.
    std::vector<std::string> keys(kKeys, kKeys + std::size(kKeys));
    return verify_and_parse_manifest_with_keys(manifest, signature, keys, now);
}

} // namespace tolvex::release::verify
