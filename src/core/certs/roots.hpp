#pragma once

// Corporate root certificates and the trust bundle.
//
// A corporate root is a root an administrator or user marked as trusted on
// this machine beyond the built-in set (a company's TLS-inspecting proxy,
// say). Detection reads the trust settings of the user domain and then the
// administrator domain through a TrustSettingsSource, applies one verdict
// and acceptance rule to each certificate met, keeps the first occurrence
// of each certificate (its first verdict decides), and leaves out this
// system's own local root. The roots then go, as DER, to the supply-chain
// HTTP clients and, as one PEM bundle, to Node.js children
// (NODE_EXTRA_CA_CERTS).
//
// On this platform the administrator domain is the system's local CA
// directories (every certificate in the PEM files below
// /usr/local/share/ca-certificates and /etc/ca-certificates/trust-source/anchors,
// trusted as root, except the files /etc/ca-certificates.conf deselects
// with "!", which count as denied); the user domain is empty.
//
// Certificates are DER byte strings; two are the same exactly when their
// bytes are equal. Functions block on the file system; none throws.

#include "core/base/error.hpp"
#include "core/base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::certs {

inline constexpr std::string_view kLocalCaCommonName = "Tolvex Local CA";

// Every certificate block of PEM text, in order; damaged blocks and an
// unterminated last block are skipped; text that is not UTF-8 gives none.
std::vector<std::string> pem_blocks_to_der(std::string_view pem);
// The first certificate block, if any.
std::optional<std::string> own_ca_der_from_pem(std::string_view pem);
// own_ca_der_from_pem of `<data>/caddy/root-ca.crt` (a regular file of at
// most 1 MiB); none when it cannot be read.
std::optional<std::string> own_ca_der(const std::filesystem::path& data_dir);

// One certificate as PEM: the markers and standard Base64 in lines of 64.
std::string der_to_pem(std::string_view der);
// The SHA-1 digest as 40 upper-case hexadecimal digits.
std::string sha1_hex_upper(std::string_view bytes);
// The same digits in lower case.
std::string sha1_hex(std::string_view bytes);

enum class TrustVerdict { TrustRoot, TrustAsRoot, Deny, EmptySettings };
enum class TrustDomain { User, Admin };

// One entry of a certificate's trust-settings array.
struct TrustSettingEntry {
    // The policy the entry is restricted to; none applies to every policy.
    std::optional<std::string> policy_name;
    // The result number; none when absent or not an integer.
    std::optional<std::int64_t> result;
};

// The verdict of a trust-settings array (none: no entry means anything and
// the array is not empty).
std::optional<TrustVerdict> verdict_of(const std::vector<TrustSettingEntry>& settings);
// TrustRoot and TrustAsRoot accept, Deny rejects, EmptySettings accepts only
// a self-signed certificate.
bool verdict_accepts(TrustVerdict verdict, bool self_signed);

struct ListedCert {
    std::string der;
    // None: the certificate's settings could not be read (no verdict).
    std::optional<std::vector<TrustSettingEntry>> settings;
};

class TrustSettingsSource {
public:
    virtual ~TrustSettingsSource() = default;
    // The certificates with trust settings in the domain, in order; none
    // when the domain cannot be listed (it is skipped).
    virtual std::optional<std::vector<ListedCert>> certificates(TrustDomain domain) const = 0;
};

// The administrator domain of this platform (see the top of this file);
// `root` prefixes every path (tests).
class SystemTrustSettingsSource final : public TrustSettingsSource {
public:
    explicit SystemTrustSettingsSource(std::filesystem::path root = "/") : root_(std::move(root)) {}
    std::optional<std::vector<ListedCert>> certificates(TrustDomain domain) const override;

private:
    std::filesystem::path root_;
};

struct CandidateCert {
    std::string der;
    std::string subject;
    bool self_signed = false;
    TrustVerdict trust = TrustVerdict::TrustRoot;
};

struct DetectedRoot {
    std::string der;
    std::string subject;
    friend bool operator==(const DetectedRoot&, const DetectedRoot&) = default;
};

// A certificate's subject summary (its common name, else the whole subject
// in one line) and whether its subject and issuer are equal; none when the
// DER does not parse.
std::optional<CandidateCert> candidate_from_der(std::string der, TrustVerdict verdict);

// The accepted corporate roots in the order found, without `local_root`.
std::vector<DetectedRoot> detect_corporate_roots(const TrustSettingsSource& source,
                                                 const std::optional<std::string>& local_root);

// Writes the roots, then the certificates of the file NODE_EXTRA_CA_CERTS
// names (unless that file is the bundle itself), each certificate once, as
// the bundle at `path` (atomically, parents created, and only when its
// content changes: a bundle that already reads so is not touched); deletes
// the bundle when that makes no certificate. The path of the bundle, or
// none.
Result<std::optional<std::filesystem::path>, IoError> write_bundle(const std::filesystem::path& path,
                                                                   const std::vector<DetectedRoot>& roots);

// Self-signed and named exactly "Tolvex Local CA".
bool is_tolvex_self_signed_root(std::string_view der);
// The fingerprints of the copies of this system's local root installed in
// the system store (`dir`: the store's directory of this system), in file
// name order.
std::vector<std::string> tolvex_self_signed_root_sha1s_in_system_keychain(
    const std::filesystem::path& dir = "/usr/local/share/ca-certificates/tolvex");
// Whether the system's default trust store (OpenSSL's default file) holds
// this certificate.
bool root_der_is_trusted_anchor(std::string_view der);

} // namespace tolvex::certs
