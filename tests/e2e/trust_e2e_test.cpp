// `tolvex trust` through the built program against a scripted daemon, with a
// stand-in `sudo` first on the PATH that records what it is asked to run and
// installs into a bundle of the test's that OpenSSL reads as the system's
// store (SSL_CERT_FILE); the browsers' NSS databases in the test's HOME are
// written by the real certutil and checked with NSS's own verifier.

#include "core/helper_protocol/wire.hpp"
#include "scripted_daemon.hpp"
#include "support/helper_path.hpp"
#include "support/unprivileged.hpp"
#include "support/https_server.hpp"
#include "support/nss_db.hpp"
#include "support/self_signed_root.hpp"
#include "support/shell.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <cerrno>
#include <cstring>

#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tolvex::e2e {
namespace {

class TrustE2e : public ScriptedDaemonE2e {
protected:
    void SetUp() override {
        ScriptedDaemonE2e::SetUp();
        bundle_ = root_ / "bundle.pem";
        std::ofstream(bundle_) << "";
        // Records its arguments; `install` copies the certificate into the
        // bundle, unless the test wants a sudo whose prompt was cancelled.
        const fs::path sudo = root_ / "bin" / "sudo";
        std::ofstream(sudo) << "#!/bin/sh\necho \"$*\" >> " << (root_ / "sudo.log").string() << "\n[ -e "
                            << (root_ / "cancel").string()
                            << " ] && { echo 'sudo: a terminal is required to read the password; either use the -S "
                               "option to read from standard input or configure an askpass helper' >&2; exit 1; }\n"
                            << "if [ \"$1\" = install ] && [ ! -e " << (root_ / "staged-only").string()
                            << " ]; then cat \"$5\" >> " << bundle_.string()
                            << "; fi\n"
                            // As update-ca-certificates and its hooks talk.
                            << "case \"$*\" in *update-ca-certificates) echo 'Updating certificates in "
                               "/etc/ssl/certs...'; echo 'rehash: warning: skipping ca-certificates.crt,it does not "
                               "contain exactly one certificate or CRL' >&2; echo '1 added, 0 removed; done.'; echo "
                               "'Running hooks in /etc/ca-certificates/update.d...'; if [ -e "
                            << (root_ / "hostile-hook").string()
                            << " ]; then printf '\\033]52;c;cHduZWQ=\\007\\033[2Jhook said\\n'; fi; if [ -e "
                            << (root_ / "rebuild-fails").string() << " ]; then exit 1; fi;; esac\nexit 0\n";
        fs::permissions(sudo, fs::perms::owner_all);
    }
    Ran trust(std::vector<std::string> args) {
        return tolvex(on_data(std::move(args)), {}, {{"SSL_CERT_FILE", bundle_.string()}, {"SSL_CERT_DIR", root_.string()}});
    }
    std::string sudo_log() const { return slurp(root_ / "sudo.log"); }
    fs::path home() const { return root_ / "home"; }
    fs::path nssdb() const { return home() / ".pki" / "nssdb"; }
    fs::path cert() const { return data_ / "caddy" / "root-ca.crt"; }

    fs::path bundle_;
};

TEST_F(TrustE2e, WithTheProxyDownNothingIsRun) {
    refuse("export_root_ca_certificate");
    const Ran ran = trust({"trust"});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, "Error: couldn't export Tolvex's root CA — make sure HTTPS is enabled and infrastructure is up "
                       "(run `tolvex up`)\n  Caused by: nope\n");
    EXPECT_EQ(ran.out, "");
    EXPECT_FALSE(fs::exists(root_ / "sudo.log"));
}

TEST_F(TrustE2e, InstallsTheExportedRootIntoTheSystemStore) {
    answer("export_root_ca_certificate", ::tolvex::json::Value());
    fs::create_directories(cert().parent_path());
    test::write_self_signed_root(cert());
    const std::string sha1 = test::shell_output("openssl x509 -in " + cert().string() + " -outform DER | sha1sum | cut -d' ' -f1");
    ASSERT_EQ(sha1.size(), 41u);

    const Ran ran = trust({"trust"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "Trusting Tolvex's root CA in the system's certificate store — sudo will ask for your "
                       "password…\n"
                       "Trusted by Chromium-family browsers (" + nssdb().string() + ")\n"
                       "Tolvex's root CA is now trusted. Restart your browser for it to take effect.\n");
    // What the store's tools print on success is nobody's business.
    EXPECT_EQ(ran.err, "");
    const std::string install = "install -D -m 0644 /dev/stdin /usr/local/share/ca-certificates/tolvex/tolvex-local-ca-" +
                                sha1.substr(0, 40) + "-uid" + std::to_string(::getuid()) + ".crt\n";
    const std::string rebuild = "sh -c umask 077 && exec flock /run/tolvex-ca-rebuild.lock update-ca-certificates\n";
    EXPECT_EQ(sudo_log(), install + rebuild);
    ASSERT_EQ(params_of("export_root_ca_certificate").size(), 1u);
    EXPECT_EQ(params_of("export_root_ca_certificate")[0], ::tolvex::json::Value::object({{"reconcile", true}}));

    // Machine-readable: one JSON document and nothing else. The store
    // already holds this root: it is not rebuilt again.
    const Ran json = trust({"--json", "trust"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out, "{\"message\":\"Tolvex's root CA is now trusted. Restart your browser for it to take "
                        "effect.\",\"trusted\":true,\"browser_databases\":[{\"database\":\"" +
                            nssdb().string() + "\",\"reader\":\"Chromium-family browsers\",\"trusted\":true}]}\n");
    EXPECT_EQ(json.err, "");
    EXPECT_EQ(sudo_log(), install + rebuild + install);

    // A rebuild that fails shows what it printed.
    std::ofstream(bundle_) << "";
    std::ofstream(root_ / "rebuild-fails") << "";
    const Ran failed = trust({"trust"});
    EXPECT_EQ(failed.err, "Updating certificates in /etc/ssl/certs...\n1 added, 0 removed; done.\nRunning hooks in "
                          "/etc/ca-certificates/update.d...\nrehash: warning: skipping ca-certificates.crt,it does not "
                          "contain exactly one certificate or CRL\n");
    EXPECT_EQ(sudo_log(), install + rebuild + install + install + rebuild);

}

TEST_F(TrustE2e, ACancelledPromptLeavesTheRootUntrusted) {
    answer("export_root_ca_certificate", ::tolvex::json::Value());
    fs::create_directories(cert().parent_path());
    test::write_self_signed_root(cert());
    // As sudo refuses without a terminal to ask for the password on.
    std::ofstream(root_ / "cancel") << "";
    const Ran ran = trust({"trust"});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, "sudo: a terminal is required to read the password; either use the -S option to read from "
                       "standard input or configure an askpass helper\n"
                       "Error: the certificate still isn't trusted (the password prompt may have been cancelled). "
                       "`tolvex trust` needs sudo rights: run it again from a terminal as a user who may use sudo.\n");
    // Asked once: the refused step is not followed by the next.
    const std::string asked = sudo_log();
    EXPECT_TRUE(asked.starts_with("install -D -m 0644 /dev/stdin ")) << asked;
    EXPECT_EQ(std::count(asked.begin(), asked.end(), '\n'), 1) << asked;

    // Exported but gone: said so, nothing run.
    fs::remove(cert());
    fs::remove(root_ / "sudo.log");
    const Ran missing = trust({"trust"});
    EXPECT_EQ(missing.err, "Error: root CA not found at " + cert().string() + " even after export\n");
    EXPECT_FALSE(fs::exists(root_ / "sudo.log"));
}

// A store whose rebuild fails after sudo's prompt was answered is said to
// be that, not a cancelled prompt; what its hooks printed reaches the user as
// text, its terminal controls shown as their escapes.
TEST_F(TrustE2e, AFailedRebuildIsSaidSoAndItsWordsAreShownAsText) {
    answer("export_root_ca_certificate", ::tolvex::json::Value());
    fs::create_directories(cert().parent_path());
    test::write_self_signed_root(cert());
    for (const char* flag : {"staged-only", "rebuild-fails", "hostile-hook"}) {
        std::ofstream(root_ / flag) << "";
    }
    const Ran ran = trust({"trust"});
    EXPECT_EQ(ran.status, 1);
    EXPECT_NE(ran.err.find("the system's certificate store could not be rebuilt"), std::string::npos) << ran.err;
    EXPECT_EQ(ran.err.find("cancelled"), std::string::npos) << ran.err;
    EXPECT_NE((ran.out + ran.err).find("\\u001b]52;c;cHduZWQ=\\u0007\\u001b[2Jhook said"), std::string::npos)
        << ran.out << ran.err;
    for (const char control : {'\x1b', '\x07'}) {
        EXPECT_EQ((ran.out + ran.err).find(control), std::string::npos) << ran.out << ran.err;
    }
}

// Root installs the certificate the command checked, whatever the file it
// was read from holds by then: a stand-in sudo swaps the exported file for
// another root while it runs the real `install` with the arguments it was
// given (into a store of the test's), and puts it back after.
TEST_F(TrustE2e, RootInstallsTheBytesThatWereCheckedNotTheFileAsItIsLater) {
    answer("export_root_ca_certificate", ::tolvex::json::Value());
    fs::create_directories(cert().parent_path());
    test::write_self_signed_root(cert());
    const std::string checked = test::shell_output("openssl x509 -in " + cert().string());
    const fs::path other = root_ / "other.crt";
    test::write_self_signed_root(other, "Someone Else's Root");
    const fs::path store = root_ / "store";
    const fs::path sudo = root_ / "bin" / "sudo";
    std::ofstream(sudo) << "#!/bin/sh\necho \"$*\" >> " << (root_ / "sudo.log").string() << "\n"
                        << "if [ \"$1\" = install ]; then\n"
                        << "  cp " << cert().string() << " " << cert().string() << ".kept\n"
                        << "  cp " << other.string() << " " << cert().string() << "\n"
                        << "  install \"$2\" \"$3\" \"$4\" \"$5\" " << store.string() << "/\"$(basename \"$6\")\" || exit 1\n"
                        << "  mv " << cert().string() << ".kept " << cert().string() << "\n"
                        << "  cat " << store.string() << "/* >> " << bundle_.string() << "\n"
                        << "fi\n";
    fs::permissions(sudo, fs::perms::owner_all);

    const Ran ran = trust({"trust"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    std::vector<fs::path> installed;
    for (const auto& entry : fs::directory_iterator(store)) {
        installed.push_back(entry.path());
    }
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(slurp(installed[0]), checked) << "root installed another file than the one checked";
    EXPECT_EQ(fs::status(installed[0]).permissions(), fs::perms(0644));
}

class TrustInBrowsersE2e : public TrustE2e {
protected:
    void SetUp() override {
        TrustE2e::SetUp();
        if (!test::nss_tools_present()) {
            GTEST_SKIP() << "certutil and vfychain are missing (scripts/install-deps installs libnss3-tools)";
        }
        answer("export_root_ca_certificate", ::tolvex::json::Value());
        // The proxy's root, and a certificate it issued for a .test site.
        const test::TestCa ca = test::TestCa::create({"web.test"});
        fs::create_directories(cert().parent_path());
        ca.write_ca(cert());
        leaf_ = root_ / "web.test.pem";
        std::ofstream(leaf_) << ca.leaf_cert_pem;
        // Firefox's own profile with a certificate of the user's, a profile
        // listed whose directory is gone, and a snap's profile kept
        // elsewhere (an absolute path).
        const fs::path firefox = home() / ".mozilla/firefox";
        fs::create_directories(firefox);
        std::ofstream(firefox / "profiles.ini") << "[Install4F96D1932A9F858E]\nDefault=abc.default-release\n\n"
                                                   "[Profile1]\nName=gone\nIsRelative=1\nPath=old.gone\n\n"
                                                   "[Profile0]\nName=default-release\nIsRelative=1\n"
                                                   "Path=abc.default-release\nDefault=1\n\n[General]\nVersion=2\n";
        firefox_ = firefox / "abc.default-release";
        ASSERT_TRUE(test::make_nss_database(firefox_));
        other_ = root_ / "other.pem";
        test::write_self_signed_root(other_, "Someone Else's CA");
        ASSERT_TRUE(test::add_to_nss_database(firefox_, "Someone Else", other_));
        const fs::path snap = home() / "snap/firefox/common/.mozilla/firefox";
        fs::create_directories(snap);
        snapped_ = root_ / "elsewhere" / "snapped";
        fs::create_directories(snapped_);
        std::ofstream(snap / "profiles.ini") << "[Profile0]\nName=snapped\nIsRelative=0\nPath=" << snapped_.string()
                                             << "\n";
    }
    // Each browser database with what reads it, in the order `trust` takes them.
    std::vector<std::pair<std::string, fs::path>> databases() const {
        return {{"Chromium-family browsers", nssdb()},
                {"Firefox profile default-release", firefox_},
                {"Firefox profile snapped", snapped_}};
    }
    Ran doctor() {
        fake_.reset();
        return tolvex(on_data({"--json", "doctor"}));
    }
    static std::vector<nlohmann::json> browser_checks(const Ran& ran) {
        std::vector<nlohmann::json> found;
        const auto parsed = nlohmann::json::parse(ran.out, nullptr, false);
        for (const auto& check : parsed.is_discarded() ? nlohmann::json::array() : parsed["checks"]) {
            if (check["name"] == "browser_trust") {
                found.push_back(check);
            }
        }
        return found;
    }

    // Doctor's browser checks, one per database in order, each with
    // `status` and the message `message_for` gives the database's name and
    // path.
    void expect_each_database_checked(const std::string& status,
                                      const std::function<std::string(const std::string&, const fs::path&)>& message_for) {
        const Ran doctored = doctor();
        const auto checks = browser_checks(doctored);
        ASSERT_EQ(checks.size(), databases().size()) << doctored.out;
        for (std::size_t i = 0; i < checks.size(); ++i) {
            EXPECT_EQ(checks[i]["status"], status);
            EXPECT_EQ(checks[i]["message"], message_for(databases()[i].first, databases()[i].second));
        }
    }

    fs::path leaf_;
    fs::path firefox_;
    fs::path snapped_;
    fs::path other_;
};

TEST_F(TrustInBrowsersE2e, EachBrowserDatabaseTrustsTheRootAfterTrust) {
    const auto before = test::nss_verify_server(firefox_, leaf_);
    EXPECT_NE(before.status, 0);
    EXPECT_NE(before.output.find("issuer is not recognized"), std::string::npos) << before.output;
    EXPECT_FALSE(fs::exists(nssdb()));

    const Ran ran = trust({"trust"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    std::string lines;
    for (const auto& [reader, dir] : databases()) {
        lines += "Trusted by " + reader + " (" + dir.string() + ")\n";
    }
    EXPECT_EQ(ran.out, "Trusting Tolvex's root CA in the system's certificate store — sudo will ask for your "
                       "password…\n" +
                           lines + "Tolvex's root CA is now trusted. Restart your browser for it to take effect.\n");
    for (const auto& [reader, dir] : databases()) {
        const auto after = test::nss_verify_server(dir, leaf_);
        EXPECT_EQ(after.status, 0) << reader << ": " << after.output;
    }
    // The shared database was made as the browsers make it: the user's alone.
    EXPECT_EQ(fs::status(nssdb()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(nssdb().parent_path()).permissions(), fs::perms::owner_all);
    // The root under a name that carries its digest, as an authority for
    // servers; the user's own certificate as it was.
    const std::string sha1 =
        test::shell_output("openssl x509 -in " + cert().string() + " -outform DER | sha1sum | cut -c1-40");
    const std::string listed = test::nss_listing(firefox_);
    EXPECT_THAT(listed, ::testing::ContainsRegex("\nTolvex Local CA " + sha1.substr(0, 40) + " +C,, *\n")) << listed;
    EXPECT_THAT(listed, ::testing::ContainsRegex("\nSomeone Else +C,, *\n")) << listed;
    // A second run changes nothing and succeeds.
    const Ran again = trust({"trust"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(test::nss_listing(firefox_), listed);

    // Doctor: one line per database.
    expect_each_database_checked("pass", [](const std::string& name, const fs::path& path) {
        return name + ": Tolvex's root CA is trusted (" + path.string() + ")";
    });
}

// A browser database that cannot be written (the Firefox profile's, mounted
// read-only) is a store not reached: the command says which stores trust
// the root and which do not, and fails, so that `tolvex trust && …` stops;
// under --json the document says so, with each database's outcome.
TEST_F(TrustInBrowsersE2e, ADatabaseThatCannotBeWrittenFailsTheCommandAndIsNamed) {
    // `tolvex args...` in a mount namespace of its own where the profile is
    // read-only, for root as for anyone.
    const auto trust_read_only = [&](std::vector<std::string> args) {
        RunOptions options;
        options.env = env();
        options.env["SSL_CERT_FILE"] = bundle_.string();
        options.env["SSL_CERT_DIR"] = root_.string();
        std::vector<std::string> argv{"--mount", "--propagation", "private"};
        if (::geteuid() != 0) {
            argv.push_back("--map-root-user");
        }
        argv.insert(argv.end(), {"--", "/bin/sh", "-c",
                                 "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && exec \"$@\"",
                                 firefox_.string(), test::kTolvexPath});
        for (auto& arg : on_data(std::move(args))) {
            argv.push_back(std::move(arg));
        }
        const pid_t pid = cli::testing::spawn_tolvex(argv, options, root_ / "ro.out", root_ / "ro.err", "/usr/bin/unshare");
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
        }
        Ran ran;
        ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        ran.out = slurp(root_ / "ro.out");
        ran.err = slurp(root_ / "ro.err");
        return ran;
    };
    const std::string unreached = "Tolvex's root CA is trusted by the system's certificate store, Chromium-family "
                                  "browsers (" + nssdb().string() + ") and Firefox profile snapped (" +
                                  snapped_.string() + "), but not by Firefox profile default-release (" +
                                  firefox_.string() + "): fix what is said above, then run `tolvex trust` again.";

    const Ran ran = trust_read_only({"trust"});
    EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
    EXPECT_EQ(ran.out, "Trusting Tolvex's root CA in the system's certificate store — sudo will ask for your "
                       "password…\n"
                       "Trusted by Chromium-family browsers (" + nssdb().string() + ")\n"
                       "Trusted by Firefox profile snapped (" + snapped_.string() + ")\n");
    EXPECT_TRUE(ran.err.starts_with("Not trusted by Firefox profile default-release (" + firefox_.string() +
                                    "): certutil failed: "))
        << ran.err;
    EXPECT_TRUE(ran.err.ends_with("\nError: " + unreached + "\n")) << ran.err;
    // The stores it names as reached are.
    EXPECT_EQ(test::nss_verify_server(nssdb(), leaf_).status, 0);
    EXPECT_EQ(test::nss_verify_server(snapped_, leaf_).status, 0);
    EXPECT_NE(test::nss_verify_server(firefox_, leaf_).status, 0);

    const Ran json = trust_read_only({"--json", "trust"});
    EXPECT_EQ(json.status, 1) << json.out << json.err;
    EXPECT_EQ(json.err, "");
    const auto doc = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << json.out;
    EXPECT_EQ(doc["trusted"], false);
    // Nothing is printed before the document: the causes are its own.
    EXPECT_EQ(doc["message"], unreached.substr(0, unreached.find(": fix what")) +
                                  ": fix what each database's error says, then run `tolvex trust` again.");
    ASSERT_EQ(doc["browser_databases"].size(), 3u) << json.out;
    for (std::size_t i = 0; i < databases().size(); ++i) {
        const auto& db = doc["browser_databases"][i];
        EXPECT_EQ(db["database"], databases()[i].second.string());
        EXPECT_EQ(db["trusted"], i != 1) << db.dump();
        EXPECT_EQ(db.contains("error"), i == 1) << db.dump();
    }

    // Once the database can be written, every store is reached.
    const Ran mended = trust({"trust"});
    EXPECT_EQ(mended.status, 0) << mended.err;
    EXPECT_EQ(mended.err, "");
    EXPECT_TRUE(mended.out.ends_with("Tolvex's root CA is now trusted. Restart your browser for it to take effect.\n"))
        << mended.out;
}

TEST_F(TrustInBrowsersE2e, DoctorNamesEachDatabaseThatDoesNotTrustTheRootYet) {
    expect_each_database_checked("warn", [](const std::string& name, const fs::path& path) {
        return name + ": Tolvex's root CA isn't trusted yet (" + path.string() + "). Run: tolvex trust";
    });
    // Looking made nothing.
    EXPECT_FALSE(fs::exists(nssdb()));
    EXPECT_FALSE(fs::exists(snapped_ / "cert9.db"));
}

TEST_F(TrustInBrowsersE2e, WithoutCertutilTheSystemStoreIsStillTrustedAndThePackageIsNamed) {
    // A PATH with the stand-in sudo and what it runs, and no certutil.
    fs::create_symlink("/usr/bin/cat", root_ / "bin" / "cat");
    RunOptions options;
    options.env = env();
    options.env["PATH"] = (root_ / "bin").string();
    options.env["SSL_CERT_FILE"] = bundle_.string();
    options.env["SSL_CERT_DIR"] = root_.string();
    const Ran ran = cli::testing::run_tolvex(on_data({"trust"}), options);
    // The browsers' own stores were not reached: not a success.
    EXPECT_EQ(ran.status, 1) << ran.err;
    EXPECT_EQ(ran.out, "Trusting Tolvex's root CA in the system's certificate store — sudo will ask for your "
                       "password…\n");
    EXPECT_NE(ran.err.find("Browsers were not told: they read certificate databases of their own, and certutil is "
                           "not installed (sudo apt install libnss3-tools). Install it and run `tolvex trust` "
                           "again.\n"),
              std::string::npos)
        << ran.err;
    EXPECT_TRUE(ran.err.ends_with("Error: Tolvex's root CA is trusted by the system's certificate store, but not by "
                                  "the browsers' own databases (certutil is not installed): fix what is said above, "
                                  "then run `tolvex trust` again.\n"))
        << ran.err;
    EXPECT_NE(sudo_log().find("update-ca-certificates"), std::string::npos);
    EXPECT_NE(slurp(bundle_).find("BEGIN CERTIFICATE"), std::string::npos);

    fake_.reset();
    const Ran doctored = cli::testing::run_tolvex(on_data({"--json", "doctor"}), options);
    const auto checks = browser_checks(doctored);
    ASSERT_EQ(checks.size(), 1u) << doctored.out;
    EXPECT_EQ(checks[0]["status"], "warn");
    EXPECT_EQ(checks[0]["message"], "Can't check whether browsers trust Tolvex's root CA: certutil is not installed "
                                    "(sudo apt install libnss3-tools)");
}

// Debian's own Firefox: the profile is the one `firefox-esr` made itself
// (where it puts them: the configuration directory, $XDG_CONFIG_HOME or
// ~/.config), and after `trust` the browser loads a page served with a
// certificate of the local root.
class TrustInDebiansFirefoxE2e : public TrustE2e {
protected:
    void SetUp() override {
        TrustE2e::SetUp();
        if (!test::nss_tools_present()) {
            GTEST_SKIP() << "certutil and vfychain are missing (scripts/install-deps installs libnss3-tools)";
        }
        if (test::run_shell("command -v firefox-esr >/dev/null").status != 0) {
            GTEST_SKIP() << "firefox-esr is missing (scripts/install-test-deps installs it)";
        }
        answer("export_root_ca_certificate", ::tolvex::json::Value());
        fs::create_directories(cert().parent_path());
        ca_.write_ca(cert());
    }
    // firefox-esr headless as the test's user: HOME, and XDG_CONFIG_HOME
    // when `config` names one; what it printed when it failed.
    test::ShellRun firefox(const std::optional<fs::path>& config, const std::string& args) const {
        std::string env = "env -i HOME=" + test::single_quoted(home().string()) + " PATH=/usr/bin:/bin";
        if (config) {
            env += " XDG_CONFIG_HOME=" + test::single_quoted(config->string());
        }
        return test::run_shell("cd " + test::single_quoted(root_.string()) + " && " + env +
                               " timeout 60 firefox-esr --headless " + args + " 2>&1");
    }
    // The directory of the profile named `name` that Firefox made below
    // `dir`: "<salt>.<name>".
    static std::optional<fs::path> profile_named(const fs::path& dir, const std::string& name) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir, ec)) {
            if (entry.is_directory() && entry.path().filename().string().ends_with("." + name)) {
                return entry.path();
            }
        }
        return std::nullopt;
    }

    const test::TestCa ca_ = test::TestCa::create();
};

TEST_F(TrustInDebiansFirefoxE2e, TheProfileFirefoxMadeTrustsTheRootAndLoadsThePage) {
    // Where the configuration directory is: the default, and one named by
    // XDG_CONFIG_HOME (the home directory's .config then stays empty).
    struct Case {
        const char* what;
        std::optional<fs::path> config;
        std::string profile;
    };
    const Case cases[] = {{"XDG_CONFIG_HOME unset", std::nullopt, "esr"},
                          {"XDG_CONFIG_HOME set", root_ / "config", "moved"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path base = c.config.value_or(home() / ".config") / "mozilla" / "firefox";
        const auto made = firefox(c.config, "-CreateProfile " + c.profile);
        ASSERT_EQ(made.status, 0) << made.output;
        const auto dir = profile_named(base, c.profile);
        ASSERT_TRUE(dir) << "no profile under " << base << ": " << made.output;
        // One run makes the profile's certificate database, as a user's
        // first start does.
        const auto first = firefox(c.config, "--profile " + test::single_quoted(dir->string()) + " --screenshot " +
                                                 test::single_quoted((root_ / "first.png").string()) +
                                                 " about:blank");
        ASSERT_EQ(first.status, 0) << first.output;
        ASSERT_TRUE(fs::exists(*dir / "cert9.db"));

        std::map<std::string, std::string> with{{"SSL_CERT_FILE", bundle_.string()},
                                                {"SSL_CERT_DIR", root_.string()}};
        if (c.config) {
            with["XDG_CONFIG_HOME"] = c.config->string();
        }
        const Ran ran = tolvex(on_data({"trust"}), {}, with);
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_NE(ran.out.find("Trusted by Firefox profile " + c.profile + " (" + dir->string() + ")\n"),
                  std::string::npos)
            << ran.out;
        const std::string sha1 =
            test::shell_output("openssl x509 -in " + cert().string() + " -outform DER | sha1sum | cut -c1-40");
        EXPECT_THAT(test::nss_listing(*dir), ::testing::ContainsRegex("\nTolvex Local CA " + sha1.substr(0, 40) +
                                                                        " +C,, *\n"));

        // The browser itself: the page of a server whose certificate the
        // local root issued is fetched and drawn.
        test::HttpsServer server(ca_);
        server.serve_bytes("/", "<!doctype html><title>served</title><p>served</p>", 200,
                           {{"Content-Type", "text/html"}});
        // The picture's path is absolute: Firefox writes none for a relative
        // one.
        const auto loaded = firefox(c.config, "--profile " + test::single_quoted(dir->string()) + " --screenshot " +
                                                  test::single_quoted((root_ / "page.png").string()) + " " +
                                                  server.url("/"));
        EXPECT_EQ(loaded.status, 0) << loaded.output;
        const auto requests = server.requests();
        EXPECT_TRUE(std::ranges::any_of(requests, [](const auto& r) { return r.target == "/"; })) << loaded.output;
        EXPECT_TRUE(fs::exists(root_ / "page.png"));
        fs::remove(root_ / "page.png");
    }

    // Doctor sees each profile, trusted.
    fake_.reset();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::map<std::string, std::string> with;
        if (c.config) {
            with["XDG_CONFIG_HOME"] = c.config->string();
        }
        const auto dir = profile_named(c.config.value_or(home() / ".config") / "mozilla" / "firefox", c.profile);
        ASSERT_TRUE(dir);
        const Ran doctored = tolvex(on_data({"--json", "doctor"}), {}, with);
        EXPECT_NE(doctored.out.find("Firefox profile " + c.profile + ": Tolvex's root CA is trusted (" +
                                    dir->string() + ")"),
                  std::string::npos)
            << doctored.out;
    }
}

// The README's road across the system install, as the helper sees it: the
// real helper's socket belongs to its group, the user is in that group in
// this machine's group database, and the daemon was started by a process
// without it. `up`, `doctor` and `trust` give the one diagnosis of that
// refusal and its one step, fitted to the session that asks: a session with
// the group restarts the daemon, a session without it logs in again first.
class TrustWithTheHelperRefusingE2e : public DaemonE2e {
protected:
    static constexpr gid_t kGroup = 64000;

    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root: the helper runs as root and the user as nobody";
        }
        DaemonE2e::SetUp();
        if (!with_system_install()) {
            GTEST_SKIP() << "no private application root here";
        }
        if (::getgrgid(kGroup) != nullptr || ::getgrnam("tolvex") != nullptr) {
            GTEST_SKIP() << "this machine has a group " << kGroup << " or tolvex already";
        }
        // The group database in this test's mount namespace (its own, made
        // for the application root) lists nobody in the helper's group.
        const fs::path group = root_ / "group";
        std::ofstream(group) << slurp("/etc/group") << "tolvex:x:" << kGroup << ":nobody\n";
        fs::permissions(group, fs::perms(0644));
        ASSERT_EQ(::mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
        group_mounted_ = true;
        const fs::path sys = root_ / "sys";
        fs::create_directories(sys / "etc");
        std::ofstream(sys / "etc/group") << "root:x:0:\ntolvex:x:" << kGroup << ":nobody\n";
        std::ofstream(sys / "etc/passwd") << "root:x:0:0:root:/root:/bin/sh\n";
        // The user's own home and data directory, below a root it can reach.
        fs::permissions(root_, fs::perms(0755));
        fs::remove_all(root_ / "home");
        (void)test::unprivileged_dir(root_, "home");
        (void)test::unprivileged_dir(root_, "d");
        // A sudo that only records: nothing may get as far as asking.
        std::ofstream(root_ / "bin" / "sudo") << "#!/bin/sh\necho \"$*\" >> " << (root_ / "sudo.log").string()
                                               << "\nexit 1\n";
        fs::permissions(root_ / "bin" / "sudo", fs::perms(0755));
        fs::permissions(root_ / "bin" / "systemctl", fs::perms(0755));

        cli::testing::RunOptions options;
        options.env = env();
        helper_ = cli::testing::spawn_tolvex({"--socket", socket().string(), "--root", sys.string()}, options,
                                             "/dev/null", root_ / "helper.err", test::kTolvexHelperPath);
        ASSERT_TRUE(eventually(
            [&] {
                auto reply = helper_protocol::call(socket(), helper_protocol::Request::ping(), 2000ms,
                                                   helper_protocol::PeerCheck::RequireRoot);
                return reply && helper_protocol::decode_ping_reply(reply->bytes).value_or(false);
            },
            10s))
            << slurp(root_ / "helper.err");
        struct stat st {};
        ASSERT_EQ(::stat(socket().c_str(), &st), 0);
        ASSERT_EQ(st.st_gid, kGroup);
    }
    void TearDown() override {
        if (helper_ > 0) {
            ::kill(helper_, SIGKILL);
            int status = 0;
            ::waitpid(helper_, &status, 0);
        }
        DaemonE2e::TearDown();
        if (group_mounted_) {
            (void)::umount("/etc/group");
        }
    }

    fs::path socket() const { return root_ / "h.sock"; }

    // `tolvex --data-dir <d> args...` as nobody, in a session with the
    // helper's group or without it.
    Ran as_user(bool with_group, std::vector<std::string> args) {
        std::vector<std::string> argv{"--reuid", "65534", "--regid", "65534"};
        if (with_group) {
            argv.insert(argv.end(), {"--groups", std::to_string(kGroup)});
        } else {
            argv.emplace_back("--clear-groups");
        }
        argv.emplace_back(test::kTolvexPath);
        for (auto& arg : on_data(std::move(args))) {
            argv.push_back(std::move(arg));
        }
        cli::testing::RunOptions options;
        options.env = env();
        options.env["TOLVEX_HELPER_SOCKET"] = socket().string();
        options.cwd = root_ / "home";
        const pid_t pid =
            cli::testing::spawn_tolvex(argv, options, root_ / "user.out", root_ / "user.err", "/usr/bin/setpriv");
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
        }
        Ran ran;
        ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        ran.out = slurp(root_ / "user.out");
        ran.err = slurp(root_ / "user.err");
        return ran;
    }

    // The block that names the System helper's step, from its "failed"
    // line up to the end of its "what to try".
    static std::string helper_block(const std::string& text) {
        const auto at = text.find("failed System helper -- ");
        if (at == std::string::npos) {
            return {};
        }
        auto end = text.find("\n", at);
        while (end != std::string::npos && end + 1 < text.size() && text[end + 1] == ' ') {
            end = text.find("\n", end + 1);
        }
        return text.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
    }

    pid_t helper_ = -1;
    bool group_mounted_ = false;
};

TEST_F(TrustWithTheHelperRefusingE2e, TrustGivesTheStepUpAndDoctorGive) {
    struct Session {
        const char* what;
        bool with_group;
        std::string step;
    };
    const Session sessions[] = {
        {"a session from before joining", false,
         "This session started before nobody joined the group tolvex: log in again (or run `newgrp tolvex`), then "
         "restart Tolvex's daemon"},
        {"a new login", true, "Restart Tolvex's daemon"},
    };
    // The first `up` starts the daemon, from a session without the group:
    // the daemon keeps the groups it started with.
    for (const Session& session : sessions) {
        SCOPED_TRACE(session.what);
        const Ran up = as_user(session.with_group, {"up"});
        EXPECT_EQ(up.status, 1) << up.out << up.err;
        const std::string said = helper_block(up.out + up.err);
        EXPECT_NE(said.find("Tolvex's daemon started before nobody joined the group tolvex, so the system helper "
                            "refuses its calls."),
                  std::string::npos)
            << up.out << up.err;
        EXPECT_NE(said.find(session.step), std::string::npos) << said;
        EXPECT_NE(said.find("tolvex daemon stop && tolvex up"), std::string::npos) << said;

        const Ran doctor = as_user(session.with_group, {"--json", "doctor"});
        const auto checks = nlohmann::json::parse(doctor.out, nullptr, false);
        ASSERT_TRUE(checks.is_object()) << doctor.out << doctor.err;
        for (const auto& check : checks["checks"]) {
            if (check["name"] == "system_helper") {
                EXPECT_NE(check["message"].get<std::string>().find(session.step), std::string::npos) << check.dump();
            }
        }

        // `trust` says what `up` says, word for word, and runs nothing.
        const Ran trust = as_user(session.with_group, {"trust"});
        EXPECT_EQ(trust.status, 1) << trust.out << trust.err;
        EXPECT_EQ(helper_block(trust.err), said) << trust.err;
        for (const char* wrong : {"caddy", "Caddy", "run `tolvex up`"}) {
            EXPECT_EQ(trust.err.find(wrong), std::string::npos) << wrong << ": " << trust.err;
        }
        EXPECT_FALSE(fs::exists(root_ / "sudo.log"));
    }
}

} // namespace
} // namespace tolvex::e2e
