#pragma once

// Running the built program against a real daemon as a user would: a
// temporary HOME, a short data directory (/tmp/tx-XXXXXX: the socket path
// limit) and a PATH whose first entry holds a stand-in `systemctl`.

#include "cli/run_tolvex.hpp"
#include "core/daemon/lifecycle.hpp"
#include "core/process/process_ledger.hpp"
#include "support/eventually.hpp"
#include "support/private_network.hpp"
#include "support/test_paths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cli::testing::Ran;
using cli::testing::RunOptions;
using cli::testing::slurp;
using test::eventually;

inline const std::string kGreenOk = "ok";


inline bool alive(pid_t pid) { return pid > 0 && daemon::is_process_alive(static_cast<std::uint32_t>(pid)); }

// What becomes of a child that still runs when its wait ends.
enum class StillRunning { Leave, Kill };

// The exit status of the test's child `pid` once it has ended (128 + signal
// for a death by signal); none when it still runs after `timeout`, and then
// it is left running or killed and reaped.
inline std::optional<int> exit_status_within(pid_t pid, std::chrono::milliseconds timeout,
                                             StillRunning still = StillRunning::Kill) {
    std::optional<int> status;
    eventually(
        [&] {
            int raw = 0;
            if (::waitpid(pid, &raw, WNOHANG) == pid) {
                status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            }
            return status.has_value();
        },
        timeout);
    if (!status && still == StillRunning::Kill) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return status;
}

// A `tolvex daemon run` started by the test as its own child, standard error
// to a file.
class DaemonChild {
public:
    DaemonChild(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                fs::path err_path, const std::string& program = test::kTolvexPath)
        : err_path_(std::move(err_path)) {
        RunOptions options;
        options.env = env;
        pid_ = cli::testing::spawn_tolvex(args, std::move(options), "/dev/null", err_path_, program);
    }
    ~DaemonChild() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    DaemonChild(const DaemonChild&) = delete;
    DaemonChild& operator=(const DaemonChild&) = delete;

    pid_t pid() const { return pid_; }
    std::string err() const { return slurp(err_path_); }

    // The exit status once the process has ended (128 + signal for a death
    // by signal); none when it still runs after `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 60s) {
        if (!status_) {
            status_ = exit_status_within(pid_, timeout, StillRunning::Leave);
        }
        return status_;
    }

private:
    fs::path err_path_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// A short temporary root (/tmp/tx-XXXXXX: the socket path limit), a HOME and
// a PATH whose first entry holds a stand-in `systemctl` answering the login
// agent check.
class DaemonE2e : public ::testing::Test {
protected:
    // A network of its own gives every test its own loopback: a daemon
    // hands a project its framework's default port (3000, 5173, 8787) or the
    // first free one of its range, and a test running in parallel elsewhere
    // on this machine could take that very port between the daemon's check
    // and the dev server's bind. Entered before the test's own members are
    // made, so that the servers they start listen in it too.
    DaemonE2e() {
        if (::geteuid() == 0) {
            network_.emplace();
        }
    }

    void SetUp() override {
        if (network_) {
            ASSERT_TRUE(network_->ok()) << "no private network namespace here";
        }
        // The daemons here run as after the system install (the application
        // root exists), which the DNS resolver and the reverse proxy need;
        // a private mount namespace keeps this machine's /opt untouched.
        if (::geteuid() == 0) {
            app_root_.emplace();
        }
        char templ[] = "/tmp/tx-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        root_ = templ;
        data_ = root_ / "d";
        fs::create_directories(root_ / "bin");
        fs::create_directories(root_ / "home");
        set_login_agent(false);
    }
    void TearDown() override {
        // A daemon started in the background by `daemon start` is nobody's
        // child here: end it through its pid file, and only while that pid
        // is still this directory's daemon. The file of a daemon the test
        // killed names a pid that may since have gone to any process, a
        // daemon of a test running alongside included.
        for (const auto& dir : {data_, root_ / "rel"}) {
            const auto pid = daemon::read_pid_file(dir);
            if (pid && daemon::pid_is_daemon_of(dir, *pid)) {
                ::kill(static_cast<pid_t>(*pid), SIGKILL);
            }
        }
        // A daemon killed here or by the test leaves what it ran (dev
        // servers, services, the DNS resolver): each recorded group that
        // still runs ends, also one whose leader has ended (a package manager
        // that ended with the daemon leaves the dev server it ran).
        for (const pid_t group : live_recorded_group_ids()) {
            ::kill(-group, SIGKILL);
        }
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // The process groups the daemon recorded that still run.
    std::vector<pid_t> live_recorded_group_ids() const {
        std::vector<pid_t> out;
        if (!fs::exists(data_ / "running-pgids.json")) {
            return out;
        }
        auto entries = process_ledger::parse_ledger(slurp(data_ / "running-pgids.json"));
        if (!entries) {
            return out;
        }
        for (const auto& [pid, entry] : *entries) {
            if (entry.group_still_runs()) {
                out.push_back(static_cast<pid_t>(pid));
            }
        }
        return out;
    }

    // What follows runs as on a machine without the system install: the
    // application root is absent (hidden in a private mount namespace where
    // this machine has one). False when that cannot be arranged.
    bool without_system_install() {
        app_root_.reset();
        if (::geteuid() == 0) {
            app_root_.emplace(false);
            return app_root_->ok();
        }
        return !fs::exists("/opt/tolvex");
    }
    // The daemons started from here find the application root.
    bool with_system_install() const { return app_root_ && app_root_->ok(); }

    void set_login_agent(bool enabled) {
        const auto path = root_ / "bin" / "systemctl";
        std::ofstream(path) << "#!/bin/sh\nexit " << (enabled ? 0 : 1) << "\n";
        fs::permissions(path, fs::perms::owner_all);
    }

    std::map<std::string, std::string> env() const {
        const char* path = std::getenv("PATH");
        return {{"HOME", (root_ / "home").string()},
                {"PATH", (root_ / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")}};
    }

    Ran tolvex(std::vector<std::string> args, fs::path cwd = {},
               const std::map<std::string, std::string>& extra_env = {},
               std::optional<fs::path> machine_root = std::nullopt) {
        RunOptions options;
        options.env = env();
        options.env.insert(extra_env.begin(), extra_env.end());
        options.cwd = std::move(cwd);
        options.machine_root = std::move(machine_root);
        return cli::testing::run_tolvex(args, options);
    }
    std::vector<std::string> on_data(std::vector<std::string> args) const {
        args.insert(args.begin(), {"--data-dir", data_.string()});
        return args;
    }

    std::unique_ptr<DaemonChild> run_daemon(const std::string& err_name = "daemon.err",
                                            const std::string& program = test::kTolvexPath) {
        return std::make_unique<DaemonChild>(on_data({"daemon", "run"}), env(), root_ / err_name, program);
    }
    bool serving() const {
        struct stat st {};
        return ::stat((data_ / "tolvex.sock").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    }
    std::string socket() const { return (data_ / "tolvex.sock").string(); }
    // The socket file exists a moment before the daemon listens on it: a
    // ping answered says it serves.
    bool answering() const;
    // The daemon's program on disk changes (to a time of its own per
    // `round`): the next connection, made here, ends the daemon for the
    // upgrade.
    void upgrade(const fs::path& program, int round) {
        const timespec times[2] = {{0, UTIME_NOW}, {1'000'000'000 + round, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, program.c_str(), times, 0), 0);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket().c_str());
        EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }

    // Declared first: the test leaves its network last.
    std::optional<test::PrivateNetwork> network_;
    fs::path root_;
    fs::path data_;
    std::optional<test::PrivateAppRoot> app_root_;
};

// One blocking client connection with a receive deadline.
class Conn {
public:
    explicit Conn(const std::string& socket) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
        // Generous: two hundred clients share a loaded machine.
        timeval deadline{300, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &deadline, sizeof deadline);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Conn() { ::close(fd_); }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    bool connected() const { return connected_; }

    bool send(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The next line without its line feed; "<end>" at the end of the stream
    // or when nothing came in time.
    std::string line() {
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string out = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return out;
            }
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                return "<end>";
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string buffer_;
};

// Connects to `socket`, sends one request line and reads one answer line
// (empty when the daemon closed first).
inline nlohmann::json rpc(const std::string& socket, const nlohmann::json& request) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return {};
    }
    const std::string line = request.dump() + "\n";
    (void)::write(fd, line.data(), line.size());
    std::string answer;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') {
        answer.push_back(c);
    }
    ::close(fd);
    return nlohmann::json::parse(answer, nullptr, false);
}

inline nlohmann::json request(const std::string& method, unsigned protocol_version = 39) {
    return {{"jsonrpc", "2.0"}, {"method", method}, {"params", nullptr}, {"id", 7},
            {"protocol_version", protocol_version}};
}

inline bool DaemonE2e::answering() const {
    return eventually([&] { return rpc(socket(), request("ping")).contains("result"); });
}

} // namespace tolvex::e2e
