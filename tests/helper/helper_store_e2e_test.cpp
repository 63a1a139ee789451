// The real helper's work on the system certificate store and on the
// machine-wide command-line program, in a temporary tree.

#include "helper/certificates.hpp"
#include "helper/helper.hpp"
#include "helper/helper_fixture.hpp"

#include "support/files.hpp"
#include "support/process_group.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace tolvex::test {
namespace {

using helper_protocol::Request;
using helper_protocol::StatusReply;
using ::testing::HasSubstr;
using ::testing::Not;

void run(const std::string& command) {
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

class HelperStoreTest : public HelperTest {
protected:
    HelperStoreTest() : certs_(tmp_ / "certs"), store_(at("/usr/local/share/ca-certificates/tolvex")) {
        std::filesystem::create_directories(certs_);
        std::filesystem::create_directories(store_);
        // The tree update-ca-certificates is pointed at, with a root of the
        // distribution's listed in its configuration as on a real system (so
        // that every rebuild writes a bundle).
        for (auto dir : {"/usr/share/ca-certificates/dist", "/etc/ssl/certs", "/etc/ca-certificates/update.d"}) {
            std::filesystem::create_directories(at(dir));
        }
        std::filesystem::copy_file(self_signed("dist", "Distribution Root"),
                                   at("/usr/share/ca-certificates/dist/dist.crt"));
        write_text(at("/etc/ca-certificates.conf"), "dist/dist.crt\n");
    }

    // A fresh self-signed certificate with common name `cn`; its PEM path.
    std::filesystem::path self_signed(const std::string& name, const std::string& cn) {
        const auto cert = certs_ / (name + ".pem");
        run(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                        "-subj '/CN={}' -keyout {} -out {}",
                        cn, (certs_ / (name + ".key")).string(), cert.string()));
        return cert;
    }

    // A "Tolvex Local CA" certificate issued by another authority.
    std::filesystem::path issued(const std::string& name) {
        const auto issuer = self_signed(name + "-issuer", "Other CA");
        const auto key = certs_ / (name + ".key");
        const auto csr = certs_ / (name + ".csr");
        const auto cert = certs_ / (name + ".pem");
        run(fmt::format("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                        "-subj '/CN=Tolvex Local CA' -keyout {} -out {}",
                        key.string(), csr.string()));
        run(fmt::format("openssl x509 -req -days 2 -in {} -CA {} -CAkey {} -CAcreateserial -out {}", csr.string(),
                        issuer.string(), (certs_ / (name + "-issuer.key")).string(), cert.string()));
        return cert;
    }

    void put_in_store(const std::filesystem::path& cert, const std::string& name) {
        std::filesystem::copy_file(cert, store_ / ("tolvex-local-ca-" + name + ".crt"));
    }

    std::vector<std::string> store_files() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(store_)) {
            out.push_back(e.path().filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    std::filesystem::path root_ca_path() const { return root_home_ / ".tolvex/caddy/root-ca.crt"; }
    std::filesystem::path bundle() const { return at("/etc/ssl/certs/ca-certificates.crt"); }

    // Runs update-ca-certificates on the tree, as `tolvex trust` does after
    // it installed a root.
    void rebuild() {
        run(fmt::format("/usr/sbin/update-ca-certificates --certsconf {} --certsdir {} --localcertsdir {} "
                        "--certbundle ca-certificates.crt --etccertsdir {} --hooksdir {}",
                        at("/etc/ca-certificates.conf").string(), at("/usr/share/ca-certificates").string(),
                        at("/usr/local/share/ca-certificates").string(), at("/etc/ssl/certs").string(),
                        at("/etc/ca-certificates/update.d").string()));
    }

    // A root of root's in the store and in the bundle, as after `tolvex
    // trust`; its PEM file.
    std::filesystem::path trusted_root() {
        const auto mine = self_signed("mine", "Tolvex Local CA");
        put_in_store(mine, "aaaa-uid0");
        write_text(root_ca_path(), read_text(mine));
        rebuild();
        EXPECT_THAT(read_text(bundle()), HasSubstr(read_text(mine))) << "trusted, as after `tolvex trust`";
        return mine;
    }

    // A hook of update-ca-certificates with the shell `body`.
    void hook(const std::string& name, const std::string& body) {
        write_text(at("/etc/ca-certificates/update.d/" + name), "#!/bin/sh\ncat >/dev/null\n" + body);
        ::chmod(at("/etc/ca-certificates/update.d/" + name).c_str(), 0755);
    }

    std::filesystem::path certs_;
    std::filesystem::path store_;
};

TEST_F(HelperStoreTest, ReconcileDeletesOnlyStaleSelfSignedLocalRootsAndNeverAdds) {
    const auto current = self_signed("current", "Tolvex Local CA");
    put_in_store(self_signed("old1", "Tolvex Local CA"), "old1");
    put_in_store(self_signed("old2", "Tolvex Local CA"), "old2");
    put_in_store(issued("not-self-signed"), "issued");
    put_in_store(self_signed("corp", "Corp Root"), "corp");
    // The daemon's file holds an older root and then the current one: the
    // last block counts.
    write_text(root_ca_path(), read_text(certs_ / "old1.pem") + read_text(current));
    start();

    EXPECT_EQ(status(Request::reconcile_system_ca_certificate(root_ca_path().string())), StatusReply::success());
    EXPECT_EQ(store_files(), (std::vector<std::string>{"tolvex-local-ca-corp.crt", "tolvex-local-ca-issued.crt"}))
        << "the stale roots went, the current one is not added, the others stay";
    EXPECT_TRUE(std::filesystem::exists(bundle())) << "update-ca-certificates ran on the tree";

    // Remove takes every local root, self-signed or not, and nothing else.
    EXPECT_EQ(status(Request::remove_trusted_ca_certificate(root_ca_path().string())), StatusReply::success());
    EXPECT_EQ(store_files(), (std::vector<std::string>{"tolvex-local-ca-corp.crt"}));
}

TEST_F(HelperStoreTest, ReconcileWithTheCurrentRootInPlaceChangesNothing) {
    const auto current = self_signed("current", "Tolvex Local CA");
    put_in_store(current, "current");
    // DER is read as well as PEM.
    run(fmt::format("openssl x509 -in {} -outform DER -out {}", current.string(), (certs_ / "current.der").string()));
    std::filesystem::create_directories(root_ca_path().parent_path());
    std::filesystem::copy_file(certs_ / "current.der", root_ca_path());
    start();

    EXPECT_EQ(status(Request::reconcile_system_ca_certificate(root_ca_path().string())), StatusReply::success());
    EXPECT_EQ(store_files(), (std::vector<std::string>{"tolvex-local-ca-current.crt"}));
    EXPECT_FALSE(std::filesystem::exists(bundle()))
        << "nothing stale in the store nor in the bundle, so update-ca-certificates did not run";
}

// An untrust whose rebuild failed has already deleted the store file: the
// retry finds nothing to delete and must still rebuild, and until a rebuild
// took the root out of the system bundle no answer says it is untrusted.
TEST_F(HelperStoreTest, ARetriedUntrustRebuildsUntilTheRootIsOutOfTheBundle) {
    if (!can_make_mount_namespace()) {
        GTEST_SKIP() << "cannot create a mount namespace here (needs root and unshare)";
    }
    const auto mine = trusted_root();
    const auto runs = tmp_ / "rebuilds";
    hook("count", "echo ran >> " + runs.string() + "\n");

    // The helper sees a stand-in for update-ca-certificates that fails while
    // `broken` exists (a full disk, say) and runs the real program otherwise.
    const auto broken = tmp_ / "broken";
    const auto real = tmp_ / "update-ca-certificates.real";
    const auto stand_in = tmp_ / "update-ca-certificates";
    std::filesystem::copy_file("/usr/sbin/update-ca-certificates", real);
    write_text(stand_in, fmt::format("#!/bin/sh\nif [ -e {} ]; then echo 'cannot write ca-certificates.crt: No "
                                     "space left on device' >&2; exit 1; fi\nexec {} \"$@\"\n",
                                     broken.string(), real.string()));
    ::chmod(stand_in.c_str(), 0755);
    write_text(broken, "");
    start_in_mount_namespace(fmt::format("mount --bind {} /usr/sbin/update-ca-certificates", stand_in.string()));

    const auto untrust = Request::remove_trusted_ca_certificate(root_ca_path().string());
    const std::string failed = "update-ca-certificates failed (exit 1): cannot write ca-certificates.crt";
    EXPECT_THAT(status(untrust).error.value_or("ok"), HasSubstr(failed));
    EXPECT_EQ(store_files(), std::vector<std::string>{}) << "the file went before the rebuild";
    EXPECT_THAT(status(untrust).error.value_or("ok"), HasSubstr(failed))
        << "the retry has nothing to delete, but the root is still in the bundle";
    EXPECT_THAT(read_text(bundle()), HasSubstr(read_text(mine)));

    std::filesystem::remove(broken);
    EXPECT_EQ(status(untrust), StatusReply::success());
    EXPECT_THAT(read_text(bundle()), Not(HasSubstr(read_text(mine))));
    EXPECT_THAT(read_text(bundle()), HasSubstr(read_text(certs_ / "dist.pem")));
    EXPECT_EQ(read_text(runs), "ran\n");

    // Once the bundle is right, another untrust has nothing to rebuild.
    EXPECT_EQ(status(untrust), StatusReply::success());
    EXPECT_EQ(read_text(runs), "ran\n");
}

// Root's own update-ca-certificates takes no lock (dpkg's trigger runs it
// so). One that runs whole while the helper's run is between its last append
// and its move puts the new bundle both appended to in place, and the
// helper's run then exits 1 on the `mv` of a file that is gone: the helper
// runs it again, and the untrust is a success that is true. Both runs are the
// real script; only where the other one runs is chosen, by an `mv` first on
// the PATH of the helper's.
TEST_F(HelperStoreTest, AnUntrustWhoseRunAnotherWholeRunOverlapsRunsItAgain) {
    if (!can_make_mount_namespace()) {
        GTEST_SKIP() << "cannot create a mount namespace here (needs root and unshare)";
    }
    const auto mine = trusted_root();

    const auto real = tmp_ / "update-ca-certificates.real";
    std::filesystem::copy_file("/usr/sbin/update-ca-certificates", real);
    const auto shim = tmp_ / "shim";
    const auto others_hooks = tmp_ / "others-hooks";
    const auto overlapped = tmp_ / "overlapped";
    std::filesystem::create_directories(shim);
    std::filesystem::create_directories(others_hooks);
    write_text(shim / "mv",
               fmt::format("#!/bin/sh\nif [ ! -e {0} ]; then\n  : > {0}\n  {1} --certsconf {2} --certsdir {3} "
                           "--localcertsdir {4} --certbundle ca-certificates.crt --etccertsdir {5} --hooksdir {6} "
                           ">/dev/null 2>&1\nfi\nexec /bin/mv \"$@\"\n",
                           overlapped.string(), real.string(), at("/etc/ca-certificates.conf").string(),
                           at("/usr/share/ca-certificates").string(), at("/usr/local/share/ca-certificates").string(),
                           at("/etc/ssl/certs").string(), others_hooks.string()));
    ::chmod((shim / "mv").c_str(), 0755);
    const auto stand_in = tmp_ / "update-ca-certificates";
    write_text(stand_in, fmt::format("#!/bin/sh\nPATH={}:/usr/sbin:/usr/bin:/sbin:/bin exec {} \"$@\"\n", shim.string(),
                                     real.string()));
    ::chmod(stand_in.c_str(), 0755);
    start_in_mount_namespace(fmt::format("mount --bind {} /usr/sbin/update-ca-certificates", stand_in.string()));

    const auto reply = status(Request::remove_trusted_ca_certificate(root_ca_path().string()));
    EXPECT_EQ(reply.error.value_or("ok"), "ok");
    EXPECT_TRUE(reply.ok);
    EXPECT_TRUE(std::filesystem::exists(overlapped)) << "the other run went first";
    EXPECT_THAT(read_text(bundle()), Not(HasSubstr(read_text(mine))));
    const auto blocks = helper::pem_certificate_blocks(read_text(bundle()));
    EXPECT_EQ(blocks, helper::pem_certificate_blocks(read_text(certs_ / "dist.pem")))
        << "the bundle holds the distribution's root once and nothing else";
}

// update-ca-certificates reports a hook that failed (the Java keystore's,
// say) with an "E:" line and still exits 0: the untrust is a failure, with
// that line.
TEST_F(HelperStoreTest, AHookTheRebuildReportsAsFailedIsAFailure) {
    const auto mine = self_signed("mine", "Tolvex Local CA");
    put_in_store(mine, "aaaa-uid0");
    write_text(root_ca_path(), read_text(mine));
    hook("zz-fail", "exit 3\n");
    start();
    const auto reply = status(Request::remove_trusted_ca_certificate(root_ca_path().string()));
    EXPECT_FALSE(reply.ok);
    EXPECT_THAT(reply.error.value_or(""), HasSubstr("update-ca-certificates reported errors: E: "));
    EXPECT_THAT(reply.error.value_or(""), HasSubstr("/zz-fail exited with code 3."));
}

// A store file that cannot be deleted (a read-only file system here) leaves
// its root trusted: a failure, naming the file.
TEST_F(HelperStoreTest, AStoreFileThatCannotBeDeletedIsAFailure) {
    if (!can_make_mount_namespace()) {
        GTEST_SKIP() << "cannot create a mount namespace here (needs root and unshare)";
    }
    const auto mine = self_signed("mine", "Tolvex Local CA");
    put_in_store(mine, "aaaa-uid0");
    write_text(root_ca_path(), read_text(mine));
    rebuild();
    start_in_mount_namespace(
        fmt::format("mount --bind {0} {0} && mount -o remount,bind,ro {0}", store_.string()));
    const auto reply = status(Request::remove_trusted_ca_certificate(root_ca_path().string()));
    EXPECT_FALSE(reply.ok);
    EXPECT_THAT(reply.error.value_or(""),
                HasSubstr("could not delete " + (store_ / "tolvex-local-ca-aaaa-uid0.crt").string()));
    EXPECT_THAT(reply.error.value_or(""), HasSubstr("Read-only file system"));
    EXPECT_EQ(reply.errno_value, EROFS);
    EXPECT_EQ(store_files(), std::vector<std::string>{"tolvex-local-ca-aaaa-uid0.crt"});
}

TEST_F(HelperStoreTest, RefusesRootCaPathsThatAreNotTheDaemonsOwn) {
    const auto current = self_signed("current", "Tolvex Local CA");
    put_in_store(self_signed("old", "Tolvex Local CA"), "old");
    write_text(root_home_ / "elsewhere/root-ca.crt", read_text(current));
    write_text(root_home_ / ".tolvex/caddy/other.crt", read_text(current));
    write_text(sibling_home_ / ".tolvex/caddy/root-ca.crt", read_text(current));
    // A link swapped in for the file.
    std::filesystem::create_directories(root_home_ / "linked/caddy");
    std::filesystem::create_symlink(certs_ / "current.pem", root_home_ / "linked/caddy/root-ca.crt");
    std::filesystem::create_directories(root_home_ / "dir/caddy/root-ca.crt");
    start();

    for (const auto& path : {root_home_ / "elsewhere/root-ca.crt", root_home_ / ".tolvex/caddy/other.crt",
                             sibling_home_ / ".tolvex/caddy/root-ca.crt", root_home_ / "linked/caddy/root-ca.crt",
                             root_home_ / "dir/caddy/root-ca.crt", root_home_ / "missing/caddy/root-ca.crt"}) {
        EXPECT_EQ(status(Request::reconcile_system_ca_certificate(path.string())),
                  StatusReply::failure("Refusing to reconcile certificate at " + path.string() +
                                       ": not Tolvex's own root-CA path"));
    }
    EXPECT_EQ(status(Request::remove_trusted_ca_certificate((sibling_home_ / "caddy/root-ca.crt").string())),
              StatusReply::failure("Refusing to untrust certificate at " +
                                   (sibling_home_ / "caddy/root-ca.crt").string() +
                                   ": not Tolvex's own root-CA path"));
    write_text(root_ca_path(), "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n");
    EXPECT_EQ(status(Request::reconcile_system_ca_certificate(root_ca_path().string())),
              StatusReply::failure("Couldn't read a valid certificate from " + root_ca_path().string()));
    EXPECT_EQ(store_files(), (std::vector<std::string>{"tolvex-local-ca-old.crt"}));

    // A caller whose passwd entry has no home.
    EXPECT_EQ(helper_protocol::decode_status_reply(
                  call_as(65532, 65532, Request::reconcile_system_ca_certificate(root_ca_path().string()))),
              StatusReply::failure("Refusing to reconcile certificate: could not resolve the connecting user's home"));
}

// The rebuild of the system bundle runs Debian's hooks, the Java keystore's
// among them, which take tens of seconds: the helper waits for it (a hook
// slower than the helper's old 8 s bound here) and answers only then.
TEST_F(HelperStoreTest, WaitsForTheRebuildAndItsHooksBeforeAnswering) {
    const auto current = self_signed("current", "Tolvex Local CA");
    put_in_store(self_signed("old", "Tolvex Local CA"), "old");
    write_text(root_ca_path(), read_text(current));
    const auto done = tmp_ / "hook-done";
    write_text(at("/etc/ca-certificates/update.d/slow"),
               "#!/bin/sh\ncat >/dev/null\nsleep 9\necho finished > " + done.string() + "\n");
    ::chmod(at("/etc/ca-certificates/update.d/slow").c_str(), 0755);
    start();
    auto reply = helper_protocol::call(socket_, Request::reconcile_system_ca_certificate(root_ca_path().string()),
                                       60000ms);
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    EXPECT_EQ(helper_protocol::decode_status_reply(reply->bytes), StatusReply::success());
    EXPECT_EQ(read_text(done), "finished\n") << "the hook ran to its end before the reply";
}

// A rebuild that does not finish within the helper's bound is a failure,
// not a success: the root may still be trusted.
TEST_F(HelperStoreTest, ARebuildThatDoesNotFinishIsAFailure) {
    const auto current = self_signed("current", "Tolvex Local CA");
    put_in_store(self_signed("old", "Tolvex Local CA"), "old");
    write_text(root_ca_path(), read_text(current));
    write_text(at("/etc/ca-certificates/update.d/stuck"), "#!/bin/sh\ncat >/dev/null\nsleep 60\n");
    ::chmod(at("/etc/ca-certificates/update.d/stuck").c_str(), 0755);
    helper::HelperConfig config{helper::SystemPaths(root_), "0.0.0"};
    config.ca_rebuild_timeout = 1000ms;
    helper::HelperLog log(config.paths);
    helper::HelperImpl impl(config, log);
    const helper::Caller root(impl.people().decide(0u));
    const std::string unfinished = "update-ca-certificates did not finish within 1 s and was stopped";
    EXPECT_THAT(impl.reconcile_system_ca_certificate(root_ca_path().string(), root).error.value_or("ok"),
                HasSubstr(unfinished));
    put_in_store(current, "current");
    EXPECT_THAT(impl.remove_trusted_ca_certificate(root_ca_path().string(), root).error.value_or("ok"),
                HasSubstr(unfinished));
}

// The bound is the whole call's, every wait, run and pause within it, since
// the daemon waits for the answer only a little longer; and no run is cut
// short before half of it: a new bundle of root's left for good (by a run
// that was killed) is waited for until half the bound is spent, and the run
// after it has the other half.
TEST_F(HelperStoreTest, AnUntrustAnswersWithinItsBoundAllTold) {
    const auto current = self_signed("current", "Tolvex Local CA");
    put_in_store(self_signed("old", "Tolvex Local CA"), "old");
    write_text(root_ca_path(), read_text(current));
    hook("stuck", "sleep 60\n");
    write_text(at("/etc/ssl/certs/ca-certificates.crt.new"), "");
    helper::HelperConfig config{helper::SystemPaths(root_), "0.0.0"};
    config.ca_rebuild_timeout = 4000ms;
    helper::HelperLog log(config.paths);
    helper::HelperImpl impl(config, log);
    const auto asked = std::chrono::steady_clock::now();
    const auto reply = impl.remove_trusted_ca_certificate(root_ca_path().string(), helper::Caller(impl.people().decide(0u)));
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_THAT(reply.error.value_or("ok"), HasSubstr("update-ca-certificates did not finish within 2 s"));
    EXPECT_GE(took, 4000ms) << "the run had the half of the bound the wait left";
    EXPECT_LT(took, 5500ms) << "the run after the wait had a bound of its own";
    const auto lines = log_lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("was still writing") != std::string::npos;
    })) << "the new bundle left for good was waited for";
}

// A run that fails is run again while half the bound is left, and the run
// after the failures has all that is left of the bound and no more. Here the
// first runs fail (an administrator's root named with a backslash, which the
// script's `read` drops, so that it cannot read the file it found); once four
// have, the file goes, and the next run hangs in a hook.
TEST_F(HelperStoreTest, RunsThatFailAreRunAgainWithinTheBound) {
    const auto current = self_signed("current", "Tolvex Local CA");
    put_in_store(self_signed("old", "Tolvex Local CA"), "old");
    write_text(root_ca_path(), read_text(current));
    const auto unreadable = at("/usr/local/share/ca-certificates/admin\\1.crt");
    std::filesystem::copy_file(self_signed("admin", "Admin Root"), unreadable);
    hook("stuck", "sleep 60\n");
    helper::HelperConfig config{helper::SystemPaths(root_), "0.0.0"};
    config.ca_rebuild_timeout = 6000ms;
    helper::HelperLog log(config.paths);
    helper::HelperImpl impl(config, log);
    const auto again = [&] {
        const auto lines = log_lines();
        return std::count_if(lines.begin(), lines.end(),
                             [](const std::string& line) { return line.find("running it again") != std::string::npos; });
    };
    std::atomic<bool> answered = false;
    std::thread mend([&] {
        while (!answered && again() < 4) {
            std::this_thread::sleep_for(5ms);
        }
        std::filesystem::remove(unreadable);
    });
    const auto asked = std::chrono::steady_clock::now();
    const auto reply = impl.remove_trusted_ca_certificate(root_ca_path().string(), helper::Caller(impl.people().decide(0u)));
    const auto took = std::chrono::steady_clock::now() - asked;
    answered = true;
    mend.join();
    EXPECT_GE(again(), 4) << "the failed runs were run again";
    EXPECT_THAT(reply.error.value_or("ok"), HasSubstr("update-ca-certificates did not finish within"));
    EXPECT_GE(took, 6000ms) << "the run after the failures had all that was left of the bound";
    EXPECT_LT(took, 7000ms) << "and no more";
}

// No process holds a member's untrust waiting, whatever its name, words or
// uids: not root's run of the script that wrote this bundle and runs its
// hooks, not another program of root's under the script's name, not a
// user's set-uid program that turned every uid of its to root's under the
// script's name with the script's path among its words. Only the new bundle
// a run of root's is writing beside this one is waited for, a while: one
// that goes is waited for until it goes, and one left for good (by a run
// that was killed) for a bounded time, after which the rebuild mends what
// it spoils. Every untrust ends with the bundle whole.
TEST_F(HelperStoreTest, OnlyANewBundleOfRootsHoldsTheTurnAndThatForABoundedTime) {
    start();
    const auto ours = at("/etc/ssl/certs");
    const auto new_bundle = at("/etc/ssl/certs/ca-certificates.crt.new");
    // The real script, held in a hook of its own for as long as it is let,
    // with every source in the tree: it wrote the bundle and moved it into
    // place.
    const auto hooks = tmp_ / "held-hooks";
    std::filesystem::create_directories(hooks);
    const auto in_hooks = tmp_ / "in-hooks";
    write_text(hooks / "hold", fmt::format("#!/bin/sh\ncat >/dev/null\n: > {}\nwhile :; do sleep 0.05; done\n",
                                           in_hooks.string()));
    ::chmod((hooks / "hold").c_str(), 0755);
    const std::string script = fmt::format(
        "/usr/sbin/update-ca-certificates --certsconf {} --certsdir {} --localcertsdir {} --hooksdir {} "
        "--etccertsdir {}",
        at("/etc/ca-certificates.conf").string(), at("/usr/share/ca-certificates").string(),
        at("/usr/local/share/ca-certificates").string(), hooks.string(), ours.string());
    const auto bin = tmp_ / "bin";
    std::filesystem::create_directories(bin);
    write_text(bin / "update-ca-certificates", "#!/bin/sh\nwhile :; do sleep 0.05; done\n");
    ::chmod((bin / "update-ca-certificates").c_str(), 0755);
    const auto standin = set_uid_root_standin(tmp_ / "setuid", "update-ca-certificates");
    const std::string as_user = fmt::format("setpriv --reuid {0} --regid {1} --clear-groups", kUserUid, kUserGid);

    // How long root's new bundle stays beside the bundle.
    constexpr auto kNoNewBundle = 0ms;
    constexpr auto kForGood = -1ms;
    struct Row {
        std::string what;
        std::string shell; // runs a process of every uid root's with `exec`; empty: none
        std::chrono::milliseconds new_bundle_for;
        std::chrono::milliseconds at_least;
        std::chrono::milliseconds at_most;
        std::filesystem::path reached{}; // made once the process is where the row says
    };
    const std::vector<Row> rows = {
        {"nothing", "", kNoNewBundle, 0ms, 5s},
        {"root's run of the script that wrote this bundle, in its hooks", "exec " + script, kNoNewBundle, 0ms, 5s,
         in_hooks},
        {"another program of root's under the script's name, given this tree's directory",
         fmt::format("exec {} --etccertsdir {}", (bin / "update-ca-certificates").string(), ours.string()),
         kNoNewBundle, 0ms, 5s},
        {"a user's set-uid program that turned every uid to root's, under the script's name with its path, given "
         "this tree's directory",
         fmt::format("exec {} {} /usr/sbin/update-ca-certificates --etccertsdir {}", as_user, standin.string(),
                     ours.string()),
         kNoNewBundle, 0ms, 5s},
        {"the same with the path second (a room number of chfn's)",
         fmt::format("exec {} {} -r /usr/sbin/update-ca-certificates --etccertsdir {}", as_user, standin.string(),
                     ours.string()),
         kNoNewBundle, 0ms, 5s},
        {"a new bundle of root's that goes after a second", "", 1s, 1s, 6s},
        {"a new bundle of root's left by a run that was killed, with the user's root in it", "", kForGood, 10s, 20s},
    };
    const std::string users = new_root("user");
    const auto path = put_root_ca_in(user_home_, kUserUid, kUserGid, users);
    const auto dist = helper::pem_certificate_blocks(read_text(at("/usr/share/ca-certificates/dist/dist.crt")));
    // Where /tmp is mounted nosuid the stand-in keeps its user's uids: those
    // rows cannot show anything there.
    const bool set_uid = honours_set_uid(standin.parent_path());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        if (!set_uid && row.shell.find(standin.string()) != std::string::npos) {
            std::fprintf(stderr, "left out (%s is mounted nosuid): %s\n", standin.parent_path().c_str(),
                         row.what.c_str());
            continue;
        }
        write_text(store_ / fmt::format("tolvex-local-ca-user-uid{}.crt", kUserUid), users);
        rebuild();
        std::optional<test::ProcessGroup> run;
        if (!row.shell.empty()) {
            run.emplace(std::vector<std::string>{"/bin/sh", "-c", row.shell + " >/dev/null 2>&1"});
            // The shell (and setpriv) make way for the program in the same
            // process.
            const auto comm = fmt::format("/proc/{}/comm", run->pid());
            for (int i = 0; i < 500 && read_text(comm) != "update-ca-certi\n"; ++i) {
                std::this_thread::sleep_for(10ms);
            }
            ASSERT_EQ(read_text(comm), "update-ca-certi\n") << "the program never ran";
            ASSERT_TRUE(every_uid_turns_roots(run->pid(), 5s));
            for (int i = 0; i < 1000 && !row.reached.empty() && !std::filesystem::exists(row.reached); ++i) {
                std::this_thread::sleep_for(10ms);
            }
            ASSERT_TRUE(row.reached.empty() || std::filesystem::exists(row.reached)) << "the program never got there";
        }
        if (row.new_bundle_for != kNoNewBundle) {
            // What a run has appended so far: the bundle as it was.
            write_text(new_bundle, read_text(bundle()));
        }
        // Root's run that moves it away.
        std::optional<test::ProcessGroup> goes;
        if (row.new_bundle_for > 0ms) {
            goes.emplace(std::vector<std::string>{
                "/bin/sh", "-c",
                fmt::format("sleep {}; rm -f {}", row.new_bundle_for.count() / 1000.0, new_bundle.string())});
        }
        const auto asked = std::chrono::steady_clock::now();
        const auto reply = status_as_user(Request::remove_trusted_ca_certificate(path.string()), row.at_most + 5s);
        const auto took = std::chrono::steady_clock::now() - asked;
        EXPECT_EQ(reply.error.value_or("ok"), "ok");
        EXPECT_TRUE(reply.ok);
        EXPECT_GE(took, row.at_least);
        EXPECT_LT(took, row.at_most) << "the untrust was kept waiting";
        const auto blocks = helper::pem_certificate_blocks(read_text(bundle()));
        EXPECT_EQ(std::set<std::string>(blocks.begin(), blocks.end()), std::set<std::string>(dist.begin(), dist.end()))
            << "the bundle holds the distribution's root and nothing else";
        EXPECT_FALSE(std::filesystem::exists(new_bundle));
    }
}

// ---------------------------------------------------------------------------
// The machine-wide command-line program

class HelperCliTest : public HelperTest {
protected:
    HelperCliTest() : source_(at("/opt/tolvex/resources/bin/tolvex")) {
        write_text(source_, "#!/bin/sh\necho tolvex one\n");
        ::chmod(source_.c_str(), 0755);
    }

    std::filesystem::path installed() const { return at("/usr/local/lib/tolvex/bin/tolvex"); }
    std::filesystem::path link() const { return at("/usr/local/bin/tolvex"); }

    std::filesystem::path source_;
};

TEST_F(HelperCliTest, InstallsARootOwnedCopyAndItsLink) {
    start();
    EXPECT_EQ(status(Request::reconcile_installed_cli()), StatusReply::success());
    struct stat st {};
    ASSERT_EQ(::lstat(installed().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(read_text(installed()), read_text(source_));
    EXPECT_EQ(std::filesystem::read_symlink(link()), installed());
    EXPECT_FALSE(std::filesystem::exists(at("/usr/local/lib/tolvex/bin/.tolvex.incoming")));

    EXPECT_EQ(status(Request::reconcile_installed_cli()), StatusReply::success());
    const auto lines = log_lines();
    EXPECT_THAT(lines.back(), HasSubstr("\"reconcileInstalledCLI: already current\""));

    // Same size, other bytes: a new copy.
    write_text(source_, "#!/bin/sh\necho tolvex two\n");
    // A relative link with the right text is not the link.
    std::filesystem::remove(link());
    std::filesystem::create_symlink("../lib/tolvex/bin/tolvex", link());
    EXPECT_EQ(status(Request::reconcile_installed_cli()), StatusReply::success());
    EXPECT_EQ(read_text(installed()), "#!/bin/sh\necho tolvex two\n");
    EXPECT_EQ(std::filesystem::read_symlink(link()), installed());
}

// A member's reconcile replaces at the link's place only what the install
// put there (a link into its own trees, in any spelling, dangling or not);
// anything else there is an administrator's and stays as it is, and the
// reply says why. The copy itself is brought up to date either way.
TEST_F(HelperCliTest, AMembersReconcileReplacesOnlyALinkOfTheInstallsOwn) {
    start();
    const struct {
        std::string what;
        std::function<void()> put; // what is at the link's place before
        std::string refusal;       // empty: replaced by the link
    } cases[] = {
        {"nothing", [] {}, ""},
        {"the link of an older install", [&] { std::filesystem::create_symlink("../lib/tolvex/bin/tolvex", link()); },
         ""},
        {"a link left dangling by an older layout",
         [&] { std::filesystem::create_symlink(at("/opt/tolvex/bin/tolvex"), link()); }, ""},
        {"an administrator's directory",
         [&] {
             std::filesystem::create_directories(link() / "tree");
             write_text(link() / "tree" / "notes", "the administrator's");
         },
         "it is a directory"},
        {"an administrator's program", [&] { write_text(link(), "#!/bin/sh\necho another tolvex\n"); }, "it is a file"},
        {"a link to another program",
         [&] { std::filesystem::create_symlink(at("/usr/bin/other-tolvex"), link()); },
         "it is a link to " + at("/usr/bin/other-tolvex").string()},
        {"a link climbing out of the install's tree",
         [&] { std::filesystem::create_symlink("../lib/tolvex/../../../../etc/passwd", link()); },
         "it is a link to ../lib/tolvex/../../../../etc/passwd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(at("/usr/local"));
        // An older copy, always brought up to date.
        std::filesystem::create_directories(installed().parent_path());
        write_text(installed(), "#!/bin/sh\necho tolvex zero\n");
        std::filesystem::create_directories(link().parent_path());
        c.put();
        const auto before = std::filesystem::symlink_status(link()).type();
        const std::string kept = std::filesystem::is_directory(std::filesystem::symlink_status(link()))
                                     ? read_text(link() / "tree" / "notes")
                                 : std::filesystem::is_regular_file(std::filesystem::symlink_status(link()))
                                     ? read_text(link())
                                     : std::string();
        const auto reply = status_as_user(Request::reconcile_installed_cli());
        EXPECT_EQ(read_text(installed()), read_text(source_));
        if (c.refusal.empty()) {
            EXPECT_EQ(reply, StatusReply::success());
            EXPECT_EQ(std::filesystem::read_symlink(link()), installed());
            continue;
        }
        EXPECT_EQ(reply, StatusReply::failure("Left " + link().string() + " as it is: " + c.refusal +
                                              ", which this install did not put there (the program is installed at " +
                                              installed().string() + "; once that is removed, the link is made)"));
        EXPECT_EQ(std::filesystem::symlink_status(link()).type(), before);
        if (before == std::filesystem::file_type::directory) {
            EXPECT_EQ(read_text(link() / "tree" / "notes"), kept);
        } else if (before == std::filesystem::file_type::regular) {
            EXPECT_EQ(read_text(link()), kept);
        }
        // Root's removal of the program leaves it too.
        EXPECT_EQ(status(Request::remove_installed_cli()), StatusReply::success());
        EXPECT_EQ(std::filesystem::symlink_status(link()).type(), before);
        EXPECT_FALSE(std::filesystem::exists(installed()));
    }
}

TEST_F(HelperCliTest, FollowsALinkedProgramToARootOwnedFile) {
    const auto real = at("/opt/tolvex/resources/libexec/tolvex");
    std::filesystem::create_directories(real.parent_path());
    std::filesystem::rename(source_, real);
    std::filesystem::create_symlink("../libexec/tolvex", source_);
    start();
    EXPECT_EQ(status(Request::reconcile_installed_cli()), StatusReply::success());
    EXPECT_EQ(read_text(installed()), read_text(real));
}

TEST_F(HelperCliTest, RefusesAProgramSomeoneElseCouldHaveChanged) {
    start();
    const std::string refused =
        source_.string() + " failed code-identity verification (it must be root's and writable by no one else); refusing "
                             "to install it";
    ::chmod(source_.c_str(), 0775);
    EXPECT_EQ(status(Request::reconcile_installed_cli()), StatusReply::failure(refused));
    ::chmod(source_.c_str(), 0755);
    ::chmod(at("/opt/tolvex").c_str(), 0777);
    EXPECT_EQ(status(Request::reconcile_installed_cli()), StatusReply::failure(refused));
    ::chmod(at("/opt/tolvex").c_str(), 0755);
    EXPECT_FALSE(std::filesystem::exists(installed()));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link())));

    std::filesystem::remove(source_);
    EXPECT_EQ(status(Request::reconcile_installed_cli()),
              StatusReply::failure("Could not locate the bundled tolvex CLI in the app bundle"));
}

TEST_F(HelperCliTest, RemovesTheCopyAndLinkAndKeepsOtherFiles) {
    start();
    EXPECT_EQ(status(Request::remove_installed_cli()), StatusReply::success()) << "nothing installed";
    ASSERT_TRUE(status(Request::reconcile_installed_cli()).ok);
    write_text(at("/usr/local/lib/tolvex/other"), "kept");
    EXPECT_EQ(status(Request::remove_installed_cli()), StatusReply::success());
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link())));
    EXPECT_FALSE(std::filesystem::exists(at("/usr/local/lib/tolvex/bin")));
    EXPECT_EQ(read_text(at("/usr/local/lib/tolvex/other")), "kept");
}

} // namespace
} // namespace tolvex::test
