/*
 * Finds the extra certificate authorities an administrator has added to the system and writes them
 * into one PEM bundle. SystemTrustSettingsSource lists certificates from directories below its
 * root and attaches trust settings; detect_corporate_roots reduces those to verdicts and filters
 * them; write_bundle merges the result with the file NODE_EXTRA_CA_CERTS names and replaces the
 * bundle on disk. Certificates travel as DER bytes, and two of them count as the same only when
 * those bytes are equal. Input that cannot be read or decoded is passed over, while failures to
 * write or remove the bundle are returned as errors.
 */
#include "core/certs/roots.hpp"

#include "core/base/utf8.hpp"
#include "core/certs/base64.hpp"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvex::certs {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
// The limit for the single file own_ca_der reads; the one below covers other PEM files and the
// deselection list. A larger file is treated as unreadable.
constexpr std::size_t kRootCaReadLimit = 1024 * 1024;
constexpr std::size_t kPemReadLimit = 16 * 1024 * 1024;

// A fixed set, so the result does not depend on the locale and negative char values are no
// problem, as they would be for std::isspace.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// A regular file's bytes, at most `limit`; none when it cannot be read,
// is not a regular file or is larger.
std::optional<std::string> read_small_file(const fs::path& path, std::size_t limit) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the check below then
    // turns such a file away.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat st {};
    // Asks about the open descriptor, not the path, so the file checked is the file read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
        // Counts the bytes actually read, which also catches a file that grows meanwhile. Exactly
        // `limit` bytes still pass.
        if (out.size() > limit) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return out;
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parse_der(std::string_view der) {
    // d2i_X509 advances p past what it consumed, so comparing p with the end of the input reveals
    // leftover bytes.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert != nullptr && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
        X509_free(cert); // trailing bytes: not one certificate
        return nullptr;
    }
    return X509Ptr(cert);
}

// Decided by names alone: subject equal to issuer. No signature is checked here.
bool self_signed(const X509* cert) {
    return X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) == 0;
}

std::optional<std::string> common_name(const X509* cert) {
    // A common name longer than 255 bytes is cut to fit. A subject without one gives a negative
    // length and so none.
    char buffer[256];
    const int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buffer, sizeof buffer);
    if (n < 0) {
        return std::nullopt;
    }
    return std::string(buffer, static_cast<std::size_t>(n));
}

// The certificates of every PEM file below `dir`, in path order.
void collect_dir(const fs::path& dir, std::vector<std::pair<fs::path, std::string>>& out) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        return;
    }
    std::vector<fs::path> files;
    // Unreadable directories are skipped; another error ends the walk but keeps the files found so
    // far. Links to regular files count, but linked directories are not entered.
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec)) {
            files.push_back(it->path());
        }
    }
    // Directory order is unspecified. Sorting gives the same certificates the same order on each
    // run, which write_bundle needs to recognise an unchanged bundle.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        auto text = read_small_file(file, kPemReadLimit);
        if (!text) {
            continue;
        }
        for (auto& der : pem_blocks_to_der(*text)) {
            // Every certificate of a file carries that file's path, so deselecting the file denies
            // all of them.
            out.emplace_back(file, std::move(der));
        }
    }
}

// The certificate paths /etc/ca-certificates.conf deselects ("!path",
// relative to /usr/share/ca-certificates or absolute).
std::set<fs::path> deselected(const fs::path& root) {
    // Holds full paths below `root`, because certificates() looks up the paths from collect_dir by
    // exact equality. Without a readable list nothing is deselected.
    std::set<fs::path> out;
    auto text = read_small_file(root / "etc/ca-certificates.conf", kPemReadLimit);
    if (!text) {
        return out;
    }
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        // Skips selected entries and comments, and a lone "!" that names no path.
        if (line.size() < 2 || line[0] != '!') {
            continue;
        }
        fs::path named = line.substr(1);
        if (named.is_absolute()) {
            // Appending an absolute path with "/" would discard `root`, so its leading slash is
            // removed first. With root "/tmp/r", "!/usr/local/share/ca-certificates/a.crt" denies
            // "/tmp/r/usr/local/share/ca-certificates/a.crt".
            out.insert(root / named.relative_path());
        } else {
            // A relative name does not say which directory it belongs to, so it is denied in both.
            out.insert(root / "usr/share/ca-certificates" / named);
            out.insert(root / "usr/local/share/ca-certificates" / named);
        }
    }
    return out;
}

std::string render_bundle(const std::vector<std::string>& ders) {
    std::string text;
    for (const auto& der : ders) {
        text += der_to_pem(der);
    }
    return text;
}

// Temporary file, fsync, rename, fsync of the directory.
Result<void, IoError> atomic_write(const fs::path& path, std::string_view text) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
        return Err(IoError::from_errno(ec.value()));
    }
    // The temporary file sits beside its target so that the rename stays within one filesystem,
    // where it replaces the old file in a single step.
    const fs::path tmp = path.parent_path() / ("." + path.filename().string() + ".tmp");
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return Err(IoError::last_os_error());
    }
    // write may accept only part of the text; the loop carries on from `done`.
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // The error is taken first because close and unlink may overwrite errno.
            auto error = IoError::last_os_error();
            ::close(fd);
            ::unlink(tmp.c_str());
            return Err(std::move(error));
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (::fsync(fd) != 0) {
        auto error = IoError::last_os_error();
        ::close(fd);
        ::unlink(tmp.c_str());
        return Err(std::move(error));
    }
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        auto error = IoError::last_os_error();
        ::unlink(tmp.c_str());
        return Err(std::move(error));
    }
    // Makes the rename itself durable. The new file is already in place, so a failure here is not
    // reported.
    const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return {};
}

// Resolving both paths sees through symlinks and "..", but needs both files to exist; otherwise
// the paths are compared as written.
bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ea;
    std::error_code eb;
    const auto ra = fs::canonical(a, ea);
    const auto rb = fs::canonical(b, eb);
    if (!ea && !eb) {
        return ra == rb;
    }
    return a == b;
}

} // namespace

std::vector<std::string> pem_blocks_to_der(std::string_view pem) {
    std::vector<std::string> out;
    // One invalid UTF-8 sequence anywhere rejects the whole text, not just the block it is in.
    if (!is_valid_utf8(pem)) {
        return out;
    }
    std::size_t pos = 0;
    for (;;) {
        const auto begin = pem.find(kBegin, pos);
        if (begin == std::string_view::npos) {
            break;
        }
        const auto body = begin + kBegin.size();
        const auto end = pem.find(kEnd, body);
        // A block without an end marker stops the scan; the blocks before it are kept.
        if (end == std::string_view::npos) {
            break;
        }
        std::string compact;
        // Canonical decoding refuses line breaks, so all whitespace goes first.
        for (char c : pem.substr(body, end - body)) {
            if (!is_space(c)) {
                compact.push_back(c);
            }
        }
        // A block that is not valid Base64 is dropped and the scan continues after its end marker.
        // Whether the bytes form a certificate is left to parse_der.
        if (auto der = base64_decode(compact, Base64Text::Canonical)) {
            out.push_back(std::move(*der));
        }
        pos = end + kEnd.size();
    }
    return out;
}

// Takes the first block that decodes, which need not be the first in the text.
std::optional<std::string> own_ca_der_from_pem(std::string_view pem) {
    auto blocks = pem_blocks_to_der(pem);
    if (blocks.empty()) {
        return std::nullopt;
    }
    return std::move(blocks.front());
}

std::optional<std::string> own_ca_der(const fs::path& data_dir) {
    auto text = read_small_file(data_dir / "caddy" / "root-ca.crt", kRootCaReadLimit);
    if (!text) {
        return std::nullopt;
    }
    return own_ca_der_from_pem(*text);
}

std::string der_to_pem(std::string_view der) {
    const std::string encoded = base64_encode(der);
    std::string out;
    // The last 64 covers both marker lines with their newlines (54 characters) and the newline of
    // a partly filled line.
    out.reserve(encoded.size() + encoded.size() / 64 + 64);
    out += kBegin;
    out += '\n';
    // Lines hold 64 characters: 100 DER bytes encode to 136 characters, giving lines of 64, 64 and
    // 8.
    for (std::size_t i = 0; i < encoded.size(); i += 64) {
        out.append(encoded, i, 64);
        out += '\n';
    }
    out += kEnd;
    out += '\n';
    return out;
}

std::string sha1_hex_upper(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr);
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first, so the byte 0xA7 becomes "A7" and a digest gives 40 characters.
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0xF]);
    }
    return out;
}

std::string sha1_hex(std::string_view bytes) {
    std::string out = sha1_hex_upper(bytes);
    for (char& c : out) {
        if (c >= 'A' && c <= 'F') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// The first entry that applies to TLS servers and carries a known result decides. An entry without
// a policy name applies to every use, and one without a result means TrustRoot. For example, a
// "smime" entry with result 3 followed by an unnamed entry with result 2 gives TrustAsRoot.
std::optional<TrustVerdict> verdict_of(const std::vector<TrustSettingEntry>& settings) {
    for (const auto& entry : settings) {
        if (entry.policy_name && *entry.policy_name != "sslServer") {
            continue;
        }
        if (!entry.result) {
            return TrustVerdict::TrustRoot;
        }
        switch (*entry.result) {
        case 1: return TrustVerdict::TrustRoot;
        case 2: return TrustVerdict::TrustAsRoot;
        case 3: return TrustVerdict::Deny;
        default: continue;
        }
    }
    // An empty list is a verdict of its own, whereas a list in which no entry decides gives none,
    // and detect_corporate_roots then drops the certificate.
    if (settings.empty()) {
        return TrustVerdict::EmptySettings;
    }
    return std::nullopt;
}

bool verdict_accepts(TrustVerdict verdict, bool is_self_signed) {
    switch (verdict) {
    case TrustVerdict::TrustRoot:
    case TrustVerdict::TrustAsRoot: return true;
    case TrustVerdict::Deny: return false;
    // With no explicit setting to go by, only a certificate that names itself as issuer is
    // accepted as a root.
    case TrustVerdict::EmptySettings: return is_self_signed;
    }
    return false;
}

std::optional<std::vector<ListedCert>> SystemTrustSettingsSource::certificates(TrustDomain domain) const {
    if (domain == TrustDomain::User) {
        // An empty list, not nullopt: this source has no per-user certificates, which is not a
        // failed listing.
        return std::vector<ListedCert>{};
    }
    std::vector<std::pair<fs::path, std::string>> found;
    collect_dir(root_ / "usr/local/share/ca-certificates", found);
    collect_dir(root_ / "etc/ca-certificates/trust-source/anchors", found);
    const auto denied = deselected(root_);
    std::vector<ListedCert> out;
    for (auto& [file, der] : found) {
        ListedCert cert;
        cert.der = std::move(der);
        // Denied certificates stay in the list with result 3, which verdict_of reads as Deny, so
        // detect_corporate_roots also ignores a later copy of the same certificate. The others get
        // an entry with nothing set, which reads as TrustRoot.
        if (denied.count(file) > 0) {
            cert.settings = std::vector<TrustSettingEntry>{TrustSettingEntry{std::nullopt, 3}};
        } else {
            cert.settings = std::vector<TrustSettingEntry>{TrustSettingEntry{}};
        }
        out.push_back(std::move(cert));
    }
    return out;
}

std::optional<CandidateCert> candidate_from_der(std::string der, TrustVerdict verdict) {
    auto cert = parse_der(der);
    if (!cert) {
        return std::nullopt;
    }
    CandidateCert out;
    out.self_signed = self_signed(cert.get());
    if (auto cn = common_name(cert.get())) {
        out.subject = std::move(*cn);
    } else {
        // Without a common name, the whole subject on one line serves as the label.
        char buffer[512];
        const char* line = X509_NAME_oneline(X509_get_subject_name(cert.get()), buffer, sizeof buffer);
        out.subject = line != nullptr ? std::string(line) : std::string();
    }
    out.der = std::move(der);
    out.trust = verdict;
    return out;
}

std::vector<DetectedRoot> detect_corporate_roots(const TrustSettingsSource& source,
                                                 const std::optional<std::string>& local_root) {
    std::vector<CandidateCert> candidates;
    // User comes first so that its verdict wins when both domains list the same certificate.
    for (const auto domain : {TrustDomain::User, TrustDomain::Admin}) {
        auto listed = source.certificates(domain);
        if (!listed) {
            continue;
        }
        for (auto& cert : *listed) {
            // Missing settings rule the certificate out, unlike an empty list, which verdict_of
            // turns into EmptySettings.
            if (!cert.settings) {
                continue;
            }
            const auto verdict = verdict_of(*cert.settings);
            if (!verdict) {
                continue;
            }
            // A certificate that does not parse has no subject or issuer to
            // judge it by; it is passed over.
            if (auto candidate = candidate_from_der(std::move(cert.der), *verdict)) {
                candidates.push_back(std::move(*candidate));
            }
        }
    }
    std::vector<DetectedRoot> roots;
    std::set<std::string> seen;
    for (auto& candidate : candidates) {
        // This has to precede the verdict test: a certificate denied in the User domain and
        // trusted in Admin is recorded here as seen, so the Admin copy cannot bring it back.
        if (!seen.insert(candidate.der).second) {
            continue; // the first occurrence decided
        }
        if (local_root && candidate.der == *local_root) {
            continue;
        }
        if (!verdict_accepts(candidate.trust, candidate.self_signed)) {
            continue;
        }
        roots.push_back(DetectedRoot{std::move(candidate.der), std::move(candidate.subject)});
    }
    return roots;
}

// Returns the path when the bundle exists with the wanted contents, and an empty optional when
// there is nothing to put in it and any old file has been removed.
Result<std::optional<fs::path>, IoError> write_bundle(const fs::path& path, const std::vector<DetectedRoot>& roots) {
    std::vector<std::string> ders;
    for (const auto& root : roots) {
        ders.push_back(root.der);
    }
    // Node.js reads only one file from this variable, so certificates from a file already named
    // there are merged in; otherwise pointing the variable at this bundle would lose them.
    if (const char* extra = std::getenv("NODE_EXTRA_CA_CERTS"); extra != nullptr && *extra != '\0') {
        const fs::path extra_path(extra);
        // If the variable already names this bundle, reading it back would keep roots in it that
        // are no longer detected.
        if (!same_file(extra_path, path)) {
            if (auto text = read_small_file(extra_path, kPemReadLimit)) {
                for (auto& der : pem_blocks_to_der(*text)) {
                    ders.push_back(std::move(der));
                }
            }
        }
    }
    std::vector<std::string> unique;
    std::set<std::string> seen;
    for (auto& der : ders) {
        // Keeps the first copy and the order, detected roots before the extra ones. The set takes
        // its own copy, so the string can be moved afterwards.
        if (seen.insert(der).second) {
            unique.push_back(std::move(der));
        }
    }
    if (unique.empty()) {
        std::error_code ec;
        fs::remove(path, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) {
            return Err(IoError::from_errno(ec.value()));
        }
        return std::optional<fs::path>();
    }
    // Every shimmed node, npm and npx comes here: a bundle that already
    // holds exactly these certificates is left alone (no new file, no
    // fsync), and only a changed one is written anew.
    std::string rendered = render_bundle(unique);
    std::error_code ec;
    // symlink_status does not follow links, so a symlink at this path is never taken as up to
    // date; the rename in atomic_write replaces the link itself.
    if (fs::is_regular_file(fs::symlink_status(path, ec))) {
        // The size limit stops reading early on a file too long to be equal.
        if (auto current = read_small_file(path, rendered.size() + 1); current && *current == rendered) {
            return std::optional<fs::path>(path);
        }
    }
    auto written = atomic_write(path, rendered);
    if (!written) {
        return Err(std::move(written).error());
    }
    return std::optional<fs::path>(path);
}

bool is_tolvex_self_signed_root(std::string_view der) {
    auto cert = parse_der(der);
    if (!cert || !self_signed(cert.get())) {
        return false;
    }
    auto cn = common_name(cert.get());
    return cn && *cn == kLocalCaCommonName;
}

// Uppercase SHA-1 fingerprints in path order. A certificate found in two files is listed twice.
std::vector<std::string> tolvex_self_signed_root_sha1s_in_system_keychain(const fs::path& dir) {
    std::vector<std::pair<fs::path, std::string>> found;
    collect_dir(dir, found);
    std::vector<std::string> out;
    for (const auto& [file, der] : found) {
        if (is_tolvex_self_signed_root(der)) {
            out.push_back(sha1_hex_upper(der));
        }
    }
    return out;
}

// Looks in OpenSSL's default bundle file, or in the one its environment variable names when that
// is set and not empty. `der` must match an entry byte for byte, and an unreadable bundle counts
// as not trusted.
bool root_der_is_trusted_anchor(std::string_view der) {
    const char* env_file = std::getenv(X509_get_default_cert_file_env());
    const fs::path file = env_file != nullptr && *env_file != '\0' ? fs::path(env_file)
                                                                    : fs::path(X509_get_default_cert_file());
    // A whole system bundle may be larger than a single added file, so the limit here is 64 MiB.
    auto text = read_small_file(file, kPemReadLimit * 4);
    if (!text) {
        return false;
    }
    for (const auto& candidate : pem_blocks_to_der(*text)) {
        if (candidate == der) {
            return true;
        }
    }
    return false;
}

} // namespace tolvex::certs
