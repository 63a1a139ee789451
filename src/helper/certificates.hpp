#pragma once

// The local root certificate in the system's certificate store.
//
// The store the helper looks after is one directory of the local
// certificates, usr/local/share/ca-certificates/tolvex below the system
// root, whose files the user's own `tolvex trust` puts there. A root placed
// there becomes trusted by every user of the machine once
// update-ca-certificates has run, so the helper never adds one on a caller's
// word: reconcile only deletes stale copies of earlier local roots, and
// remove deletes every local root.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::helper {

inline constexpr std::string_view kLocalCaName = "Tolvex Local CA";

// One certificate named "Tolvex Local CA" found in the store.
struct ExistingCert {
    std::string sha1;   // 40 uppercase hex digits of the DER
    std::string sha256; // 64 lowercase hex digits of the DER
    std::string common_name;
    bool is_self_signed = false;
    friend bool operator==(const ExistingCert&, const ExistingCert&) = default;
};

// The DER bytes of a root-CA file: the bytes themselves when they are not
// UTF-8 text, else the strict Base64 body of the last PEM certificate block
// (or of the whole text when it has no begin marker). Nothing when the body
// does not decode.
std::optional<std::string> certificate_der(std::string_view bytes);

// The DER bytes of every certificate block of a PEM text, in order (Base64
// read leniently: characters outside its alphabet are skipped).
std::vector<std::string> pem_certificate_blocks(std::string_view pem);

// The certificate of `der` when it parses and its common name is exactly
// "Tolvex Local CA".
std::optional<ExistingCert> existing_cert(std::string_view der);

// Lowercase hex SHA-256 of `der`.
std::string sha256_hex(std::string_view der);

struct ReconcilePlan {
    std::vector<ExistingCert> stale; // ours, self-signed, of another digest
    bool must_add = false;           // no copy of ours carries `current_sha256`
};

// Compares digests without regard to letter case.
ReconcilePlan reconcile_plan(std::string_view current_sha256, const std::vector<ExistingCert>& certs);

} // namespace tolvex::helper
