/*
 * Checks how corporate root certificates are detected, bundled and recognised, using certificates
 * generated on the spot. make_cert produces the DER, which the tests wrap either in trust settings
 * served by FakeSource or in PEM files under a temporary directory. From there it goes through
 * detection, bundle writing and the PEM readers, and the results are compared by subject or by
 * exact bytes. Each certificate gets a fresh key, so a second call with the same names gives a
 * different one; a test that needs the same certificate in two places has to reuse the DER it
 * already holds.
 */
#include "core/certs/roots.hpp"

#include "support/scoped_env.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace tolvex::certs {
namespace {

namespace fs = std::filesystem;

// A certificate named `subject_cn`, issued by `issuer_cn` (the same name:
// self-signed), as DER. Signed with its own key: only names matter here.
std::string make_cert(const std::string& subject_cn, const std::string& issuer_cn, long serial) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();
    // X.509 numbers its versions from zero, so 2 means version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Both offsets count seconds from now: the certificate is valid for one hour from its making.
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME* subject = X509_NAME_new();
    // The first -1 lets OpenSSL measure the string itself, the second appends the entry at the
    // end, and the 0 gives it an RDN of its own.
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(subject_cn.c_str()),
                               -1, -1, 0);
    X509_NAME* issuer = X509_NAME_new();
    X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(issuer_cn.c_str()), -1,
                               -1, 0);
    // The certificate copies both names and takes its own reference to the key, so the originals
    // still have to be freed below.
    X509_set_subject_name(cert, subject);
    X509_set_issuer_name(cert, issuer);
    X509_set_pubkey(cert, key);
    // Signing comes after the setters because the signature covers the names, dates, serial and
    // public key; a field changed later would no longer match it.
    X509_sign(cert, key, EVP_sha256());
    // Given a null pointer, i2d_X509 allocates the buffer itself. The bytes are copied into the
    // string before OPENSSL_free releases it.
    unsigned char* out = nullptr;
    const int len = i2d_X509(cert, &out);
    std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(len));
    OPENSSL_free(out);
    X509_NAME_free(subject);
    X509_NAME_free(issuer);
    X509_free(cert);
    EVP_PKEY_free(key);
    return der;
}

// Serves trust settings from a map the test fills. Two kinds of nothing stay apart: a domain
// missing from the map is an empty list, while one stored as nullopt is a domain that cannot be
// listed.
class FakeSource final : public TrustSettingsSource {
public:
    std::map<TrustDomain, std::optional<std::vector<ListedCert>>> domains;
    std::optional<std::vector<ListedCert>> certificates(TrustDomain domain) const override {
        // A lookup with [] would not compile in a const method, and it would also insert nullopt
        // for a missing domain, turning "nothing listed" into "cannot be listed".
        auto it = domains.find(domain);
        return it == domains.end() ? std::vector<ListedCert>{} : it->second;
    }
};

// For settings that could be read, even if the list is empty. Unreadable settings are nullopt, so
// such a certificate is built as a ListedCert directly.
ListedCert listed(std::string der, std::vector<TrustSettingEntry> settings) {
    return ListedCert{std::move(der), std::move(settings)};
}

// These three entries name no usage, unlike those below that are bound to sslClient or sslServer.
// The second value is the result code from which the verdict is taken.
const TrustSettingEntry kRoot{std::nullopt, 1};
const TrustSettingEntry kAsRoot{std::nullopt, 2};
const TrustSettingEntry kDeny{std::nullopt, 3};

// Keeps the order of detection, so one comparison checks the names, their order and that no root
// appears twice.
std::vector<std::string> subjects(const std::vector<DetectedRoot>& roots) {
    std::vector<std::string> out;
    for (const auto& r : roots) {
        out.push_back(r.subject);
    }
    return out;
}

TEST(CorporateRoots, VerdictsAcceptanceAndFirstOccurrenceDecide) {
    const auto root_a = make_cert("Root A", "Root A", 1);
    const auto root_b = make_cert("Root B", "Root B", 2);
    const auto inter = make_cert("Intermediate", "Root A", 3);
    const auto inter_as_root = make_cert("Pinned Intermediate", "Root A", 4);
    const auto denied = make_cert("Denied Root", "Denied Root", 5);
    const auto client_only = make_cert("Client Only", "Client Only", 6);
    const auto local = make_cert("Tolvex Local CA", "Tolvex Local CA", 7);
    const auto admin_only = make_cert("Admin Root", "Admin Root", 8);

    FakeSource source;
    source.domains[TrustDomain::User] = std::vector<ListedCert>{
        listed(root_a, {}),                   // empty settings, self-signed: accepted
        listed(inter, {}),                    // empty settings, not self-signed: no
        listed(inter_as_root, {kAsRoot}),     // explicit: accepted
        listed(denied, {kDeny}),              // user Deny outweighs the admin's TrustRoot
        listed(client_only, {TrustSettingEntry{"sslClient", 1}}), // restricted elsewhere: no verdict
        listed(local, {kRoot}),               // this system's own root
        ListedCert{root_b, std::nullopt},     // unreadable settings: passed over here...
    };
    // Admin Root has an sslServer entry without a result code and is still expected among the
    // roots: a missing code counts as trust.
    source.domains[TrustDomain::Admin] = std::vector<ListedCert>{
        listed(denied, {kRoot}),
        listed(root_a, {kRoot}),                                       // the same root once
        listed(root_b, {TrustSettingEntry{"sslServer", 4}, kRoot}),    // ...met again here; 4 is skipped
        listed(admin_only, {TrustSettingEntry{"sslServer", std::nullopt}}),
        listed("not a certificate", {kRoot}),
    };
    const auto roots = detect_corporate_roots(source, local);
    // The user's certificates come first, in list order, and the administrator's list adds only
    // what is not yet decided. Root B therefore stands behind Pinned Intermediate, its user entry
    // having given no verdict. The bytes that are no certificate drop out in spite of kRoot.
    EXPECT_EQ(subjects(roots), (std::vector<std::string>{"Root A", "Pinned Intermediate", "Root B", "Admin Root"}));
    EXPECT_EQ(roots[0].der, root_a);

    // Without the local root file, a trusted copy of it counts.
    EXPECT_EQ(detect_corporate_roots(source, std::nullopt).size(), 5u);
    // A domain that cannot be listed is skipped: the administrator's
    // verdicts alone decide then.
    source.domains[TrustDomain::User] = std::nullopt;
    // Denied Root now passes, since the Deny stood only in the user's list, and Pinned
    // Intermediate is gone, since no other list had it.
    EXPECT_EQ(subjects(detect_corporate_roots(source, local)),
              (std::vector<std::string>{"Denied Root", "Root A", "Root B", "Admin Root"}));

    // An empty list is a verdict of its own, not the lack of one, because detection accepts it for
    // self-signed certificates. In the last case the code 3 is bound to sslClient and passed over,
    // so the next entry decides.
    EXPECT_EQ(verdict_of({}), TrustVerdict::EmptySettings);
    EXPECT_EQ(verdict_of({TrustSettingEntry{"sslClient", 1}}), std::nullopt);
    EXPECT_EQ(verdict_of({TrustSettingEntry{"sslClient", 3}, kAsRoot}), TrustVerdict::TrustAsRoot);
}

TEST(CorporateRoots, ReadsPemStrictlyAndWritesSixtyFourColumnBlocks) {
    const std::string der(1000, '\x5a');
    const auto pem = der_to_pem(der);
    std::vector<std::string> lines;
    std::istringstream in(pem);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    // 1000 bytes become 334 groups of 4 characters, 1336 in all: 20 full lines of 64 and one of
    // 56, plus the BEGIN and END lines, make 23.
    ASSERT_EQ(lines.size(), 23u);
    EXPECT_EQ(lines.front(), "-----BEGIN CERTIFICATE-----");
    EXPECT_EQ(lines[1].size(), 64u);
    EXPECT_EQ(lines[21].size(), 56u);
    EXPECT_EQ(lines.back(), "-----END CERTIFICATE-----");
    EXPECT_EQ(pem.back(), '\n');
    EXPECT_EQ(pem_blocks_to_der(pem), std::vector<std::string>{der});

    const std::string good = der_to_pem("good");
    // The x stands behind the padding. A reader that stopped at the padding would return "foob"
    // here.
    const std::string damaged = "-----BEGIN CERTIFICATE-----\nZm9vYg==x\n-----END CERTIFICATE-----\n";
    // The last four bits of h are 0001 and belong to no byte. Ignoring them would give "f", whose
    // proper text is Zg==.
    const std::string trailing_bits = "-----BEGIN CERTIFICATE-----\nZh==\n-----END CERTIFICATE-----\n";
    const std::string unterminated = "-----BEGIN CERTIFICATE-----\nZm9v\n";
    // A bad block costs only itself: the good one behind two rejected ones is still returned, and
    // the block without an END line adds nothing.
    EXPECT_EQ(pem_blocks_to_der("header\n" + damaged + trailing_bits + good + unterminated),
              std::vector<std::string>{"good"});
    // The byte 0xff cannot occur in UTF-8, and here it spoils the whole text, not just the block
    // after it.
    EXPECT_EQ(pem_blocks_to_der("\xff" + good), std::vector<std::string>{});
    EXPECT_EQ(own_ca_der_from_pem(good + der_to_pem("second")), std::optional<std::string>("good"));

    EXPECT_EQ(sha1_hex_upper(""), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
    EXPECT_TRUE(RE2::FullMatch(sha1_hex_upper("x"), "[0-9A-F]{40}"));
}

// The blocks share one bundle path and each starts from the bundle the one before it left, so
// their order matters.
TEST(CorporateRoots, BundleAddsNodeExtraCertsOnceAndGoesWhenEmpty) {
    test::TmpDir tmp;
    const auto root = DetectedRoot{make_cert("Root A", "Root A", 1), "Root A"};
    const auto other = make_cert("Other", "Other", 2);
    const fs::path bundle = tmp / "data" / "ca-certificates.pem";
    {
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before write_bundle reads it.
        std::ofstream(tmp / "extra.pem") << der_to_pem(other) << der_to_pem(root.der);
        test::ScopedEnv env("NODE_EXTRA_CA_CERTS", (tmp / "extra.pem").string());
        auto written = write_bundle(bundle, {root});
        ASSERT_TRUE(written.has_value());
        EXPECT_EQ(*written, std::optional<fs::path>(bundle));
        std::ifstream in(bundle);
        std::stringstream text;
        text << in.rdbuf();
        // Detected roots come first, then the extra certificates not yet present. Root A is in
        // both inputs but is written once.
        EXPECT_EQ(text.str(), der_to_pem(root.der) + der_to_pem(other));
    }
    {
        // The same certificates again: the bundle is not written anew (the
        // same file stays); other certificates replace it.
        std::ofstream(tmp / "extra.pem") << der_to_pem(other) << der_to_pem(root.der);
        test::ScopedEnv env("NODE_EXTRA_CA_CERTS", (tmp / "extra.pem").string());
        const auto before = fs::last_write_time(bundle);
        struct stat first {};
        // A new file renamed into place would change the inode, and a rewrite in place the
        // modification time, so the two checks together notice either.
        ASSERT_EQ(::stat(bundle.c_str(), &first), 0);
        ASSERT_TRUE(write_bundle(bundle, {root}).has_value());
        struct stat again {};
        ASSERT_EQ(::stat(bundle.c_str(), &again), 0);
        EXPECT_EQ(again.st_ino, first.st_ino);
        EXPECT_EQ(fs::last_write_time(bundle), before);
        // Opening the stream truncates the file, so Root A is now in neither input. The expected
        // text lacks it: the old bundle's contents are not merged into the new one.
        std::ofstream(tmp / "extra.pem") << der_to_pem(other);
        const auto third = DetectedRoot{make_cert("Root C", "Root C", 3), "Root C"};
        ASSERT_TRUE(write_bundle(bundle, {third}).has_value());
        std::ifstream in(bundle);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str(), der_to_pem(third.der) + der_to_pem(other));
    }
    {
        // The bundle itself, through a link: nothing more.
        fs::create_symlink(bundle, tmp / "link.pem");
        test::ScopedEnv env("NODE_EXTRA_CA_CERTS", (tmp / "link.pem").string());
        // The bundle holds Root C and Other at this point. Taken in as extra certificates, they
        // would be carried into each new bundle and never leave it.
        ASSERT_TRUE(write_bundle(bundle, {root}).has_value());
        std::ifstream in(bundle);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str(), der_to_pem(root.der));
    }
    {
        test::ScopedEnv env("NODE_EXTRA_CA_CERTS", std::nullopt);
        auto written = write_bundle(bundle, {});
        ASSERT_TRUE(written.has_value());
        // Success with no path inside means there is no bundle to point at, which differs from a
        // failed write.
        EXPECT_EQ(*written, std::nullopt);
        EXPECT_FALSE(fs::exists(bundle));
        EXPECT_TRUE(write_bundle(bundle, {}).has_value()); // already gone
    }
    // A directory where the bundle goes: the write fails and says why.
    fs::create_directories(tmp / "blocked" / "ca-certificates.pem" / "x");
    test::ScopedEnv env("NODE_EXTRA_CA_CERTS", std::nullopt);
    EXPECT_FALSE(write_bundle(tmp / "blocked" / "ca-certificates.pem", {root}).has_value());
}

TEST(CorporateRoots, SystemStoreAndLocalRootCopies) {
    test::TmpDir tmp;
    const auto corp = make_cert("Corp Root", "Corp Root", 1);
    const auto old = make_cert("Old Root", "Old Root", 2);
    const auto anchor = make_cert("Anchor", "Anchor", 3);
    fs::create_directories(tmp / "usr/local/share/ca-certificates/corp");
    fs::create_directories(tmp / "etc/ca-certificates/trust-source/anchors");
    std::ofstream(tmp / "usr/local/share/ca-certificates/corp/corp.crt") << der_to_pem(corp);
    std::ofstream(tmp / "usr/local/share/ca-certificates/old.crt") << der_to_pem(old);
    std::ofstream(tmp / "etc/ca-certificates/trust-source/anchors/a.pem") << der_to_pem(anchor);
    // A leading ! deselects a certificate, which takes out Old Root. corp/corp.crt is not
    // mentioned at all and is still detected, so being unlisted does not exclude it.
    std::ofstream(tmp / "etc/ca-certificates.conf") << "mozilla/X.crt\n!old.crt\n";
    // The temporary directory stands in for the file system root, and the usual distribution paths
    // are looked up beneath it.
    const SystemTrustSettingsSource source(tmp.path());
    EXPECT_EQ(subjects(detect_corporate_roots(source, std::nullopt)),
              (std::vector<std::string>{"Corp Root", "Anchor"}));

    const auto local_a = make_cert("Tolvex Local CA", "Tolvex Local CA", 10);
    const auto local_b = make_cert("Tolvex Local CA", "Tolvex Local CA", 11);
    // It has the local root's subject but another issuer, so it is not self-signed. Its file name
    // below fits the pattern of the others, and it must still be left out.
    const auto impostor = make_cert("Tolvex Local CA", "Someone Else", 12);
    const fs::path store = tmp / "store";
    fs::create_directories(store);
    std::ofstream(store / "tolvex-local-ca-a.crt") << der_to_pem(local_a);
    std::ofstream(store / "tolvex-local-ca-b.crt") << der_to_pem(local_b);
    std::ofstream(store / "tolvex-local-ca-c.crt") << der_to_pem(impostor);
    EXPECT_EQ(tolvex_self_signed_root_sha1s_in_system_keychain(store),
              (std::vector<std::string>{sha1_hex_upper(local_a), sha1_hex_upper(local_b)}));
    EXPECT_TRUE(is_tolvex_self_signed_root(local_a));
    EXPECT_FALSE(is_tolvex_self_signed_root(impostor));
    EXPECT_FALSE(is_tolvex_self_signed_root("junk"));

    // The local root file: its first certificate, none when unreadable.
    fs::create_directories(tmp / "data/caddy");
    // The directory exists but the certificate file does not yet, and that gives nullopt.
    EXPECT_EQ(own_ca_der(tmp / "data"), std::nullopt);
    std::ofstream(tmp / "data/caddy/root-ca.crt") << der_to_pem(local_a);
    EXPECT_EQ(own_ca_der(tmp / "data"), std::optional<std::string>(local_a));

    // The trusted-anchor check reads the default store.
    std::ofstream(tmp / "bundle.crt") << der_to_pem(corp);
    // OpenSSL names the environment variable for its default certificate file here. Pointing it at
    // a file that holds only Corp Root makes the check independent of whether the machine knows
    // that root.
    test::ScopedEnv env(X509_get_default_cert_file_env(), (tmp / "bundle.crt").string());
    EXPECT_TRUE(root_der_is_trusted_anchor(corp));
    EXPECT_FALSE(root_der_is_trusted_anchor(old));
}

} // namespace
} // namespace tolvex::certs
