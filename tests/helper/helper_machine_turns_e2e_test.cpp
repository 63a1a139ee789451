// What the whole machine shares, changed by many callers at once: the
// system's certificate bundle, rebuilt by the real update-ca-certificates,
// the machine-wide command-line program and the resolver's drop-ins. The
// real helper runs in network and mount namespaces of its own, with its
// system root in a temporary tree; its callers are the owner `alice` and a
// second member `bob`, each a real process with its own uid and groups,
// calling at the same time.

#include "core/certs/rebuild_lock.hpp"
#include "helper/certificates.hpp"
#include "helper/helper.hpp"
#include "helper/helper_fixture.hpp"

#include "support/files.hpp"
#include "support/process_group.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <map>
#include <set>

#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvex::test {
namespace machine_turns {
namespace {

using helper_protocol::Request;
using helper_protocol::StatusReply;
using ::testing::HasSubstr;
using ::testing::Not;

const Who kAlice{"alice", 1500, 1500, {kTolvexGid}};
const Who kBob{"bob", 1501, 1501, {kTolvexGid}};

// Who calls what, and how often: once, or (with `until_told`) again and
// again until the callers without it are all answered.
struct Calls {
    const Who* who;
    Request request;
    bool until_told = false;
};

void shell_ok(const std::string& command) {
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

class HelperTurnsTest : public HelperTest {
protected:
    HelperTurnsTest() {
        std::string passwd = fmt::format("root:x:0:0:root:{}:/bin/sh\n", root_home_.string());
        for (const Who* m : {&kAlice, &kBob}) {
            std::filesystem::create_directories(home(*m));
            ::chown(home(*m).c_str(), m->uid, m->uid);
            passwd += fmt::format("{0}:x:{1}:{1}:{0}:{2}:/bin/sh\n", m->name, m->uid, home(*m).string());
        }
        write_text(at("/etc/passwd"), passwd);
        write_text(at("/etc/group"), fmt::format("root:x:0:\ntolvex:x:{}:alice,bob\n", kTolvexGid));
        write_text(at("/etc/login.defs"), "UID_MIN\t\t\t 1000\n");
    }

    std::filesystem::path home(const Who& m) const { return tmp_ / "home" / m.name; }

    // Starts the helper in a network and a mount namespace of its own.
    bool start_private() {
        if (!can_make_network_namespace() || !can_make_mount_namespace()) {
            return false;
        }
        helper_.emplace(socket_, root_,
                        std::vector<std::string>{"unshare", "-m", "-n", "--propagation", "private", "sh", "-c",
                                                 "ip link set lo up && exec \"$0\" \"$@\""});
        return true;
    }

    // Runs every caller of `calls` as its own process, all at once, and
    // returns each one's replies in order (a reply's text, or "call failed:
    // ..."). `meanwhile` runs again and again while any caller is running.
    std::vector<std::vector<std::string>> run_at_once(const std::vector<Calls>& calls,
                                                      const std::function<void()>& meanwhile = [] {}) {
        const auto stop = tmp_ / "stop-calling";
        std::filesystem::remove(stop);
        struct Running {
            pid_t pid;
            UniqueFd out;
            std::string bytes;
            bool until_told;
        };
        std::vector<Running> running;
        for (const auto& c : calls) {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0) {
                ADD_FAILURE() << "pipe failed";
                break;
            }
            const pid_t pid = ::fork();
            if (pid == 0) {
                if (!become(*c.who)) {
                    ::_exit(3);
                }
                // A bound on the calls of one that repeats, should the
                // others never be answered.
                for (int i = 0; i < (c.until_told ? 500 : 1); ++i) {
                    if (c.until_told && ::access(stop.c_str(), F_OK) == 0) {
                        break;
                    }
                    auto reply = helper_protocol::call(socket_, c.request, 150000ms);
                    std::string text = reply ? reply->bytes : "call failed: " + reply.error().display();
                    text.push_back('\0');
                    if (!write_all(fds[1], text)) {
                        ::_exit(4);
                    }
                }
                ::_exit(0);
            }
            ::close(fds[1]);
            running.push_back(Running{pid, UniqueFd(fds[0]), {}, c.until_told});
        }
        bool told = false;
        for (;;) {
            std::vector<pollfd> open;
            bool once_left = false;
            for (auto& r : running) {
                if (r.out) {
                    open.push_back(pollfd{r.out.get(), POLLIN, 0});
                    once_left = once_left || !r.until_told;
                }
            }
            if (!once_left && !told) {
                write_text(stop, "");
                told = true;
            }
            if (open.empty()) {
                break;
            }
            meanwhile();
            if (::poll(open.data(), open.size(), 1) < 0 && errno != EINTR) {
                ADD_FAILURE() << "poll failed";
                break;
            }
            for (auto& r : running) {
                if (!r.out) {
                    continue;
                }
                const auto it = std::find_if(open.begin(), open.end(), [&](const pollfd& p) { return p.fd == r.out.get(); });
                if (it == open.end() || it->revents == 0) {
                    continue;
                }
                char buf[65536];
                const ssize_t n = ::read(r.out.get(), buf, sizeof(buf));
                if (n > 0) {
                    r.bytes.append(buf, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    r.out.reset();
                }
            }
        }
        std::vector<std::vector<std::string>> out;
        for (auto& r : running) {
            int status = 0;
            ::waitpid(r.pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a caller ended badly";
            std::vector<std::string> replies;
            for (std::size_t at = 0, end; (end = r.bytes.find('\0', at)) != std::string::npos; at = end + 1) {
                const std::string bytes = r.bytes.substr(at, end - at);
                const auto reply = helper_protocol::decode_status_reply(bytes);
                replies.push_back(!reply ? bytes : reply->ok ? "ok" : reply->error.value_or("(no text)"));
            }
            out.push_back(std::move(replies));
        }
        return out;
    }
};

// ---------------------------------------------------------------------------
// The certificate bundle

class BundleTurnsTest : public HelperTurnsTest {
protected:
    BundleTurnsTest() {
        for (auto dir : {"/usr/share/ca-certificates", "/etc/ssl/certs", "/etc/ca-certificates/update.d",
                         "/usr/local/share/ca-certificates/tolvex"}) {
            std::filesystem::create_directories(at(dir));
        }
        // The distribution's roots, as the machine's ca-certificates package
        // has them: a bundle of the usual size, which takes its rebuild a
        // while to write.
        std::string conf;
        std::vector<std::filesystem::path> roots;
        for (const auto& e : std::filesystem::directory_iterator("/usr/share/ca-certificates/mozilla")) {
            if (e.path().extension() == ".crt") {
                roots.push_back(e.path());
            }
        }
        std::sort(roots.begin(), roots.end());
        std::filesystem::create_directories(at("/usr/share/ca-certificates/mozilla"));
        for (const auto& r : roots) {
            std::filesystem::copy_file(r, at("/usr/share/ca-certificates/mozilla") / r.filename());
            conf += "mozilla/" + r.filename().string() + "\n";
            for (auto& der : helper::pem_certificate_blocks(read_text(r))) {
                distribution_.insert(std::move(der));
            }
        }
        write_text(at("/etc/ca-certificates.conf"), conf);
    }

    std::filesystem::path put_root_ca(const Who& m, const std::string& pem) {
        return put_root_ca_in(home(m), m.uid, m.uid, pem);
    }

    // What `tolvex trust` does for `m`: the root into the store under a name
    // that records its owner, then a rebuild.
    void trust(const Who& m, const std::string& pem) {
        write_text(at("/usr/local/share/ca-certificates/tolvex/tolvex-local-ca-" + m.name + "-uid" +
                      std::to_string(m.uid) + ".crt"),
                   pem);
        shell_ok(fmt::format("/usr/sbin/update-ca-certificates --certsconf {} --certsdir {} --localcertsdir {} "
                             "--certbundle ca-certificates.crt --etccertsdir {} --hooksdir {}",
                             at("/etc/ca-certificates.conf").string(), at("/usr/share/ca-certificates").string(),
                             at("/usr/local/share/ca-certificates").string(), at("/etc/ssl/certs").string(),
                             at("/etc/ca-certificates/update.d").string()));
    }

    // update-ca-certificates' words for the tree, as the helper runs it.
    std::string rebuild_words() const {
        return fmt::format("/usr/sbin/update-ca-certificates --certsconf {} --certsdir {} --localcertsdir {} "
                           "--certbundle ca-certificates.crt --etccertsdir {} --hooksdir {}",
                           at("/etc/ca-certificates.conf").string(), at("/usr/share/ca-certificates").string(),
                           at("/usr/local/share/ca-certificates").string(), at("/etc/ssl/certs").string(),
                           at("/etc/ca-certificates/update.d").string());
    }

    // Starts root's plain `script` (a shell body that may run the rebuild
    // with "$REBUILD"), as dpkg's trigger or an administrator runs the
    // real update-ca-certificates: no lock taken; its pid.
    pid_t run_others_rebuild(const std::string& script, const std::string& path_first = "") {
        std::string env = "REBUILD='" + rebuild_words() + "'";
        if (!path_first.empty()) {
            env += " PATH=" + path_first + ":$PATH";
        }
        const pid_t pid = spawn({"sh", "-c", env + " && export PATH && " + script, "others-rebuild"});
        EXPECT_GT(pid, 0) << "cannot start the other rebuild";
        return pid;
    }

    std::filesystem::path alice_store_file() const {
        return at("/usr/local/share/ca-certificates/tolvex/tolvex-local-ca-alice-uid" + std::to_string(kAlice.uid) +
                  ".crt");
    }

    // Starts the command line's rebuild as sudo runs it (the words of
    // certs::locked_ca_rebuild), in a mount namespace whose /run is the
    // tree's, with a stand-in update-ca-certificates whose shell body is
    // `body`; its pid.
    pid_t run_command_lines_rebuild(const std::string& body) {
        const auto bin = tmp_ / "bin";
        std::filesystem::create_directories(bin);
        write_text(bin / "update-ca-certificates", "#!/bin/sh\n" + body);
        ::chmod((bin / "update-ca-certificates").c_str(), 0755);
        std::vector<std::string> args{"unshare", "-m", "--propagation", "private", "sh", "-c",
                                      fmt::format("mount --bind {} /run && PATH={}:$PATH exec \"$0\" \"$@\"",
                                                  at("/run").string(), bin.string())};
        for (auto& word : certs::locked_ca_rebuild()) {
            args.push_back(std::move(word));
        }
        const pid_t pid = spawn(args);
        EXPECT_GT(pid, 0) << "cannot start the command line's rebuild";
        return pid;
    }

    std::set<std::string> bundle() const {
        const auto blocks = helper::pem_certificate_blocks(read_text(at("/etc/ssl/certs/ca-certificates.crt")));
        return {blocks.begin(), blocks.end()};
    }

    std::set<std::string> distribution_;
};

// While the owner untrusts her root, twice at once, a second member with no
// root in the store untrusts again and again: the bundle ends with exactly
// the distribution's roots, and every answer is a success that is true.
TEST_F(BundleTurnsTest, UntrustsAtOnceLeaveEveryDistributionRootAndAnswerTruly) {
    if (!start_private()) {
        GTEST_SKIP() << "cannot create network and mount namespaces here (needs root, unshare and ip)";
    }
    ASSERT_GT(distribution_.size(), 100u) << "the ca-certificates package's roots";
    const std::string alices = new_root("alice");
    const auto alice_path = put_root_ca(kAlice, alices);
    const auto bob_path = put_root_ca(kBob, new_root("bob"));
    const auto alice_der = helper::pem_certificate_blocks(alices).at(0);
    for (int round = 0; round < 3; ++round) {
        trust(kAlice, alices);
        ASSERT_TRUE(bundle().contains(alice_der)) << "trusted, as after `tolvex trust`";
        const auto replies = run_at_once({{&kAlice, Request::remove_trusted_ca_certificate(alice_path.string())},
                                          {&kAlice, Request::remove_trusted_ca_certificate(alice_path.string())},
                                          {&kBob, Request::remove_trusted_ca_certificate(bob_path.string()), true},
                                          {&kBob, Request::remove_trusted_ca_certificate(bob_path.string()), true},
                                          {&kBob, Request::remove_trusted_ca_certificate(bob_path.string()), true}});
        const auto now = bundle();
        const auto lost = std::count_if(distribution_.begin(), distribution_.end(),
                                        [&](const std::string& der) { return !now.contains(der); });
        EXPECT_EQ(lost, 0) << "round " << round << ": distribution roots missing from the bundle";
        EXPECT_FALSE(now.contains(alice_der)) << "round " << round << ": the owner's root is still trusted";
        EXPECT_TRUE(std::all_of(now.begin(), now.end(), [&](const std::string& der) { return distribution_.contains(der); }))
            << "round " << round << ": the bundle holds only the distribution's roots";
        for (std::size_t i = 0; i < replies.size(); ++i) {
            EXPECT_THAT(replies[i], ::testing::Each(std::string("ok"))) << "round " << round << ", caller " << i;
            EXPECT_THAT(replies[i], Not(::testing::IsEmpty())) << "round " << round << ", caller " << i;
        }
    }
}

// Root's own update-ca-certificates takes no lock (dpkg's trigger runs it
// so): one that runs when a member untrusts, halfway through writing its
// new bundle, is waited for, and the bundle ends holding every root of the
// distribution and not the member's. The other run is the real tool, held
// at its seventieth certificate by the `sed` it finds first on its PATH
// until the helper's own rebuild starts writing (or two seconds pass).
TEST_F(BundleTurnsTest, AnUntrustBesideAnUnlockedRebuildLeavesTheBundleWhole) {
    if (!start_private()) {
        GTEST_SKIP() << "cannot create network and mount namespaces here (needs root, unshare and ip)";
    }
    const std::string alices = new_root("alice");
    const auto alice_path = put_root_ca(kAlice, alices);
    const auto alice_der = helper::pem_certificate_blocks(alices).at(0);
    trust(kAlice, alices);
    const auto shim = tmp_ / "held-sed";
    const auto paused = tmp_ / "paused";
    const auto go = tmp_ / "go";
    std::filesystem::create_directories(shim);
    write_text(shim / "sed", fmt::format(R"SH(#!/bin/sh
if [ "$1" = -e ] && [ "$2" = '$a\' ]; then
  echo x >> {0}/count
  if [ "$(wc -l < {0}/count)" -eq 70 ]; then
    : > {1}
    while [ ! -e {2} ]; do sleep 0.01; done
  fi
fi
exec /bin/sed "$@"
)SH",
                                         shim.string(), paused.string(), go.string()));
    ::chmod((shim / "sed").c_str(), 0755);
    const pid_t other = run_others_rebuild("exec $REBUILD", shim.string());
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!std::filesystem::exists(paused) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(std::filesystem::exists(paused)) << "the other rebuild did not reach its seventieth certificate";
    const auto new_bundle = at("/etc/ssl/certs/ca-certificates.crt.new");
    const auto held_size = std::filesystem::file_size(new_bundle);

    const auto asked = std::chrono::steady_clock::now();
    const auto replies = run_at_once({{&kAlice, Request::remove_trusted_ca_certificate(alice_path.string())}}, [&] {
        std::error_code ec;
        const auto size = std::filesystem::file_size(new_bundle, ec);
        if ((!ec && size > held_size) || std::chrono::steady_clock::now() - asked > 2s) {
            write_text(go, "");
        }
    });
    write_text(go, "");
    int status = 0;
    ::waitpid(other, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other rebuild failed";

    const auto now = bundle();
    const auto lost = std::count_if(distribution_.begin(), distribution_.end(),
                                    [&](const std::string& der) { return !now.contains(der); });
    EXPECT_EQ(lost, 0) << "distribution roots missing from the bundle";
    EXPECT_FALSE(now.contains(alice_der)) << "the owner's root is still trusted";
    EXPECT_THAT(replies.at(0), ::testing::ElementsAre("ok"));
}

// A plain update-ca-certificates loop of root's beside untrusts of two
// members, the loop's last run overlapping them, while a user outside the
// group keeps a set-uid program of root's asleep under the script's name
// with the script's path, every uid of it root's: in every round the bundle
// ends holding every root of the distribution and not the owner's root,
// every answer is a success, and none waited for the user's program.
TEST_F(BundleTurnsTest, UntrustsBesideAnUnlockedRebuildLoopLeaveEveryDistributionRoot) {
    if (!start_private()) {
        GTEST_SKIP() << "cannot create network and mount namespaces here (needs root, unshare and ip)";
    }
    // Given the tree's bundle directory, as the script's default is the
    // machine's.
    // (Where /tmp is mounted nosuid the stand-in keeps its user's uids, and
    // the loop runs without it.)
    const auto standin = set_uid_root_standin(tmp_ / "setuid", "update-ca-certificates");
    std::optional<test::ProcessGroup> carols;
    if (honours_set_uid(standin.parent_path())) {
        carols.emplace(std::vector<std::string>{"/usr/bin/setpriv", "--reuid", "1502", "--regid", "1502",
                                                "--clear-groups", standin.string(), "-r",
                                                "/usr/sbin/update-ca-certificates", "--etccertsdir",
                                                at("/etc/ssl/certs").string()});
        ASSERT_TRUE(every_uid_turns_roots(carols->pid(), 5s)) << "the user's program did not turn root's";
    } else {
        std::fprintf(stderr, "%s is mounted nosuid: the loop runs without the user's program\n",
                     standin.parent_path().c_str());
    }
    const std::string alices = new_root("alice");
    const auto alice_path = put_root_ca(kAlice, alices);
    const auto bob_path = put_root_ca(kBob, new_root("bob"));
    const auto alice_der = helper::pem_certificate_blocks(alices).at(0);
    const auto stop = tmp_ / "stop-rebuilding";
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        trust(kAlice, alices);
        std::filesystem::remove(stop);
        const pid_t loop =
            run_others_rebuild(fmt::format("while [ ! -e {} ]; do $REBUILD >/dev/null 2>&1; done", stop.string()));
        // Into the loop's second run or later, at another point of it each
        // round.
        std::this_thread::sleep_for(1500ms + round * 250ms);
        write_text(stop, "");
        const auto asked = std::chrono::steady_clock::now();
        const auto replies = run_at_once({{&kAlice, Request::remove_trusted_ca_certificate(alice_path.string())},
                                          {&kBob, Request::remove_trusted_ca_certificate(bob_path.string())}});
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 60s) << "the untrusts waited for the user's program";
        int status = 0;
        ::waitpid(loop, &status, 0);
        const auto now = bundle();
        const auto lost = std::count_if(distribution_.begin(), distribution_.end(),
                                        [&](const std::string& der) { return !now.contains(der); });
        EXPECT_EQ(lost, 0) << "distribution roots missing from the bundle";
        EXPECT_FALSE(now.contains(alice_der)) << "the owner's root is still trusted";
        for (const auto& r : replies) {
            EXPECT_THAT(r, ::testing::ElementsAre("ok"));
        }
    }
}

// The command line's rebuild (`tolvex trust` runs these words with sudo) and
// the helper's take turns through one lock file: while the command line's
// rebuild runs, the helper changes nothing and says so, and once it is done
// the helper's untrust goes through. The command line's run makes the lock
// file root's alone.
TEST_F(BundleTurnsTest, TheCommandLinesRebuildAndTheHelpersTakeTurns) {
    if (!can_make_mount_namespace()) {
        GTEST_SKIP() << "cannot create a mount namespace here (needs root and unshare)";
    }
    const std::string alices = new_root("alice");
    const auto alice_path = put_root_ca(kAlice, alices);
    const auto alice_der = helper::pem_certificate_blocks(alices).at(0);
    trust(kAlice, alices);
    // The update-ca-certificates the command line's run finds: it runs
    // until the test says a word.
    const auto started = tmp_ / "started";
    const auto go = tmp_ / "go";
    shell_ok("mkfifo " + go.string());
    const pid_t pid = run_command_lines_rebuild(fmt::format(": > {}\nread word < {}\n", started.string(), go.string()));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!std::filesystem::exists(started) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(std::filesystem::exists(started)) << "the command line's rebuild did not start";

    helper::HelperConfig config{helper::SystemPaths(root_), "0.0.0"};
    config.ca_rebuild_timeout = 1000ms;
    helper::HelperLog log(config.paths);
    helper::HelperImpl impl(config, log);
    const helper::Caller alice(impl.people().decide(kAlice.uid));
    const auto waited = impl.remove_trusted_ca_certificate(alice_path.string(), alice);
    EXPECT_THAT(waited.error.value_or("ok"), HasSubstr("could not have the turn to change the system's certificates"));
    EXPECT_THAT(waited.error.value_or("ok"), HasSubstr("; nothing was changed"));
    EXPECT_TRUE(std::filesystem::exists(alice_store_file())) << "nothing was deleted";
    EXPECT_TRUE(bundle().contains(alice_der));
    struct stat st {};
    ASSERT_EQ(::lstat(at(certs::kCaRebuildLock).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    write_text(go, "done\n");
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the command line's rebuild failed";
    // With the usual bound: the rebuild itself takes a while.
    helper::HelperImpl patient(helper::HelperConfig{helper::SystemPaths(root_), "0.0.0"}, log);
    EXPECT_EQ(patient.remove_trusted_ca_certificate(alice_path.string(), alice).error.value_or("ok"), "ok");
    EXPECT_FALSE(bundle().contains(alice_der));
}

// No user but root can hold the lock of the rebuilds, and so none can keep
// them waiting: whoever made the lock file, a member's every way at it is
// refused, and the owner's untrust then goes through at once.
TEST_F(BundleTurnsTest, NoMemberCanHoldTheRebuildsLock) {
    if (!can_make_mount_namespace()) {
        GTEST_SKIP() << "cannot create a mount namespace here (needs root and unshare)";
    }
    const std::string alices = new_root("alice");
    const auto alice_path = put_root_ca(kAlice, alices);
    const auto bob_path = put_root_ca(kBob, new_root("bob"));
    const auto lock = at(certs::kCaRebuildLock);
    // A member holding the lock would keep the untrust below waiting this
    // long, and then failing.
    helper::HelperConfig config{helper::SystemPaths(root_), "0.0.0"};
    config.ca_rebuild_timeout = 60s;
    helper::HelperLog log(config.paths);
    helper::HelperImpl impl(config, log);

    enum class MadeBy { Helper, CommandLine, Nobody };
    struct Attack {
        std::string what;
        MadeBy made_by;
        // Run as bob: a descriptor of the lock file when the attack got one.
        std::function<int()> attack;
    };
    const auto bobs = home(kBob) / "mine.lock";
    const std::vector<Attack> attacks = {
        {"open the helper's lock file to read", MadeBy::Helper, [&] { return ::open(lock.c_str(), O_RDONLY); }},
        {"open the helper's lock file to write", MadeBy::Helper, [&] { return ::open(lock.c_str(), O_WRONLY); }},
        {"open the command line's lock file to read", MadeBy::CommandLine,
         [&] { return ::open(lock.c_str(), O_RDONLY); }},
        {"make the lock file before root does", MadeBy::Nobody,
         [&] { return ::open(lock.c_str(), O_RDONLY | O_CREAT, 0644); }},
        {"put a link to a file of one's own at its name", MadeBy::Nobody,
         [&] {
             const int fd = ::open(bobs.c_str(), O_RDONLY | O_CREAT, 0644);
             return ::symlink(bobs.c_str(), lock.c_str()) == 0 ? fd : -1;
         }},
        {"move the lock file away and make another", MadeBy::Helper,
         [&] {
             if (::rename(lock.c_str(), (lock.string() + ".old").c_str()) != 0) {
                 return -1;
             }
             return ::open(lock.c_str(), O_RDONLY | O_CREAT, 0644);
         }},
    };
    for (const auto& a : attacks) {
        SCOPED_TRACE(a.what);
        trust(kAlice, alices);
        std::filesystem::remove(lock);
        if (a.made_by == MadeBy::Helper) {
            ASSERT_EQ(impl.remove_trusted_ca_certificate(bob_path.string(), helper::Caller(impl.people().decide(kBob.uid))).error.value_or("ok"),
                      "ok");
        } else if (a.made_by == MadeBy::CommandLine) {
            int status = 0;
            ::waitpid(run_command_lines_rebuild("exit 0\n"), &status, 0);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (!become(kBob)) {
                ::_exit(3);
            }
            const int fd = a.attack();
            const bool held = fd >= 0 && ::flock(fd, LOCK_SH | LOCK_NB) == 0;
            (void)write_all(fds[1], held ? "held" : "refused");
            ::close(fds[1]);
            // Holding what it got until the test ends it.
            ::pause();
            ::_exit(0);
        }
        ::close(fds[1]);
        UniqueFd from_bob(fds[0]);
        const auto said = read_all(from_bob.get());
        EXPECT_EQ(said.value_or(""), "refused");
        EXPECT_EQ(impl.remove_trusted_ca_certificate(alice_path.string(), helper::Caller(impl.people().decide(kAlice.uid))).error.value_or("ok"),
                  "ok");
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        struct stat st {};
        ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == 0600)
            << "the lock file is root's alone";
    }
}

// ---------------------------------------------------------------------------
// The machine-wide command-line program

// Members reconcile the program at once, after each upgrade of the bundled
// one: the installed path only ever holds the old program or the whole new
// one, and every call answers a success, which it is.
TEST_F(HelperTurnsTest, ReconcilesAtOnceNeverExposeAPartProgramAndAnswerTruly) {
    if (!start_private()) {
        GTEST_SKIP() << "cannot create network and mount namespaces here (needs root, unshare and ip)";
    }
    const auto source = at("/opt/tolvex/resources/bin/tolvex");
    const auto installed = at("/usr/local/lib/tolvex/bin/tolvex");
    std::filesystem::create_directories(source.parent_path());
    // Two releases of different sizes, neither a round number of bytes.
    const std::string releases[2] = {"#!/bin/sh\necho one\n" + std::string(24 * 1024 * 1024 + 12345, '1'),
                                     "#!/bin/sh\necho two\n" + std::string(26 * 1024 * 1024 + 54321, '2')};
    std::map<off_t, int> sizes_seen;
    const auto sample = [&] {
        struct stat st {};
        if (::stat(installed.c_str(), &st) == 0) {
            ++sizes_seen[st.st_size];
        }
    };
    for (int round = 0; round < 8; ++round) {
        const std::string& release = releases[round % 2];
        const auto incoming = source.parent_path() / ".upgrade";
        write_text(incoming, release);
        ::chmod(incoming.c_str(), 0755);
        std::filesystem::rename(incoming, source);
        const auto replies = run_at_once({{&kAlice, Request::reconcile_installed_cli()},
                                          {&kBob, Request::reconcile_installed_cli()},
                                          {&kAlice, Request::reconcile_installed_cli()},
                                          {&kBob, Request::reconcile_installed_cli()}},
                                         sample);
        for (std::size_t i = 0; i < replies.size(); ++i) {
            EXPECT_EQ(replies[i], std::vector<std::string>{"ok"}) << "round " << round << ", caller " << i;
        }
        EXPECT_TRUE(read_text(installed) == release) << "round " << round << ": the installed program is the new one";
    }
    const std::set<off_t> whole{static_cast<off_t>(releases[0].size()), static_cast<off_t>(releases[1].size())};
    for (const auto& [size, times] : sizes_seen) {
        EXPECT_TRUE(whole.contains(size)) << "the installed program was seen " << times << " times with " << size
                                          << " bytes, neither release";
    }
    // No copy on its way in is left beside the program.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(installed.parent_path())) {
        names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"tolvex"});
}

// ---------------------------------------------------------------------------
// The resolver's drop-ins

// Two members ask at once for the same top-level domain: one gets it and the
// other is refused, and the drop-in is the one whose call answered ok.
TEST_F(HelperTurnsTest, DropInsAskedForAtOnceGoToOneMemberWhoIsToldSo) {
    if (!start_private()) {
        GTEST_SKIP() << "cannot create network and mount namespaces here (needs root, unshare and ip)";
    }
    write_text(at("/usr/bin/systemctl"), "#!/bin/sh\nexit 0\n");
    ::chmod(at("/usr/bin/systemctl").c_str(), 0755);
    const auto drop_in = at("/etc/systemd/resolved.conf.d/tolvex-test.conf");
    for (int round = 0; round < 30; ++round) {
        std::filesystem::remove(drop_in);
        const auto replies = run_at_once({{&kAlice, Request::install_resolver("test", "127.0.0.153", 53)},
                                          {&kBob, Request::install_resolver("test", "127.0.0.153", 53)},
                                          {&kAlice, Request::install_resolver("test", "127.0.0.153", 53)},
                                          {&kBob, Request::install_resolver("test", "127.0.0.153", 53)}});
        std::set<uid_t> told_ok;
        const Who* callers[] = {&kAlice, &kBob, &kAlice, &kBob};
        for (std::size_t i = 0; i < replies.size(); ++i) {
            ASSERT_EQ(replies[i].size(), 1u);
            if (replies[i][0] == "ok") {
                told_ok.insert(callers[i]->uid);
            } else {
                EXPECT_THAT(replies[i][0], HasSubstr("Refusing to write resolver file: tolvex-test.conf belongs to"));
            }
        }
        ASSERT_EQ(told_ok.size(), 1u) << "round " << round << ": both members were told the drop-in is theirs";
        EXPECT_EQ(helper_protocol::recorded_owner(read_text(drop_in)), *told_ok.begin()) << "round " << round;
    }
}

} // namespace
} // namespace machine_turns
} // namespace tolvex::test
