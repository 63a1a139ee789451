// `tolvex uninstall --force` through the built program after the same test
// really installed the shims, the completion line and the local root: a
// temporary HOME and a temporary machine root (seen by the program in a
// private mount namespace), stand-in `sudo`, `systemctl`
// and `pgrep` first on the PATH, and orphaned reverse-proxy and DNS programs
// started from the data directory next to an editor open on one of its files.

#include "scripted_daemon.hpp"
#include "support/https_server.hpp"
#include "support/nss_db.hpp"
#include "support/self_signed_root.hpp"

#include <nlohmann/json.hpp>

#include <csignal>
#include <set>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace tolvex::e2e {
namespace {

std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        names.insert(fs::relative(entry.path(), dir).string());
    }
    return names;
}

void put(const fs::path& path, const std::string& text, bool executable = false) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    if (executable) {
        fs::permissions(path, fs::perms::owner_all);
    }
}

// `program` (a copy of /bin/sh) in its own process group, its command line
// naming `file`.
pid_t start_as(const fs::path& program, const std::string& file) {
    std::vector<std::string> words{program.string(), "-c", "sleep 60; :", file};
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    ::posix_spawn(&pid, argv[0], nullptr, &attr, argv.data(), environ);
    ::posix_spawnattr_destroy(&attr);
    return pid;
}

class UninstallE2e : public ScriptedDaemonE2e {
protected:
    void SetUp() override {
        ScriptedDaemonE2e::SetUp();
        sys_ = root_ / "sys";
        home_ = root_ / "home";
        // What a machine has before Tolvex: the system directories, and a
        // profile of the user's own.
        for (const char* dir : {"opt", "usr/local/bin", "usr/local/share/ca-certificates", "etc/systemd/system",
                                "etc/systemd/resolved.conf.d", "usr/lib/systemd/user"}) {
            fs::create_directories(sys_ / dir);
        }
        fs::create_directories(home_ / ".cache");
        put(home_ / ".bashrc", "alias ll='ls -l'\n");
        // sudo: `install` goes below the machine root (as `tolvex trust`
        // asks for the system store), credentials are there, the rest runs.
        put(root_ / "bin" / "sudo",
            "#!/bin/sh\necho \"sudo $*\" >> " + log() + "\ncase \"$1\" in\n" +
                "  install) exec install -D -m 0644 \"$5\" \"" + sys_.string() + "$6\" ;;\n" +
                "  -n|-v) exit 0 ;;\n" +
                // The rebuild in the machine's turn: its lock is the machine's,
                // so the stand-in runs without it.
                "  sh) exec update-ca-certificates ;;\nesac\nexec \"$@\"\n",
            true);
        // systemctl: the helper's unit exists while its file does.
        put(root_ / "bin" / "systemctl",
            "#!/bin/sh\necho \"systemctl $*\" >> " + log() + "\n[ \"$1\" = cat ] && exec test -e " +
                (sys_ / "etc/systemd/system/tolvex-helper.service").string() + "\n[ \"$1\" = --user ] && exit 1\nexit 0\n",
            true);
        put(root_ / "bin" / "pgrep", "#!/bin/sh\nexit 1\n", true);
        // update-ca-certificates: the bundle OpenSSL reads (SSL_CERT_FILE)
        // made again from the store.
        put(root_ / "bin" / "update-ca-certificates",
            "#!/bin/sh\necho update-ca-certificates >> " + log() + "\ncat " +
                (sys_ / "usr/local/share/ca-certificates/tolvex").string() + "/*.crt > " +
                (root_ / "bundle.pem").string() + " 2>/dev/null\nexit 0\n",
            true);
    }
    void TearDown() override {
        for (pid_t pid : started_) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ScriptedDaemonE2e::TearDown();
    }
    std::string log() const { return (root_ / "calls.log").string(); }
    Ran run(std::vector<std::string> args) {
        return tolvex(on_data(std::move(args)), {},
                      {{"SHELL", "/bin/bash"}, {"SSL_CERT_FILE", (root_ / "bundle.pem").string()}}, sys_);
    }
    pid_t start(const std::string& name, const fs::path& file) {
        fs::create_directories(root_ / "progs");
        if (!fs::exists(root_ / "progs" / name)) {
            fs::copy_file("/bin/sh", root_ / "progs" / name);
        }
        const pid_t pid = start_as(root_ / "progs" / name, file.string());
        started_.push_back(pid);
        return pid;
    }
    // How `pid` ended: its signal, or 0 while it still runs.
    static int ended_by(pid_t pid) {
        int status = 0;
        for (int i = 0; i < 50; ++i) {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
            }
            ::usleep(20 * 1000);
        }
        return 0;
    }

    fs::path sys_;
    fs::path home_;
    std::vector<pid_t> started_;
};

TEST_F(UninstallE2e, RemovesWhatTheInstallStepsWroteAndNothingElse) {
    // A Firefox profile whose database holds a root of the user's own.
    ASSERT_TRUE(test::nss_tools_present()) << "scripts/install-deps installs libnss3-tools";
    const fs::path firefox = home_ / ".mozilla/firefox/p.default-release";
    put(home_ / ".mozilla/firefox/profiles.ini", "[Profile0]\nName=default-release\nIsRelative=1\nPath=p.default-release\n");
    ASSERT_TRUE(test::make_nss_database(firefox));
    test::write_self_signed_root(root_ / "other.pem", "Someone Else's CA");
    ASSERT_TRUE(test::add_to_nss_database(firefox, "Someone Else", root_ / "other.pem"));
    const std::string firefox_before = test::nss_listing(firefox);
    // And one where Debian's firefox-esr keeps its profiles: the
    // configuration directory.
    const fs::path esr = home_ / ".config/mozilla/firefox/q.default-esr";
    put(home_ / ".config/mozilla/firefox/profiles.ini", "[Profile0]\nName=default-esr\nIsRelative=1\nPath=q.default-esr\n");
    ASSERT_TRUE(test::make_nss_database(esr));
    const std::string esr_before = test::nss_listing(esr);
    const std::set<std::string> home_before = listing(home_);
    const std::set<std::string> sys_before = listing(sys_);

    // Install: shims with the profile patched, the completion line, the
    // local root in the system store, the helper's units and a resolver
    // drop-in of the helper's.
    ASSERT_EQ(run({"install-shims", "--patch-profile"}).status, 0);
    ASSERT_EQ(run({"completions", "--patch-profile"}).status, 0);
    const std::string profile = cli::testing::slurp(home_ / ".bashrc");
    ASSERT_NE(profile.find("COMPLETE=bash tolvex"), std::string::npos) << profile;
    ASSERT_NE(profile.find((data_ / "shims").string()), std::string::npos) << profile;
    answer("export_root_ca_certificate", ::tolvex::json::Value());
    const test::TestCa ca = test::TestCa::create({"web.test"});
    fs::create_directories(data_ / "caddy");
    ca.write_ca(data_ / "caddy" / "root-ca.crt");
    const fs::path leaf = root_ / "web.test.pem";
    put(leaf, ca.leaf_cert_pem);
    const Ran trusted = run({"trust"});
    EXPECT_EQ(trusted.status, 0) << trusted.out << trusted.err;
    const fs::path store = sys_ / "usr/local/share/ca-certificates/tolvex";
    ASSERT_TRUE(fs::exists(store)) << cli::testing::slurp(log()) << trusted.out << trusted.err;
    ASSERT_EQ(listing(store).size(), 1u);
    // The browsers' databases: the shared one made, the profile's added to.
    const fs::path nssdb = home_ / ".pki/nssdb";
    for (const fs::path& db : {nssdb, firefox, esr}) {
        const auto verified = test::nss_verify_server(db, leaf);
        EXPECT_EQ(verified.status, 0) << db << ": " << verified.output << trusted.out << trusted.err;
    }
    put(sys_ / "etc/systemd/system/tolvex-helper.service", "[Service]\n");
    put(sys_ / "etc/systemd/system/tolvex-helper.socket", "[Socket]\n");
    put(sys_ / "etc/systemd/resolved.conf.d/tolvex-test.conf",
        "# Tolvex — auto-generated resolver for .test domains\n[Resolve]\nDNS=127.0.0.1:5354\nDomains=~test\n");
    put(data_ / "config.json", R"({"schema_version": 1, "data": {"tld": "test"}})");
    put(home_ / ".cache" / "tolvex" / "catalog.json", "{}");

    const pid_t caddy = start("caddy", data_ / "caddy" / "config.json");
    const pid_t dnsmasq = start("dnsmasq", data_ / "dns" / "dnsmasq.conf");
    const pid_t editor = start("vi", data_ / "caddy" / "config.json");
    ::usleep(100 * 1000);

    const Ran ran = run({"--json", "uninstall", "--force"});
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    for (const char* done : {"Unregistered privileged helper", "Stopped orphaned processes",
                             "CA certificate (system certificate store)",
                             "CA certificate (browsers' databases; ~/.pki/nssdb and the profiles themselves stay)",
                             "DNS resolver files", "shell profile block", "data directory", "caches (~/.cache/tolvex)",
                             // Removed with the helper's teardown, before their own steps.
                             "helper socket unit", "helper service unit"}) {
        EXPECT_NE(ran.out.find(std::string("  ✓ ") + done + "\n"), std::string::npos)
            << done << "\n"
            << ran.out;
    }
    EXPECT_NE(ran.out.find("Stopped Tolvex daemon  (daemon not running)\n"),
              std::string::npos);
    EXPECT_NE(ran.out.find("\nTolvex has been completely removed.\n{\n"),
              std::string::npos)
        << ran.out;
    const auto doc = nlohmann::json::parse(ran.out.substr(ran.out.find("\n{\n") + 1));
    EXPECT_EQ(doc, nlohmann::json::parse(R"({"app_bundles_left": [], "helper_cleared": true,
        "incomplete_because": null, "kept_data": false, "removed": true, "warnings": false})"));

    EXPECT_EQ(ended_by(caddy), SIGKILL);
    EXPECT_EQ(ended_by(dnsmasq), SIGKILL);
    EXPECT_EQ(ended_by(editor), 0) << "an editor open on a file of the data directory survives";

    // Nothing of Tolvex is left, and everything else is as it was: the
    // browsers no longer accept the site, the profile holds what it held,
    // and the shared database stays as the browsers would have made it.
    for (const fs::path& db : {nssdb, firefox, esr}) {
        const auto verified = test::nss_verify_server(db, leaf);
        EXPECT_NE(verified.status, 0) << db;
        EXPECT_NE(verified.output.find("issuer is not recognized"), std::string::npos) << db << ": " << verified.output;
    }
    EXPECT_EQ(test::nss_listing(firefox), firefox_before);
    EXPECT_EQ(test::nss_listing(esr), esr_before);
    EXPECT_EQ(test::nss_listing(nssdb).find("Tolvex"), std::string::npos);
    EXPECT_FALSE(fs::exists(data_));
    std::set<std::string> home_expected = home_before;
    for (const char* made : {".pki", ".pki/nssdb", ".pki/nssdb/cert9.db", ".pki/nssdb/key4.db", ".pki/nssdb/pkcs11.txt"}) {
        home_expected.insert(made);
    }
    EXPECT_EQ(listing(home_), home_expected);
    EXPECT_EQ(listing(sys_), sys_before);
    EXPECT_TRUE(cli::testing::slurp(home_ / ".bashrc").starts_with("alias ll='ls -l'"));
    EXPECT_EQ(cli::testing::slurp(home_ / ".bashrc").find("tolvex"), std::string::npos);
    const std::string calls = cli::testing::slurp(log());
    EXPECT_NE(calls.find("sudo systemctl disable --now tolvex-helper.socket tolvex-helper.service\n"),
              std::string::npos)
        << calls;
    EXPECT_NE(calls.find("sudo sh -c umask 077 && exec flock /run/tolvex-ca-rebuild.lock update-ca-certificates\n"
                         "update-ca-certificates\n"),
              std::string::npos)
        << calls;
}

} // namespace
} // namespace tolvex::e2e
