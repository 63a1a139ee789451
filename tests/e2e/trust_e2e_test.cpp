// `tolvex trust` through the built program against a scripted daemon, with a
// stand-in `sudo` first on the PATH that records what it is asked to run and
// installs into a bundle of the test's that OpenSSL reads as the system's
// store (SSL_CERT_FILE).

#include "scripted_daemon.hpp"
#include "support/self_signed_root.hpp"
#include "support/shell.hpp"

#include <string>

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
        std::ofstream(sudo) << "#!/bin/sh\necho \"$*\" >> " << (root_ / "sudo.log").string()
                            << "\n[ -e " << (root_ / "cancel").string()
                            << " ] && { echo 'sudo: a terminal is required to read the password; either use the -S "
                               "option to read from standard input or configure an askpass helper' >&2; exit 1; }\n"
                            << "if [ \"$1\" = install ]; then cat \"$5\" >> " << bundle_.string() << "; fi\n";
        fs::permissions(sudo, fs::perms::owner_all);
    }
    Ran trust(std::vector<std::string> args) {
        return tolvex(on_data(std::move(args)), {}, {{"SSL_CERT_FILE", bundle_.string()}, {"SSL_CERT_DIR", root_.string()}});
    }
    std::string sudo_log() const { return slurp(root_ / "sudo.log"); }
    fs::path cert() const { return data_ / "caddy" / "root-ca.crt"; }

    fs::path bundle_;
};

TEST_F(TrustE2e, WithTheProxyDownNothingIsRun) {
    refuse("export_root_ca_certificate");
    const Ran ran = trust({"trust"});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, "Error: couldn't export Tolvex's root CA — make sure HTTPS is enabled and infrastructure is up "
                       "(run `tolvex up`)\n  Caused by: daemon error [-32000]: nope\n");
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
                       "Tolvex's root CA is now trusted. Restart your browser for it to take effect.\n");
    EXPECT_EQ(sudo_log(), "install -D -m 0644 " + cert().string() +
                              " /usr/local/share/ca-certificates/tolvex/tolvex-local-ca-" + sha1.substr(0, 40) + "-uid" +
                              std::to_string(::getuid()) +
                              ".crt\nsh -c umask 077 && exec flock /run/tolvex-ca-rebuild.lock update-ca-certificates\n");
    ASSERT_EQ(params_of("export_root_ca_certificate").size(), 1u);
    EXPECT_EQ(params_of("export_root_ca_certificate")[0], ::tolvex::json::Value::object({{"reconcile", true}}));

    // Machine-readable: nothing before the prompt, one line after.
    const Ran json = trust({"--json", "trust"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out, "{\"message\":\"Tolvex's root CA is now trusted. Restart your browser for it to take "
                        "effect.\",\"trusted\":true}\n");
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
    EXPECT_TRUE(asked.starts_with("install -D -m 0644 " + cert().string() + " ")) << asked;
    EXPECT_EQ(std::count(asked.begin(), asked.end(), '\n'), 1) << asked;

    // Exported but gone: said so, nothing run.
    fs::remove(cert());
    fs::remove(root_ / "sudo.log");
    const Ran missing = trust({"trust"});
    EXPECT_EQ(missing.err, "Error: root CA not found at " + cert().string() + " even after export\n");
    EXPECT_FALSE(fs::exists(root_ / "sudo.log"));
}

} // namespace
} // namespace tolvex::e2e
