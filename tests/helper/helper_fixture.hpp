#pragma once

// The real `tolvex-helper`, started as root on a temporary socket with its
// system root in a temporary tree, and a client that can call it as another
// user.
//
// The tree's etc/passwd names three users with homes in the tree: root (uid
// 0), the caller kUserUid (65534, "nobody", which exists on Debian, so the
// client can run as it) and a sibling. Its etc/group has the helper's group
// "tolvex" (gid kTolvexGid) with both as members; the helper's socket
// belongs to that group, and the clients run with it as their supplementary
// group unless a test says otherwise.

#include "core/base/fd.hpp"
#include "core/helper_protocol/wire.hpp"
#include "support/helper_path.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"
#include "support/tmp_dir.hpp"
#include "support/unprivileged.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "support/files.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tolvex::test {

inline constexpr uid_t kUserUid = 65534;
inline constexpr gid_t kUserGid = 65534;
inline constexpr uid_t kSiblingUid = 65533;
inline constexpr gid_t kTolvexGid = 64000;

// Someone who calls the helper from a process of its own: a user of the
// test's tree, its group and supplementary groups.
struct Who {
    std::string name;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    // A file in the home whose flock the calling process holds (a daemon's
    // daemon.lock), or none.
    std::string holds = {};
};

struct CallResult {
    std::string bytes;
    UniqueFd fd;
};

class HelperProcess {
public:
    // Starts the helper; with `own_network` in a new network namespace with
    // its loopback up. Waits until it answers a ping.
    HelperProcess(const std::filesystem::path& socket, const std::filesystem::path& root, bool own_network = false);
    // Starts the helper as the last words of `wrapper` (a command that ends
    // by running the words it is given after its own, as
    // `sh -c '...; exec "$0" "$@"'` does).
    HelperProcess(const std::filesystem::path& socket, const std::filesystem::path& root,
                  const std::vector<std::string>& wrapper);
    ~HelperProcess();
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

class HelperTest : public ::testing::Test {
protected:
    HelperTest();

    // Starts the helper (by default in the host's network namespace).
    void start(bool own_network = false);
    // Starts the helper in a private mount namespace of its own, after the
    // shell commands `setup` ran in it (mounts that only the helper sees).
    void start_in_mount_namespace(const std::string& setup);

    // Calls as root (this process).
    CallResult call(const helper_protocol::Request& request);
    // Calls from a child process running as `uid`/`gid` with the
    // supplementary `groups`, holding the flock of `lock` when one is named
    // (as a daemon holds its data directory's daemon.lock); the reply's bytes
    // only (or "call failed: " and the client's error text).
    std::string call_as(uid_t uid, gid_t gid, const helper_protocol::Request& request,
                        const std::vector<gid_t>& groups = {kTolvexGid}, const std::filesystem::path& lock = {},
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

    helper_protocol::StatusReply status(const helper_protocol::Request& request);
    helper_protocol::StatusReply status_as_user(const helper_protocol::Request& request,
                                                std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

    // The helper's log lines.
    std::vector<std::string> log_lines() const;

    std::filesystem::path at(std::string_view absolute) const { return root_ / std::filesystem::path(absolute).relative_path(); }

    // A fresh self-signed "Tolvex Local CA"; its PEM text.
    std::string new_root(const std::string& name);
    // `pem` as the daemon of the user `uid` (group `gid`) whose home is
    // `home` exports it, owned by that user; its path.
    std::filesystem::path put_root_ca_in(const std::filesystem::path& home, uid_t uid, gid_t gid,
                                         const std::string& pem);

    TmpDir tmp_;
    std::filesystem::path root_;
    std::filesystem::path socket_;
    std::filesystem::path user_home_;
    std::filesystem::path sibling_home_;
    std::filesystem::path root_home_;
    // The tree's own temporary directory, for whatever the helper runs: a
    // tool the helper stops (update-ca-certificates past its bound) leaves
    // its temporary files there, not in the machine's /tmp.
    std::optional<ScopedEnv> tool_tmp_;
    std::optional<HelperProcess> helper_;
};

// Whether this machine lets us make a network namespace (root with
// CAP_SYS_ADMIN, `unshare` and `ip` installed).



namespace helper_fixture_detail {

using namespace std::chrono_literals;

inline pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    return pid;
}

} // namespace helper_fixture_detail

using namespace std::chrono_literals;
using helper_protocol::PeerCheck;
using helper_protocol::Request;
using helper_fixture_detail::spawn;

// Makes this process (a child forked to act as someone) the user `uid` with
// the group `gid` and the supplementary `groups`, for good; false when the
// system refuses.
inline bool become(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
    return ::setgroups(groups.size(), groups.data()) == 0 && ::setresgid(gid, gid, gid) == 0 &&
           ::setresuid(uid, uid, uid) == 0;
}
inline bool become(const Who& who) { return become(who.uid, who.gid, who.groups); }

// What `body` writes to the descriptor it is given, run in a child process
// made the user `uid` with the group `gid` and the supplementary `groups`,
// which exits with what `body` returns (3 when it could not become the
// user). A child that fails is a failure of the test, naming it `child`.
inline std::string output_as(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                             const std::function<int(int)>& body, const std::string& child);

// Takes the exclusive flock of `path` for the rest of this process, as a
// daemon holds its data directory's daemon.lock.
inline bool hold_flock(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

// Whether the file system of `dir` lets a set-uid program take its owner's
// uids: a /tmp mounted nosuid (as systemd's tmp.mount mounts it) does not.
inline bool honours_set_uid(const std::filesystem::path& dir) {
    struct statvfs fs {};
    return ::statvfs(dir.c_str(), &fs) == 0 && (fs.f_flag & ST_NOSUID) == 0;
}

// A copy of the program that turns every uid of its to root's and sleeps,
// set-uid root, at `dir`/`name` (`dir` made root's, and open to every user
// to enter); its path. Any user can start it under any name, with any
// words.
inline std::filesystem::path set_uid_root_standin(const std::filesystem::path& dir, const std::string& name) {
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    const auto program = dir / name;
    std::filesystem::copy_file(kRootUidStandinPath, program, std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(::chown(program.c_str(), 0, 0), 0);
    EXPECT_EQ(::chmod(program.c_str(), 04755), 0);
    return program;
}

// Whether every uid of `pid` (real, effective, saved and file system) is
// root's within `within`.
inline bool every_uid_turns_roots(pid_t pid, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    const auto status = "/proc/" + std::to_string(pid) + "/status";
    for (;;) {
        std::ifstream in(status);
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("Uid:") && line.substr(4).find_first_not_of("0 \t") == std::string::npos) {
                return true;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
}

inline bool can_make_network_namespace() {
    return std::system("unshare -n sh -c 'ip link set lo up' >/dev/null 2>&1") == 0;
}

// Whether this machine lets us make a mount namespace (root with
// CAP_SYS_ADMIN and `unshare` installed).
inline bool can_make_mount_namespace() {
    return std::system("unshare -m --propagation private true >/dev/null 2>&1") == 0;
}

inline HelperProcess::HelperProcess(const std::filesystem::path& socket, const std::filesystem::path& root, bool own_network)
    : HelperProcess(socket, root,
                    own_network ? std::vector<std::string>{"unshare", "-n", "sh", "-c",
                                                           "ip link set lo up && exec \"$0\" \"$@\""}
                                : std::vector<std::string>{}) {}

inline HelperProcess::HelperProcess(const std::filesystem::path& socket, const std::filesystem::path& root,
                                    const std::vector<std::string>& wrapper) {
    std::vector<std::string> args = wrapper;
    args.insert(args.end(), {kTolvexHelperPath, "--socket", socket.string(), "--root", root.string()});
    pid_ = spawn(args);
    if (pid_ <= 0) {
        ADD_FAILURE() << "cannot start the helper";
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto reply = helper_protocol::call(socket, Request::ping(), 2000ms, PeerCheck::RequireRoot);
        if (reply && helper_protocol::decode_ping_reply(reply->bytes).value_or(false)) {
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the helper did not answer a ping within 10 s";
}

inline HelperProcess::~HelperProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

inline HelperTest::HelperTest()
    : root_(tmp_ / "root"), socket_(tmp_ / "run/helper.sock"), user_home_(tmp_ / "home/user"),
      sibling_home_(tmp_ / "home/sibling"), root_home_(tmp_ / "home/root") {
    // The unprivileged caller must reach the socket through the tree.
    ::chmod(tmp_.path().c_str(), 0755);
    // The tree's /run holds the lock file of the certificate rebuilds.
    for (const auto& dir : {user_home_, sibling_home_, root_home_, root_ / "etc", root_ / "run"}) {
        std::filesystem::create_directories(dir);
    }
    ::chmod((tmp_ / "home").c_str(), 0755);
    ::chown(user_home_.c_str(), kUserUid, kUserGid);
    std::filesystem::create_directories(tmp_ / "tmp");
    ::chmod((tmp_ / "tmp").c_str(), 01777);
    tool_tmp_.emplace("TMPDIR", (tmp_ / "tmp").string());
    write_text(at("/etc/passwd"),
               fmt::format("root:x:0:0:root:{}:/bin/sh\n"
                           "user:x:{}:{}:user:{}:/bin/sh\n"
                           "sibling:x:{}:{}:sibling:{}:/bin/sh\n"
                           "nohome:x:65532:65532:nohome::/bin/sh\n",
                           root_home_.string(), kUserUid, kUserGid, user_home_.string(), kSiblingUid, kSiblingUid,
                           sibling_home_.string()));
    write_text(at("/etc/group"), fmt::format("root:x:0:\ntolvex:x:{}:user,sibling,nohome\n", kTolvexGid));
}

inline void HelperTest::start(bool own_network) {
    helper_.emplace(socket_, root_, own_network);
}

inline void HelperTest::start_in_mount_namespace(const std::string& setup) {
    // unshare makes the new namespace's mounts private: nothing done in it
    // reaches this process or the machine.
    helper_.emplace(socket_, root_,
                    std::vector<std::string>{"unshare", "-m", "--propagation", "private", "sh", "-c",
                                             "{ " + setup + "; } && exec \"$0\" \"$@\""});
}

inline CallResult HelperTest::call(const Request& request) {
    auto reply = helper_protocol::call(socket_, request, 10000ms);
    if (!reply) {
        ADD_FAILURE() << "call failed: " << reply.error().display();
        return {};
    }
    return CallResult{std::move(reply->bytes), std::move(reply->fd)};
}

inline std::string output_as(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                             const std::function<int(int)>& body, const std::string& child) {
    if (const std::string refused = test::why_not_fork_test_code(child); !refused.empty()) {
        ADD_FAILURE() << refused;
        return {};
    }
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        ::_exit(become(uid, gid, groups) ? body(pipe_fds[1]) : 3);
    }
    ::close(pipe_fds[1]);
    UniqueFd read_end(pipe_fds[0]);
    auto out = read_all(read_end.get());
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child << " failed";
    return out.value_or("");
}

inline std::string HelperTest::call_as(uid_t uid, gid_t gid, const Request& request,
                                      const std::vector<gid_t>& groups, const std::filesystem::path& lock,
                                      std::chrono::milliseconds timeout) {
    // Encoded before the fork: the child only connects, sends and reads.
    return output_as(
        uid, gid, groups,
        [&](int out) {
            if (!lock.empty() && !hold_flock(lock)) {
                return 5;
            }
            auto reply = helper_protocol::call(socket_, request, timeout);
            (void)write_all(out, reply ? reply->bytes : "call failed: " + reply.error().display());
            return 0;
        },
        "the client as uid " + std::to_string(uid));
}

inline helper_protocol::StatusReply HelperTest::status(const Request& request) {
    auto bytes = call(request).bytes;
    auto reply = helper_protocol::decode_status_reply(bytes);
    EXPECT_TRUE(reply.has_value()) << bytes;
    return reply.value_or(helper_protocol::StatusReply{});
}

inline helper_protocol::StatusReply HelperTest::status_as_user(const Request& request,
                                                              std::chrono::milliseconds timeout) {
    auto bytes = call_as(kUserUid, kUserGid, request, {kTolvexGid}, {}, timeout);
    auto reply = helper_protocol::decode_status_reply(bytes);
    EXPECT_TRUE(reply.has_value()) << bytes;
    return reply.value_or(helper_protocol::StatusReply{});
}

inline std::string HelperTest::new_root(const std::string& name) {
    const auto dir = tmp_ / "certs";
    std::filesystem::create_directories(dir);
    const auto cert = dir / (name + ".pem");
    const std::string command =
        fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                    "-subj '/CN=Tolvex Local CA' -keyout {} -out {} >/dev/null 2>&1",
                    (dir / (name + ".key")).string(), cert.string());
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return read_text(cert);
}

inline std::filesystem::path HelperTest::put_root_ca_in(const std::filesystem::path& home, uid_t uid, gid_t gid,
                                                        const std::string& pem) {
    const auto path = home / ".tolvex/caddy/root-ca.crt";
    write_text(path, pem);
    for (auto p = path; p != home; p = p.parent_path()) {
        ::chown(p.c_str(), uid, gid);
    }
    return path;
}

inline std::vector<std::string> HelperTest::log_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(read_text(at("/var/log/tolvex/helper.jsonl")));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

} // namespace tolvex::test
