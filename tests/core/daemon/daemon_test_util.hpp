#pragma once

// Helpers shared by the daemon tests: running a coroutine to its end, a data
// directory with a stand-in `tolvex` program, and reading what that program
// recorded.

#include "core/daemon/client.hpp"
#include "core/daemon/lifecycle.hpp"
#include "core/runtime/executor.hpp"
#include "support/eventually.hpp"
#include "support/io_threads.hpp"
#include "support/test_paths.hpp"
#include "support/tmp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace tolvex::daemon::testing {

using namespace std::chrono_literals;

// The one io_context of a test process, run by threads of its own as the
// program runs its tasks: a client stays bound to the context it was
// connected on, so every run() uses the same one.
struct TestIo {
    boost::asio::io_context io;
    // Declared after the context: stopped and joined before it goes.
    test::IoThreads runners{io};
};

inline TestIo& test_io() {
    static TestIo instance;
    return instance;
}

// Runs `aw` on the test io_context and waits for its end.
template <class T>
T run(rt::Awaitable<T> aw) {
    return test_io().runners.run(std::move(aw));
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A socket file that refuses connections: bound, never listening.
inline void make_dead_socket(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A data directory `<tmp>/d` and the stand-in program linked as
// `<tmp>/bin/tolvex`, so that `ps` shows it under the program's name. Every
// stand-in daemon started for the directory is killed when the fixture ends.
class FakeTolvexDir {
public:
    FakeTolvexDir() {
        std::filesystem::create_directories(tmp_ / "bin");
        std::filesystem::create_directories(data_dir());
        std::filesystem::create_directories(fake_dir());
        std::filesystem::create_symlink(test::kFakeTolvexPath, program());
    }
    ~FakeTolvexDir() {
        for (auto pid : started_pids()) {
            ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
    }

    std::filesystem::path data_dir() const { return tmp_ / "d"; }
    // The stand-in's own files, beside the data directory.
    std::filesystem::path fake_dir() const { return tmp_ / "d.fake"; }
    std::filesystem::path program() const { return tmp_ / "bin" / "tolvex"; }
    std::filesystem::path socket() const { return data_dir() / "tolvex.sock"; }
    const test::TmpDir& tmp() const { return tmp_; }

    // Lines of fake.conf for the next start.
    void configure(const std::string& conf) { write_file(fake_dir() / "fake.conf", conf + "\nlifetime=30\n"); }

    LifecycleOptions lifecycle() const {
        LifecycleOptions o;
        auto path = program();
        o.program = [path](const std::filesystem::path&) { return std::optional<std::filesystem::path>(path); };
        o.socket_check_pause = 20ms;
        o.exit_poll = 10ms;
        // A wait ends as soon as the process is gone; on a busy machine a
        // sanitizer-built stand-in can take seconds to go. A test of a
        // process that outlasts a wait sets a short one of its own.
        o.shutdown_exit_wait = 30s;
        o.signal_wait = 30s;
        return o;
    }

    ClientOptions client_options() const {
        ClientOptions o;
        o.lifecycle = lifecycle();
        o.connect_retry_pause = 20ms;
        o.old_daemon_exit_wait = 30s;
        return o;
    }

    // What the stand-in recorded: "start ..." and "request <line>" lines.
    std::vector<std::string> events() const {
        std::vector<std::string> out;
        std::istringstream in(read_file(fake_dir() / "fake-events.log"));
        std::string line;
        while (std::getline(in, line)) {
            out.push_back(line);
        }
        return out;
    }

    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        for (const auto& e : events()) {
            if (e.rfind("request ", 0) == 0) {
                out.push_back(e.substr(8));
            }
        }
        return out;
    }

    // The value of `key=` in each "start" line.
    std::vector<std::string> start_field(const std::string& key) const {
        std::vector<std::string> out;
        for (const auto& e : events()) {
            if (e.rfind("start ", 0) != 0) {
                continue;
            }
            const auto at = e.find(" " + key + "=");
            if (at == std::string::npos) {
                continue;
            }
            const auto begin = at + key.size() + 2;
            out.push_back(e.substr(begin, e.find(' ', begin) - begin));
        }
        return out;
    }

    std::vector<std::uint32_t> started_pids() const {
        std::vector<std::uint32_t> out;
        for (const auto& p : start_field("pid")) {
            out.push_back(static_cast<std::uint32_t>(std::stoul(p)));
        }
        return out;
    }

private:
    test::TmpDir tmp_;
};

using test::eventually;

} // namespace tolvex::daemon::testing
