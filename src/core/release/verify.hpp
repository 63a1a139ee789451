#pragma once

// Checking the release manifest's detached Minisign signature against the
// release-signing keys compiled into the program, then reading the manifest
// and refusing it once expired. Nothing of the manifest is read before the
// signature verified.

#include "core/base/result.hpp"
#include "core/base/time.hpp"
#include "core/release/manifest.hpp"

#include <span>
#include <string>
#include <string_view>

namespace tolvex::release::verify {

class ManifestVerifyError {
public:
    enum class Kind { BadSignature, MalformedSignature, NoTrustedKeys, Expired, Json };

    static ManifestVerifyError bad_signature() { return ManifestVerifyError(Kind::BadSignature); }
    static ManifestVerifyError malformed_signature(std::string message);
    static ManifestVerifyError no_trusted_keys() { return ManifestVerifyError(Kind::NoTrustedKeys); }
    static ManifestVerifyError expired(UtcTime expires_at, UtcTime now);
    static ManifestVerifyError json(std::string message);

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }

    // The display text, also used where a failure record needs the reason.
    std::string reason() const;
    std::string display() const { return reason(); }

private:
    explicit ManifestVerifyError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::string message_;
    UtcTime expires_at_;
    UtcTime now_;
};

// The two release-signing public keys, as the text of Minisign public-key
// files, in the order they are tried.
std::span<const std::string_view> release_keys();

// Steps one to four of the manifest check on any signed bytes: the
// signature file is read, then `keys` are tried in order (a key that does
// not decode is skipped). BadSignature when a key was tried and none
// verified, NoTrustedKeys when none could be tried.
Result<void, ManifestVerifyError> verify_detached_signature(std::string_view message, std::string_view signature,
                                                            std::span<const std::string> keys);

// Verifies `manifest` against `signature` (a Minisign signature file) with
// `keys` tried in order, then parses the manifest and checks its expiry
// against `now` (a manifest expiring exactly at `now` is still valid). Only
// the pre-hashed signature form is accepted.
Result<UpdateManifest, ManifestVerifyError> verify_and_parse_manifest_with_keys(
    std::string_view manifest, std::string_view signature, std::span<const std::string> keys, UtcTime now);

// The same with the compiled-in keys.
Result<UpdateManifest, ManifestVerifyError> verify_and_parse_manifest(std::string_view manifest,
                                                                      std::string_view signature, UtcTime now);

} // namespace tolvex::release::verify
