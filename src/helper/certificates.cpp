#include "helper/certificates.hpp"

#include "core/base/fd.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/certs/base64.hpp"
#include "core/certs/rebuild_lock.hpp"
#include "helper/helper.hpp"
#include "helper/other_rebuilds.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvex::helper {

using helper_protocol::StatusReply;

namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
constexpr std::string_view kStoreDir = "/usr/local/share/ca-certificates/tolvex";
// The system bundle update-ca-certificates writes, below the system root.
constexpr std::string_view kBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kRebuildTool = "/usr/sbin/update-ca-certificates";
// The bundle holds every trusted root of the system: a few hundred kilobytes.
constexpr std::size_t kMaxBundleBytes = 16 * 1024 * 1024;
// How deep the certificate sources are searched, links to directories
// followed.
constexpr int kMaxSourceDepth = 16;
// A root certificate is a few kilobytes; anything beyond this is not one.
constexpr std::size_t kMaxCertFileBytes = 64 * 1024;
// How long after its own rebuild the helper looks for another run that
// overlapped it: such a run moves its new bundle away for a moment only.
constexpr std::chrono::milliseconds kOtherRebuildWindow{150};
// How long a call waits for another run's new bundle to go before a rebuild
// of its own: a run writes it within a second or two, and a file left by a
// run that was killed stays until the next run moves it.
constexpr std::chrono::milliseconds kOtherRebuildWait{10'000};
// How many more rebuilds of its own a call makes to mend a bundle another
// run spoiled, or after a run of its own that failed, the first after
// kFirstPauseAgain and each later one after twice the pause before it.
constexpr int kRebuildsAgain = 5;
constexpr std::chrono::milliseconds kFirstPauseAgain{100};

std::string hex(const unsigned char* bytes, unsigned len, bool upper) {
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += upper ? fmt::format("{:02X}", bytes[i]) : fmt::format("{:02x}", bytes[i]);
    }
    return out;
}

std::string digest_hex(std::string_view der, const EVP_MD* md, bool upper) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(der.data(), der.size(), out, &len, md, nullptr);
    return hex(out, len, upper);
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parse_der(std::string_view der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

} // namespace

std::optional<std::string> certificate_der(std::string_view bytes) {
    if (!is_valid_utf8(bytes)) {
        return std::string(bytes);
    }
    std::string_view piece = bytes;
    if (auto at = piece.rfind(kBegin); at != std::string_view::npos) {
        piece = piece.substr(at + kBegin.size());
    }
    if (auto at = piece.find(kEnd); at != std::string_view::npos) {
        piece = piece.substr(0, at);
    }
    std::string body;
    for (char c : piece) {
        if (c != '\r' && c != '\n') {
            body += c;
        }
    }
    const auto first = body.find_first_not_of(" \t");
    const auto last = body.find_last_not_of(" \t");
    body = first == std::string::npos ? std::string() : body.substr(first, last - first + 1);
    return certs::base64_decode(body, certs::Base64Text::Canonical);
}

std::vector<std::string> pem_certificate_blocks(std::string_view pem) {
    std::vector<std::string> out;
    std::vector<std::string_view> pieces;
    std::size_t pos = 0;
    for (;;) {
        const auto at = pem.find(kEnd, pos);
        if (at == std::string_view::npos) {
            pieces.push_back(pem.substr(pos));
            break;
        }
        pieces.push_back(pem.substr(pos, at - pos));
        pos = at + kEnd.size();
    }
    if (pieces.size() < 2) {
        return out;
    }
    pieces.pop_back(); // what follows the last end marker
    for (auto piece : pieces) {
        const auto at = piece.rfind(kBegin);
        if (at == std::string_view::npos) {
            continue;
        }
        auto der = certs::base64_decode(piece.substr(at + kBegin.size()), certs::Base64Text::SkipOthers);
        if (der && !der->empty()) {
            out.push_back(std::move(*der));
        }
    }
    return out;
}

std::optional<ExistingCert> existing_cert(std::string_view der) {
    auto cert = parse_der(der);
    if (!cert) {
        return std::nullopt;
    }
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME* issuer = X509_get_issuer_name(cert.get());
    const int idx = subject == nullptr ? -1 : X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (idx < 0) {
        return std::nullopt;
    }
    unsigned char* utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx)));
    if (len < 0) {
        return std::nullopt;
    }
    std::string cn(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
    OPENSSL_free(utf8);
    if (cn != kLocalCaName) {
        return std::nullopt;
    }
    unsigned char* own = nullptr;
    const int own_len = i2d_X509(cert.get(), &own);
    if (own_len <= 0) {
        return std::nullopt;
    }
    const std::string own_der(reinterpret_cast<char*>(own), static_cast<std::size_t>(own_len));
    OPENSSL_free(own);
    ExistingCert out;
    out.sha1 = digest_hex(own_der, EVP_sha1(), true);
    out.sha256 = digest_hex(own_der, EVP_sha256(), false);
    out.common_name = std::move(cn);
    // X509_NAME_cmp compares the canonical (normalized) encodings.
    out.is_self_signed = issuer != nullptr && X509_NAME_cmp(subject, issuer) == 0;
    return out;
}

std::string sha256_hex(std::string_view der) {
    return digest_hex(der, EVP_sha256(), false);
}

ReconcilePlan reconcile_plan(std::string_view current_sha256, const std::vector<ExistingCert>& certs) {
    ReconcilePlan plan;
    plan.must_add = true;
    const std::string current = ascii_lowercase(current_sha256);
    for (const auto& c : certs) {
        if (!c.is_self_signed || c.common_name != kLocalCaName) {
            continue;
        }
        if (ascii_lowercase(c.sha256) == current) {
            plan.must_add = false;
        } else {
            plan.stale.push_back(c);
        }
    }
    return plan;
}

// ---------------------------------------------------------------------------
// The operations

namespace {

struct StoredCert {
    ExistingCert cert;
    std::filesystem::path file;
    std::optional<std::uint32_t> owner; // the uid the file's name records, if any
};

// The bytes of the open file `fd` when it is a regular file, at most `cap`
// of them; nothing for anything else.
std::optional<std::string> read_regular(int fd, std::size_t cap) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > cap) {
        return std::nullopt;
    }
    std::string out;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > cap) {
            return std::nullopt;
        }
    }
    return out;
}

// The bytes of the regular file at `path` (a link at its end followed only
// when `follow_link`), at most `cap` of them; nothing for anything else.
std::optional<std::string> read_regular(const std::filesystem::path& path, std::size_t cap, bool follow_link = false) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | (follow_link ? 0 : O_NOFOLLOW) | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        return std::nullopt;
    }
    return read_regular(fd.get(), cap);
}

// Every "Tolvex Local CA" certificate in the store, with the file it is in.
std::vector<StoredCert> stored_certs(const SystemPaths& paths) {
    std::vector<StoredCert> out;
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (std::filesystem::directory_iterator it(paths.at(kStoreDir), ec), end; !ec && it != end; it.increment(ec)) {
        files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        const auto text = read_regular(file, 1024 * 1024);
        if (!text) {
            continue;
        }
        const auto owner = store_file_owner(file.filename().string());
        for (const auto& der : pem_certificate_blocks(*text)) {
            if (auto cert = existing_cert(der)) {
                out.push_back(StoredCert{std::move(*cert), file, owner});
            }
        }
    }
    return out;
}

// The root-CA file a caller may name: inside the caller's home, called
// "root-ca.crt", in a directory called "caddy".
std::optional<std::string> validated_root_ca_path(const std::string& path, const std::string& home) {
    auto standardized = path_inside_home(path, home);
    if (!standardized) {
        return std::nullopt;
    }
    const std::filesystem::path p(*standardized);
    if (p.filename() != "root-ca.crt" || p.parent_path().filename() != "caddy") {
        return std::nullopt;
    }
    return standardized;
}

// The validated root-CA path `path` opened for reading, without following a
// link at its end. For a caller other than root, only when the file opened
// lies inside the caller's resolved home: the kernel's own name of the open
// file is what is checked, so a link swapped in on the way after any check
// cannot lead out. Invalid otherwise.
UniqueFd open_root_ca(const std::string& path, const std::string& home, const Caller& caller) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd || caller.is_root()) {
        return fd;
    }
    char* real_home = ::realpath(home.c_str(), nullptr);
    std::error_code ec;
    const auto opened = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd.get()), ec);
    const bool inside = real_home != nullptr && !ec && path_inside_home(opened.string(), real_home).has_value();
    std::free(real_home);
    return inside ? std::move(fd) : UniqueFd();
}

// The digests of the "Tolvex Local CA" certificates in the PEM files below
// `dir` whose names end in ".crt", found as update-ca-certificates finds
// them (links followed), added to `out`.
void collect_local_ca_digests(const std::filesystem::path& dir, std::set<std::string>& out) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::recursive_directory_iterator it(
        dir, fs::directory_options::follow_directory_symlink | fs::directory_options::skip_permission_denied, ec);
    for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        // A tree of links that leads back into itself ends here.
        if (it.depth() >= kMaxSourceDepth) {
            it.disable_recursion_pending();
        }
        if (!it->path().filename().string().ends_with(".crt")) {
            continue;
        }
        const auto text = read_regular(it->path(), 1024 * 1024, /*follow_link=*/true);
        if (!text) {
            continue;
        }
        for (const auto& der : pem_certificate_blocks(*text)) {
            if (auto cert = existing_cert(der)) {
                out.insert(std::move(cert->sha256));
            }
        }
    }
}

// The "Tolvex Local CA" certificates of the system bundle, by SHA-256.
std::vector<std::string> bundle_local_roots(const SystemPaths& paths) {
    std::vector<std::string> out;
    if (const auto text = read_regular(paths.at(kBundle), kMaxBundleBytes, /*follow_link=*/true)) {
        for (const auto& der : pem_certificate_blocks(*text)) {
            if (auto cert = existing_cert(der)) {
                out.push_back(std::move(cert->sha256));
            }
        }
    }
    return out;
}

// Every certificate a rebuild puts into the bundle now, by SHA-256, read as
// update-ca-certificates reads its sources: the files the configuration
// names below the distribution's directory (a line that is empty, a comment
// or starts with "!" names none) and every ".crt" file below the local
// directory, links followed.
std::set<std::string> source_roots(const SystemPaths& paths) {
    namespace fs = std::filesystem;
    std::set<std::string> out;
    const auto add_file = [&](const fs::path& file) {
        if (const auto text = read_regular(file, 1024 * 1024, /*follow_link=*/true)) {
            for (const auto& der : pem_certificate_blocks(*text)) {
                out.insert(sha256_hex(der));
            }
        }
    };
    if (const auto conf = read_regular(paths.at("/etc/ca-certificates.conf"), kMaxBundleBytes, /*follow_link=*/true)) {
        std::string_view rest(*conf);
        while (!rest.empty()) {
            const auto nl = rest.find('\n');
            const std::string_view line = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
            if (line.empty() || line.front() == '#' || line.front() == '!') {
                continue;
            }
            // The script reads each name with the shell's `read`, which
            // drops the blanks around it.
            const auto first = line.find_first_not_of(" \t");
            if (first != std::string_view::npos) {
                const auto name = line.substr(first, line.find_last_not_of(" \t") - first + 1);
                add_file(paths.at("/usr/share/ca-certificates") / std::string(name));
            }
        }
    }
    std::error_code ec;
    fs::recursive_directory_iterator it(paths.at("/usr/local/share/ca-certificates"),
                                        fs::directory_options::follow_directory_symlink |
                                            fs::directory_options::skip_permission_denied,
                                        ec);
    for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        if (it.depth() >= kMaxSourceDepth) {
            it.disable_recursion_pending();
        }
        if (it->path().filename().string().ends_with(".crt")) {
            add_file(it->path());
        }
    }
    return out;
}

// Every certificate of the system bundle, by SHA-256.
std::set<std::string> bundle_certificates(const SystemPaths& paths) {
    std::set<std::string> held;
    if (const auto text = read_regular(paths.at(kBundle), kMaxBundleBytes, /*follow_link=*/true)) {
        for (const auto& der : pem_certificate_blocks(*text)) {
            held.insert(sha256_hex(der));
        }
    }
    return held;
}

// Whether the bundle holds exactly what its sources hold: what a rebuild
// that ran alone leaves.
bool bundle_is_whole(const SystemPaths& paths) {
    return bundle_certificates(paths) == source_roots(paths);
}

// The local roots of the bundle (`in_bundle`, from bundle_local_roots) that no
// certificate file of the system's sources holds: what a rebuild has yet to
// take out of it. The store's own links in etc/ssl/certs tell nothing here: a
// root whose file is gone is not trusted through its dangling link, and
// update-ca-certificates leaves such links in place when its rebuild
// succeeds.
std::vector<std::string> removed_roots(const SystemPaths& paths, std::vector<std::string> in_bundle) {
    if (in_bundle.empty()) {
        return in_bundle;
    }
    // The local certificates first: the distribution's hold a local root
    // only when an administrator put one there.
    std::set<std::string> sources;
    for (std::string_view dir : {"/usr/local/share/ca-certificates", "/usr/share/ca-certificates"}) {
        collect_local_ca_digests(paths.at(dir), sources);
        std::erase_if(in_bundle, [&](const std::string& sha256) { return sources.contains(sha256); });
        if (in_bundle.empty()) {
            break;
        }
    }
    return in_bundle;
}

// The error lines ("E: ...") of update-ca-certificates' output, joined. The
// tool reports a failed hook (the Java keystore's among them) this way and
// still exits 0.
std::string tool_error_lines(const ToolOutput& ran) {
    std::string out;
    for (const std::string* stream : {&ran.out, &ran.err}) {
        std::string_view rest(*stream);
        while (!rest.empty()) {
            const auto nl = rest.find('\n');
            const std::string_view line = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
            if (line.starts_with("E: ")) {
                out += out.empty() ? "" : "; ";
                out += line;
            }
        }
    }
    return out;
}

// The changes of one call to the store, and what the bundle must show for
// them before the call answers that they are done.
struct StoreChange {
    const HelperConfig& config;
    HelperLog& log;
    std::string_view what; // the operation, for the log
    const Caller& caller;
    // The root of the caller's own data directory, when the call knows it.
    std::optional<std::string> own_sha256;
    // Roots taken out of the store whose absence from the bundle no rebuild
    // has confirmed yet, across calls.
    std::map<std::string, std::optional<std::uint32_t>>& owed;

    // Whether the caller answers for the removed root `sha256`: root for
    // every one, anyone else for its own (by the owner its file's name
    // recorded, or the root of its own data directory).
    bool answers_for(const std::string& sha256) const {
        if (caller.is_root() || own_sha256 == sha256) {
            return true;
        }
        const auto it = owed.find(sha256);
        return it != owed.end() && CallerPolicy::may_delete_root(it->second, caller);
    }
};

// Deletes the store files of `stale`, then brings the system bundle in line
// with the store, in the caller's turn (see MachineTurn).
// update-ca-certificates runs when this call deleted a file, or when the
// bundle still holds a removed root that the caller answers for (an earlier
// rebuild failed or was stopped after the file was gone, so a retry finds
// nothing to delete and must still rebuild); never for another user's root.
// The failure returned names every file that could not be deleted, a rebuild
// that failed, did not finish or reported an error, a removed root of the
// caller's that the bundle still holds after it, and roots of the sources
// that the bundle lacks after it (another run spoiled it, and the rebuilds
// again did not mend it); each is logged under `what`.
std::optional<StatusReply> delete_from_store(const StoreChange& change, const std::vector<StoredCert>& stale) {
    std::vector<std::string> problems;
    int first_errno = 0;
    const auto fail = [&](std::string text, int err) {
        change.log.error(fmt::format("{}: {}", change.what, text));
        problems.push_back(std::move(text));
        first_errno = first_errno != 0 ? first_errno : err;
    };
    const auto& paths = change.config.paths;
    // Read before the deletions: deleting store files leaves the bundle as
    // it is, and no rebuild of Tolvex's runs before the one below (the turn
    // is held).
    std::vector<std::string> before = bundle_local_roots(paths);
    bool deleted = false;
    for (const auto& s : stale) {
        if (::unlink(s.file.c_str()) == 0) {
            deleted = true;
            change.owed[s.cert.sha256] = s.owner;
        } else if (errno != ENOENT) {
            const IoError error = IoError::last_os_error();
            fail(fmt::format("could not delete {} (root {}): {}", s.file.string(), s.cert.sha1, error.display()),
                 error.raw_os_error());
        }
    }
    const auto removed = removed_roots(paths, std::move(before));
    const bool owed_here = std::any_of(removed.begin(), removed.end(),
                                       [&](const std::string& sha256) { return change.answers_for(sha256); });
    if (deleted || owed_here) {
        // One bound for the whole call, every wait, run and pause within it:
        // the daemon waits for the answer only a little longer. A run starts
        // only while half the bound is left, and has all that is left, so
        // that none is cut short sooner (half the bound is two to four times
        // what a rebuild with the slowest hooks takes): one cut short leaves
        // its new bundle behind (its clean-up runs only when it exits) or a
        // hook half done.
        const auto timeout = change.config.ca_rebuild_timeout;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        const auto last_start = deadline - timeout / 2;
        int runs = 0;
        std::chrono::milliseconds given{0};
        const auto rebuild = [&] {
            ++runs;
            given = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                   std::chrono::steady_clock::now()),
                             std::chrono::milliseconds(1));
            return run_tool(kRebuildTool,
                            {"--certsconf", paths.at("/etc/ca-certificates.conf").string(), "--certsdir",
                             paths.at("/usr/share/ca-certificates").string(), "--localcertsdir",
                             paths.at("/usr/local/share/ca-certificates").string(), "--certbundle",
                             "ca-certificates.crt", "--etccertsdir", paths.at("/etc/ssl/certs").string(),
                             "--hooksdir", paths.at("/etc/ca-certificates/update.d").string()},
                            given);
        };
        // A run of update-ca-certificates outside the turn spoils this one's
        // bundle or has its own spoiled by it, whichever ends last. One that
        // is writing its new bundle now is waited for first, a while (never
        // past the last start): what shows it is a file only root can make,
        // and whatever it left is mended below.
        const auto wait_for_others = [&] {
            const auto until = std::min(last_start, std::chrono::steady_clock::now() + kOtherRebuildWait);
            if (!wait_until_no_bundle_is_written(paths, until)) {
                change.log.info(fmt::format("{}: another run of update-ca-certificates was still writing {}.new; "
                                            "rebuilding all the same",
                                            change.what, paths.at(kBundle).string()));
            }
        };
        wait_for_others();
        bool finished = false;
        auto ran = rebuild();
        // Then a run that overlapped this one is waited for (a while), and
        // the bundle it leaves is looked at: whole (every root the sources
        // hold, nothing else), or spoiled, and then rebuilt again after a
        // pause that doubles each time, as long as the bound allows. A run of
        // ours that failed is run again the same way: one that overlaps it
        // moves the new bundle both append to into place first, and ours
        // then exits on the `mv` of a file that is gone. Only a run that did
        // not finish in time is not run again: the bound is spent.
        auto pause = kFirstPauseAgain;
        for (int again = 0; ran && !ran->timed_out; ++again) {
            if (bundle_written_within(paths, kOtherRebuildWindow)) {
                wait_for_others();
            }
            const bool failed = ran->status != 0;
            if ((!failed && bundle_is_whole(paths)) || again == kRebuildsAgain ||
                std::chrono::steady_clock::now() >= last_start) {
                break;
            }
            change.log.info(failed ? fmt::format("{}: update-ca-certificates failed (exit {}): {}; running it again "
                                                 "in {} ms",
                                                 change.what, ran->status, ran->err, pause.count())
                                   : fmt::format("{}: another run of update-ca-certificates spoiled the bundle; "
                                                 "rebuilding it again in {} ms",
                                                 change.what, pause.count()));
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                pause, std::max<std::chrono::steady_clock::duration>(last_start - std::chrono::steady_clock::now(),
                                                                     std::chrono::steady_clock::duration::zero())));
            pause *= 2;
            wait_for_others();
            ran = rebuild();
        }
        if (!ran) {
            fail(fmt::format("failed to run {}: {}", kRebuildTool, ran.error().display()), ran.error().raw_os_error());
        } else if (ran->timed_out) {
            fail(fmt::format("update-ca-certificates did not finish within {} s and was stopped; the system's "
                             "trusted roots may still include the removed root",
                             std::chrono::ceil<std::chrono::seconds>(given).count()),
                 0);
        } else if (ran->status != 0) {
            fail(fmt::format("update-ca-certificates failed (exit {}): {}", ran->status, ran->err), 0);
        } else if (const std::string errors = tool_error_lines(*ran); !errors.empty()) {
            fail("update-ca-certificates reported errors: " + errors, 0);
        } else {
            finished = true;
        }
        const auto left = removed_roots(paths, bundle_local_roots(paths));
        std::erase_if(change.owed, [&](const auto& entry) {
            return std::find(left.begin(), left.end(), entry.first) == left.end();
        });
        // The answer is a success only for a bundle that holds every root of
        // the sources (the distribution's, the administrator's, every
        // member's own); a root whose file went since (an upgrade of the
        // distribution's roots) is gone as it should be.
        const auto sources = source_roots(paths);
        const auto held = bundle_certificates(paths);
        const auto missing = std::count_if(sources.begin(), sources.end(),
                                           [&](const std::string& sha256) { return !held.contains(sha256); });
        if (finished &&
            std::any_of(left.begin(), left.end(), [&](const std::string& sha256) { return change.answers_for(sha256); })) {
            fail(fmt::format("update-ca-certificates left a removed root in {}", paths.at(kBundle).string()), 0);
        } else if (finished && missing > 0) {
            fail(fmt::format("{} of the {} trusted roots of the system's certificate sources are missing from {}: "
                             "another run of update-ca-certificates spoiled it, and {}",
                             missing, sources.size(), paths.at(kBundle).string(),
                             runs > 1 ? "rebuilding it again did not mend it"
                                      : "too little of the time allowed was left to rebuild it again"),
                 0);
        }
    }
    if (problems.empty()) {
        return std::nullopt;
    }
    std::string text;
    for (const auto& p : problems) {
        text += text.empty() ? "" : "; ";
        text += p;
    }
    return StatusReply::failure(std::move(text), first_errno);
}

} // namespace

Result<MachineTurn, StatusReply> HelperImpl::take_ca_store_turn(std::string_view what) {
    // Waited for as long as one rebuild may take.
    const auto lock = config_.paths.at(certs::kCaRebuildLock);
    return take_turn(ca_store_turn_, &lock, config_.ca_rebuild_timeout, "the system's certificates", what);
}

StatusReply HelperImpl::reconcile_system_ca_certificate(const std::string& cert_path, const Caller& caller) {
    log_.info("reconcileSystemCACertificate: path=" + cert_path);
    const auto home = connecting_user_home(caller);
    if (!home) {
        return StatusReply::failure("Refusing to reconcile certificate: could not resolve the connecting user's home");
    }
    const auto refused =
        StatusReply::failure("Refusing to reconcile certificate at " + cert_path + ": not Tolvex's own root-CA path");
    const auto path = validated_root_ca_path(cert_path, *home);
    if (!path) {
        return refused;
    }
    // Opened once, without following a link at the end, and only these bytes
    // are used: the path is never handed to another program.
    const UniqueFd fd = open_root_ca(*path, *home, caller);
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return refused;
    }
    const auto bytes = read_regular(fd.get(), kMaxCertFileBytes);
    const auto der = bytes ? certificate_der(*bytes) : std::nullopt;
    if (!der || !parse_der(*der)) {
        return StatusReply::failure("Couldn't read a valid certificate from " + *path);
    }
    auto turn = take_ca_store_turn("reconcileSystemCACertificate");
    if (!turn) {
        return turn.error();
    }
    const auto stored = stored_certs(config_.paths);
    std::vector<ExistingCert> certs;
    for (const auto& s : stored) {
        certs.push_back(s.cert);
    }
    const auto plan = reconcile_plan(sha256_hex(*der), certs);
    std::vector<StoredCert> stale;
    for (const auto& s : stored) {
        // Another user's root is never stale for this caller: only the roots
        // that record the caller as their owner go.
        if (std::find(plan.stale.begin(), plan.stale.end(), s.cert) != plan.stale.end() &&
            CallerPolicy::may_delete_root(s.owner, caller)) {
            stale.push_back(s);
        }
    }
    const StoreChange change{config_, log_, "reconcileSystemCACertificate", caller, std::nullopt, owed_removals_};
    if (auto failed = delete_from_store(change, stale)) {
        return *failed;
    }
    // A missing current root is not added: only the user's own `tolvex trust`
    // makes a root trusted machine-wide.
    return StatusReply::success();
}

StatusReply HelperImpl::remove_trusted_ca_certificate(const std::string& cert_path, const Caller& caller) {
    log_.info("removeTrustedCACertificate: path=" + cert_path);
    const auto home = connecting_user_home(caller);
    if (!home) {
        return StatusReply::failure("Refusing to untrust certificate: could not resolve the connecting user's home");
    }
    const auto path = validated_root_ca_path(cert_path, *home);
    if (!path) {
        return StatusReply::failure("Refusing to untrust certificate at " + cert_path +
                                    ": not Tolvex's own root-CA path");
    }
    // The root of the caller's own data directory (a file the caller owns,
    // reached without leaving the home), to tell the caller when that root
    // stays trusted through a file that is not its to delete. Holding it
    // grants nothing: the certificate is public.
    std::optional<std::string> own_sha256;
    if (!caller.is_root()) {
        const UniqueFd fd = open_root_ca(*path, *home, caller);
        struct stat st {};
        if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && caller.uid() && st.st_uid == *caller.uid()) {
            // Read through the descriptor whose owner was checked.
            const auto bytes = read_regular(fd.get(), kMaxCertFileBytes);
            if (const auto der = bytes ? certificate_der(*bytes) : std::nullopt; der && parse_der(*der)) {
                own_sha256 = sha256_hex(*der);
            }
        }
    }
    // The store holds the trust itself: deleting its files below is the
    // untrusting. Root removes every local root; anyone else only its own.
    auto turn = take_ca_store_turn("removeTrustedCACertificate");
    if (!turn) {
        return turn.error();
    }
    // The caller's root may also sit in a file that is not the caller's to
    // delete (one from before the store recorded owners): the root then stays
    // trusted, and the reply says so and how root removes it.
    std::vector<StoredCert> removable;
    std::vector<StoredCert> kept_own;
    for (auto& s : stored_certs(config_.paths)) {
        if (CallerPolicy::may_delete_root(s.owner, caller)) {
            removable.push_back(std::move(s));
        } else if (own_sha256 && s.cert.sha256 == *own_sha256) {
            kept_own.push_back(std::move(s));
        }
    }
    const StoreChange change{config_, log_, "removeTrustedCACertificate", caller, own_sha256, owed_removals_};
    auto failed = delete_from_store(change, removable);
    if (kept_own.empty()) {
        return failed ? *failed : StatusReply::success();
    }
    std::string text = failed ? *failed->error + "; " : std::string();
    for (const auto& s : kept_own) {
        const std::string file = s.file.string();
        text += fmt::format("the root of {} is still trusted through {}, which {}, so only root removes it "
                            "(`sudo rm {} && sudo {}`, which rebuilds the bundle in the same turn as every other "
                            "rebuild of Tolvex's)",
                            *path, file,
                            s.owner ? "belongs to " + user_name(change.config.paths, *s.owner)
                                    : std::string("was installed before the store recorded whose root a file holds"),
                            file, certs::locked_ca_rebuild_command());
        text += &s == &kept_own.back() ? "" : "; ";
    }
    log_.error("removeTrustedCACertificate: " + text);
    return StatusReply::failure(std::move(text), failed ? failed->errno_value : 0);
}

} // namespace tolvex::helper
