#pragma once

// A real Caddy that is not the test's Tolvex's, holding port 80 in the
// calling thread's (private) network namespace: started as the caddy
// package's system service starts it, or as another Tolvex data directory's
// Caddy. It ends with the object.

#include "support/eventually.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace tolvex::test {

class ForeignCaddy {
public:
    // As Debian's caddy.service runs it: `caddy run --environ --config
    // /etc/caddy/Caddyfile` (the package's own file: ":80", its admin API on
    // localhost:2019) as the package's user `caddy`, with the right to bind
    // low ports as an ambient capability. HOME is a directory of its own
    // below `dir`.
    // `launcher` is put before the command (a program that enters the
    // test's namespaces), and `ready` says when it serves (by default: port
    // 80 answers in this thread's network namespace).
    static ForeignCaddy system_service(std::vector<std::string> launcher = {},
                                       std::function<bool()> ready = port_80_answers) {
        ForeignCaddy c;
        const passwd* user = ::getpwnam("caddy");
        if (user == nullptr || ::access("/etc/caddy/Caddyfile", R_OK) != 0) {
            c.why_not_ = "no caddy user or /etc/caddy/Caddyfile here (the caddy package makes both)";
            return c;
        }
        char home[] = "/tmp/tolvex-test-caddy-home-XXXXXX";
        if (::mkdtemp(home) == nullptr) {
            c.why_not_ = "no home for the caddy user";
            return c;
        }
        c.home_ = home;
        if (::chown(home, user->pw_uid, user->pw_gid) != 0) {
            c.why_not_ = "cannot hand the caddy user its home (needs root)";
            return c;
        }
        std::vector<std::string> argv = std::move(launcher);
        for (const char* a : {"/usr/bin/setpriv", "--reuid=caddy", "--regid=caddy", "--init-groups",
                              "--inh-caps=+net_bind_service", "--ambient-caps=+net_bind_service", "--",
                              "/usr/bin/caddy", "run", "--environ", "--config", "/etc/caddy/Caddyfile"}) {
            argv.emplace_back(a);
        }
        c.start(std::move(argv), {"HOME=" + c.home_, "PATH=/usr/bin:/bin"}, ready);
        return c;
    }

    // As another Tolvex's proxy: `caddy run --config <data>/caddy/bootstrap.json`,
    // serving :80 with its admin API on <data>/caddy/admin.sock.
    static ForeignCaddy other_tolvex(const std::filesystem::path& data_dir) {
        ForeignCaddy c;
        const std::filesystem::path caddy = data_dir / "caddy";
        std::filesystem::create_directories(caddy / "home");
        std::ofstream(caddy / "bootstrap.json")
            << R"({"admin":{"listen":"unix/)" << (caddy / "admin.sock").string()
            << R"("},"apps":{"http":{"servers":{"bootstrap":{"listen":[":80"],"automatic_https":{"disable":true}}}}}})";
        c.start({"/usr/bin/caddy", "run", "--config", (caddy / "bootstrap.json").string()},
                {"HOME=" + (caddy / "home").string(), "PATH=/usr/bin:/bin"}, port_80_answers);
        return c;
    }

    ForeignCaddy(ForeignCaddy&& other) noexcept
        : pid_(other.pid_), why_not_(std::move(other.why_not_)), home_(std::move(other.home_)) {
        other.pid_ = -1;
        other.home_.clear();
    }
    ForeignCaddy(const ForeignCaddy&) = delete;
    ForeignCaddy& operator=(const ForeignCaddy&) = delete;
    ForeignCaddy& operator=(ForeignCaddy&&) = delete;
    ~ForeignCaddy() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (!home_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(home_, ec);
        }
    }

    pid_t pid() const { return pid_; }
    // Empty when it runs and answers on port 80; otherwise why not.
    const std::string& why_not() const { return why_not_; }

private:
    ForeignCaddy() = default;

    static bool port_80_answers() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(80);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return ok;
    }

    void start(std::vector<std::string> argv_s, std::vector<std::string> env_s, const std::function<bool()>& ready) {
        std::vector<char*> argv;
        for (auto& a : argv_s) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env_s) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t quiet;
        ::posix_spawn_file_actions_init(&quiet);
        ::posix_spawn_file_actions_addopen(&quiet, 0, "/dev/null", O_RDONLY, 0);
        ::posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
        const int rc = ::posix_spawn(&pid_, argv[0], &quiet, nullptr, argv.data(), envp.data());
        ::posix_spawn_file_actions_destroy(&quiet);
        if (rc != 0) {
            pid_ = -1;
            why_not_ = "could not start " + argv_s[0];
            return;
        }
        if (!eventually(ready, std::chrono::seconds(30))) {
            why_not_ = "Caddy did not take port 80";
        }
    }

    pid_t pid_ = -1;
    std::string why_not_;
    std::string home_;
};

} // namespace tolvex::test
