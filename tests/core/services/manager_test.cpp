// The service manager over real programs: redis-server through the key-value
// provider (started, probed, stopped), test_child behind a stub provider for
// the readiness failures, and real archives for the extraction into place.

#include "core/logs/types.hpp"
#include "core/runtime/broadcast.hpp"
#include "core/runtime/channel.hpp"
#include "core/units/event.hpp"
#include "core/services/runtime/controller.hpp"
#include "core/services/runtime/failure_mapping.hpp"
#include "core/services/runtime/validator.hpp"
#include "core/services/providers/provider.hpp"
#include "core/services/providers/valkey.hpp"
#include "core/units/registry/handle.hpp"
#include "core/units/registry/joins.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/clock.hpp"

#include "support/files.hpp"
#include "support/free_port.hpp"
#include "support/eventually.hpp"
#include "support/io_threads.hpp"
#include "support/processes.hpp"
#include "support/tar_gz.hpp"
#include "support/test_paths.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

namespace tolvex::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A listener on 127.0.0.1 that holds a port for the test's length.
class HeldPort {
public:
    // A failed bind or listen does not throw but leaves ok() false, so a test has to check it
    // before it relies on the port being held.
    explicit HeldPort(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
    }
    // Closing the socket frees the port, so a test can hold it for just one block.
    ~HeldPort() { ::close(fd_); }
    // A copy would close the same descriptor a second time.
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    bool ok() const { return ok_; }

private:
    int fd_;
    bool ok_ = false;
};

// True once something accepts on the loopback port. The connection is closed at once and nothing
// is sent.
bool tcp_connects(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Counts by command line, so the needle has to be particular to one server, such as its address or
// its data directory.
int processes_mentioning(const std::string& needle) { return static_cast<int>(test::pids_mentioning(needle).size()); }

// Whether the one live process whose command line mentions `needle`
// ignores SIGTERM (its SigIgn mask in /proc).
bool ignores_sigterm(const std::string& needle) {
    const auto pids = test::pids_mentioning(needle);
    // No match or several matches give no clear answer and count as "not ignoring", so a caller
    // can poll while the process is still coming up.
    if (pids.size() != 1) {
        return false;
    }
    std::ifstream in("/proc/" + std::to_string(pids.front()) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("SigIgn:")) {
            // The mask is hexadecimal and signal n has bit n - 1: SIGTERM is 15, so bit 14 is
            // tested, which is 4000 in hex.
            const auto mask = std::stoull(line.substr(7), nullptr, 16);
            return (mask & (1ULL << (SIGTERM - 1))) != 0;
        }
    }
    return false;
}

// test_child as a service: `hang` until stopped, with the checks and the
// readiness timeout a test gives.
class StubProvider final : public providers::ServiceProvider {
public:
    // `ops`: test_child steps before it hangs; `grace`: its stop grace;
    // `stop_signal`: the signal its stops send first.
    StubProvider(std::vector<providers::ReadinessCheck> checks, std::chrono::seconds timeout,
                 std::vector<std::string> ops = {}, std::chrono::seconds grace = 5s, int stop_signal = SIGTERM)
        : checks_(std::move(checks)), timeout_(timeout), ops_(std::move(ops)), grace_(grace), signal_(stop_signal) {}
    std::string_view name() const override { return "stub"; }
    // The child is not told to print this text, so its output cannot pass for a sign of readiness.
    std::string_view ready_pattern() const override { return "never printed"; }
    std::string_view binary_relative_path() const override { return "bin/stub"; }
    int stop_signal() const override { return signal_; }
    process::ProcessConfig build_process_config(const InstalledService& service, const providers::PortMap&,
                                                environment::ChildEnv env) const override {
        // The common settings come from the shared base function; the program and its arguments
        // are then replaced, so test_child runs and not the file at the relative path named above.
        auto config = providers::base_process_config(*this, service, std::move(env), 1, grace_);
        config.program = process::ResolvedProgram(test::kTestChildPath);
        // This also puts the data directory on the child's command line, where the tests find the
        // process by "stub " and that path.
        config.args = {"out:stub " + service.data_dir.string()};
        config.args.insert(config.args.end(), ops_.begin(), ops_.end());
        // Has to stay last: the extra steps must be done before the child settles down to hang.
        config.args.push_back("hang");
        return config;
    }
    std::optional<std::string> connection_string(const InstalledService&, const providers::PortMap&) const override {
        return std::nullopt;
    }
    std::vector<providers::ReadinessCheck> readiness_checks(const InstalledService&,
                                                            const providers::PortMap&) const override {
        return checks_;
    }
    std::chrono::seconds readiness_timeout() const override { return timeout_; }
    std::vector<EnvVar> env_vars(const InstalledService&, const providers::PortMap&) const override { return {}; }

private:
    std::vector<providers::ReadinessCheck> checks_;
    std::chrono::seconds timeout_;
    std::vector<std::string> ops_;
    std::chrono::seconds grace_;
    int signal_;
};

InstalledService record(const fs::path& services, const std::string& name, const std::string& version,
                        std::map<std::string, std::uint16_t> ports) {
    // The id is computed from the name and version, so a test can work it out again without asking
    // the manager. The data directory lies inside the install directory, and auto_start is off.
    return InstalledService::create(service_uuid(name, version), name, name, version, services / name / version,
                                    services / name / version / "data", ServiceConfig{std::move(ports), false});
}

// A manager over a registry of `records` (written before it loads, their
// directories placed in this harness's services directory), with
// redis-server linked in as every valkey version's program.
struct Harness {
    // Declared first and so destroyed last: the directory outlives the manager and the threads
    // that use it.
    test::TmpDir tmp;
    fs::path services = tmp / "services";
    boost::asio::io_context io;
    // Kept as a member so that the receiving end of the log channel exists for as long as the
    // manager writes to it.
    rt::Receiver<logs::LogEntry> log_rx;
    std::shared_ptr<ServiceManager> manager;
    // Held by pointer so that the destructor can end the threads before the other members go.
    std::unique_ptr<test::IoThreads> runners;

    explicit Harness(const std::vector<InstalledService>& records,
                     std::map<std::string, std::string> defaults = {}) {
        ServiceRegistry registry;
        for (const auto& given : records) {
            // Of a given record, just the name, the version and the ports are carried over; the
            // paths are built anew below this harness's directory. That is why the tests may pass
            // an empty path.
            const auto r = record(services, given.name, given.version, given.config.ports);
            EXPECT_TRUE(registry.add(r));
            if (r.name == "valkey") {
                // Other services get no program here; the stub brings its own, and a test that
                // needs files in the install directory has to make them.
                fs::create_directories(r.install_dir / "bin");
                fs::create_symlink("/usr/bin/redis-server", r.install_dir / "bin/valkey-server");
            }
        }
        registry.default_versions = std::move(defaults);
        fs::create_directories(services);
        // The registry has to be on disk before the manager is created, since that is where it
        // finds the installed services.
        EXPECT_TRUE(registry.save(services / "registry.json"));
        auto [tx, rx] = rt::channel<logs::LogEntry>(1 << 16);
        log_rx = std::move(rx);
        // The children get a small fixed environment with their home in the temporary directory,
        // so the settings of the user running the tests do not reach them. The path is captured by
        // value because the callback outlives the constructor.
        auto created = ServiceManager::create(services, tx, [home = tmp.path()] {
            environment::ChildEnv env;
            env.set("PATH", "/usr/bin:/bin");
            env.set("HOME", home.string());
            return env;
        }, settings::ServiceCredentials{});
        EXPECT_TRUE(created) << created.error().display();
        manager = std::move(*created);
        runners = std::make_unique<test::IoThreads>(io);
    }
    // Stops what a test left running, also after a failed assertion, so that no server outlives
    // its temporary directory. The stops need the IO threads, so those end after the loop.
    ~Harness() {
        for (const auto& r : manager->installed()) {
            if (manager->is_running(r.service_ref())) {
                (void)start_or_stop(false, r.service_ref());
            }
        }
        runners.reset();
    }

    // The error text, or "ok".
    std::string start_or_stop(bool start, const ServiceRef& ref) {
        if (start) {
            auto started = runners->run(manager->start_ref(ref));
            return started ? "ok" : started.error().display();
        }
        auto stopped = runners->run(manager->stop_ref(ref));
        return stopped ? "ok" : stopped.error().display();
    }
    std::string start(const ServiceRef& ref) { return start_or_stop(true, ref); }
    std::string stop(const ServiceRef& ref) { return start_or_stop(false, ref); }

    // To be called before the stub service is started, since the manager's usual lookup does not
    // know this provider.
    void use_stub(std::vector<providers::ReadinessCheck> checks, std::chrono::seconds timeout,
                  std::vector<std::string> ops = {}, std::chrono::seconds grace = 5s, int stop_signal = SIGTERM) {
        auto stub = std::make_shared<const StubProvider>(std::move(checks), timeout, std::move(ops), grace,
                                                         stop_signal);
        // The callback shares ownership of the stub and so keeps it alive. Names other than "stub"
        // still get their real provider, which lets one harness mix both kinds.
        manager->set_provider_lookup(
            [stub](std::string_view name) -> std::shared_ptr<const providers::ServiceProvider> {
                if (name == "stub") {
                    return stub;
                }
                return providers::get_provider(name, settings::ServiceCredentials{});
            });
    }
};

TEST(ServiceManagerStart, RedisStartsReadyIsRefusedTwiceAndStops) {
    const auto port = test::free_port();
    Harness h({record(fs::path(), "valkey", "7.0.15", {{"main", port}})});
    const ServiceRef ref{"valkey", "7.0.15"};

    // The start returns once the server is ready, so the port must accept a connection without
    // further waiting.
    ASSERT_EQ(h.start(ref), "ok");
    EXPECT_TRUE(h.manager->is_running(ref));
    EXPECT_TRUE(tcp_connects(port));
    const auto running = h.manager->get_installed(ref);
    ASSERT_TRUE(running);
    // While the service runs, the manager keeps the configuration it was started with beside the
    // stored one; the stop clears it again.
    ASSERT_TRUE(running->running_config);
    EXPECT_EQ(running->running_config->ports.at("main"), port);
    EXPECT_TRUE(running->pending_restart.empty());
    EXPECT_EQ(h.start(ref), "service already running: valkey@7.0.15");

    ASSERT_EQ(h.stop(ref), "ok");
    EXPECT_FALSE(h.manager->is_running(ref));
    EXPECT_FALSE(h.manager->get_installed(ref)->running_config);
    EXPECT_FALSE(tcp_connects(port));
    // A second stop is refused and does not pass as done, which shows that the first one cleared
    // the running state.
    EXPECT_EQ(h.stop(ref), "service not running: valkey@7.0.15");
    // Stopped, it starts again on the same data.
    ASSERT_EQ(h.start(ref), "ok");
    ASSERT_EQ(h.stop(ref), "ok");
}

TEST(ServiceManagerStart, WhatFollowsOneRunNeverStopsTheNext) {
    const auto port = test::free_port();
    Harness h({record(fs::path(), "valkey", "7.0.15", {{"main", port}})});
    const ServiceRef ref{"valkey", "7.0.15"};
    // The whole result is kept here, because its process tells this run apart from a later one of
    // the same service.
    auto first = h.runners->run(h.manager->start_ref(ref));
    ASSERT_TRUE(first);
    ASSERT_EQ(h.stop(ref), "ok");
    auto second = h.runners->run(h.manager->start_ref(ref));
    ASSERT_TRUE(second);
    // The reference is running again, but as another process. A stop meant for the first run must
    // be refused, or a late follow-up to the old run would take the new server down.
    auto late = h.runners->run(h.manager->stop_run(ref, first->process));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().display(), "service not running: valkey@7.0.15");
    EXPECT_TRUE(h.manager->is_running(ref));
    // Asking for the output of the old run gives nothing, and above all not what the second run
    // has printed.
    EXPECT_EQ(h.manager->exit_info_and_output(ref, first->process).second, "");
    EXPECT_TRUE(h.runners->run(h.manager->stop_run(ref, second->process)));
    EXPECT_FALSE(h.manager->is_running(ref));
}

TEST(ServiceManagerStart, BusyPortsNameTheFirstRoleAndTheRunningOwner) {
    const auto port = test::free_port();
    const auto other = test::free_port();
    const auto services = fs::path();
    // Three versions share two ports in crossed roles, so that one running server and one plain
    // listener can block different roles.
    Harness h({record(services, "valkey", "7.0.15", {{"main", port}}),
               record(services, "valkey", "7.2.4", {{"main", port}, {"admin", other}}),
               record(services, "valkey", "8.0.1", {{"main", other}, {"admin", port}})});
    ASSERT_EQ(h.start({"valkey", "7.0.15"}), "ok");
    // Both of 7.2.4's ports are busy: "admin" sorts before "main".
    {
        // The listener belongs to no service, so the message names no owner. The block ends before
        // the next start, which frees this port again.
        HeldPort held(other);
        ASSERT_TRUE(held.ok());
        EXPECT_EQ(h.start({"valkey", "7.2.4"}),
                  "admin port " + std::to_string(other) + " is already in use");
    }
    // Now just the admin port is busy. A running service holds it, so the message can say which
    // one.
    EXPECT_EQ(h.start({"valkey", "8.0.1"}),
              "admin port " + std::to_string(port) + " is already in use by valkey@7.0.15");
    EXPECT_FALSE(h.manager->is_running({"valkey", "8.0.1"}));
    ASSERT_EQ(h.stop({"valkey", "7.0.15"}), "ok");
}

TEST(ServiceManagerStart, ConcurrentStartsOfOneReferenceSpawnOneServer) {
    const auto port = test::free_port();
    Harness h({record(fs::path(), "valkey", "7.0.15", {{"main", port}})});
    const ServiceRef ref{"valkey", "7.0.15"};
    std::string first;
    std::string second;
    // Either thread may win, so the two outcomes are compared as an unordered set: one start
    // succeeds and the other is refused, with no second server spawned.
    std::thread a([&] { first = h.start(ref); });
    std::thread b([&] { second = h.start(ref); });
    a.join();
    b.join();
    std::multiset<std::string> outcomes{first, second};
    EXPECT_EQ(outcomes, (std::multiset<std::string>{"ok", "service already running: valkey@7.0.15"}));
    // The server shows its address in its process title.
    const auto title = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(processes_mentioning(title), 1);
    ASSERT_EQ(h.stop(ref), "ok");
    EXPECT_EQ(processes_mentioning(title), 0);
}

TEST(ServiceManagerStart, ReadinessOutcomesOfTheStubProvider) {
    // Nothing listens here, so a connection attempt is refused at once and does not hang.
    const auto closed = test::free_port();
    struct Case {
        std::string label;
        std::vector<providers::ReadinessCheck> checks;
        std::map<std::string, std::uint16_t> ports;
        std::chrono::seconds timeout;
        std::string expected_prefix;
        std::string expected_tail;
    };
    // The elapsed time in a readiness failure differs from run to run, so the expected text is
    // split into the part before it and the part after it. A timeout of zero still makes one
    // attempt, whose error ends the message.
    const std::vector<Case> cases = {
        {"no checks: running at once", {}, {}, 15s, "ok", ""},
        {"tcp on a missing role", {{providers::ReadinessCheck::TcpRole{"main"}}}, {}, 15s,
         "missing required port role: main", ""},
        {"timeout zero tries once",
         {{providers::ReadinessCheck::TcpRole{"main"}}},
         {{"main", closed}},
         0s,
         "readiness check failed (tcp(127.0.0.1:" + std::to_string(closed) + ")) after ",
         ": tcp connect failed: Connection refused (os error 111)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Harness h({record(fs::path(), "stub", "1.0.0", c.ports)});
        h.use_stub(c.checks, c.timeout);
        const ServiceRef ref{"stub", "1.0.0"};
        const auto data_dir = h.manager->get_installed(ref)->data_dir.string();
        const auto started = std::chrono::steady_clock::now();
        const auto outcome = h.start(ref);
        // Below the 15 s timeout of the first two cases: a check on a role that has no port must
        // fail at once and not be repeated until the time is up.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        ASSERT_GE(outcome.size(), c.expected_prefix.size()) << outcome;
        EXPECT_EQ(outcome.substr(0, c.expected_prefix.size()), c.expected_prefix);
        EXPECT_TRUE(outcome.ends_with(c.expected_tail)) << outcome;
        if (c.expected_prefix == "ok") {
            EXPECT_TRUE(h.manager->is_running(ref));
            // The data directory is unique to this harness, so children of other tests are not
            // counted.
            EXPECT_EQ(processes_mentioning("stub " + data_dir), 1);
            EXPECT_EQ(h.stop(ref), "ok");
        } else {
            // The spawned child is stopped again, and the reference is free
            // for another attempt (which fails the same way).
            EXPECT_FALSE(h.manager->is_running(ref));
            EXPECT_EQ(processes_mentioning("stub " + data_dir), 0);
            EXPECT_EQ(h.start(ref).substr(0, c.expected_prefix.size()), c.expected_prefix);
        }
    }
}

// The daemon's last step takes every server down, and a start that was in
// flight when it ran cannot leave one behind either.
TEST(ServiceManagerStop, StopAllLeavesNoServerAndStartsNoMore) {
    const auto first = test::free_port();
    const auto second = test::free_port();
    Harness h({record(fs::path(), "valkey", "7.0.15", {{"main", first}}),
               record(fs::path(), "valkey", "7.2.4", {{"main", second}})});
    ASSERT_EQ(h.start({"valkey", "7.0.15"}), "ok");
    ASSERT_EQ(h.start({"valkey", "7.2.4"}), "ok");
    // Both servers must be gone when this returns; the checks below do not poll.
    h.runners->run(h.manager->stop_all());
    for (const auto port : {first, second}) {
        EXPECT_FALSE(tcp_connects(port)) << port;
        EXPECT_EQ(processes_mentioning("127.0.0.1:" + std::to_string(port)), 0) << port;
    }
    EXPECT_FALSE(h.manager->is_running({"valkey", "7.0.15"}));
    EXPECT_FALSE(h.manager->get_installed({"valkey", "7.0.15"})->running_config);
    // The shutdown is lasting: a later start is refused before anything is spawned, and the count
    // of processes below stays at zero.
    EXPECT_EQ(h.start({"valkey", "7.0.15"}), "IO error: the daemon is shutting down and starts no services");
    EXPECT_EQ(processes_mentioning("127.0.0.1:" + std::to_string(first)), 0);
}

// The stop signal is the provider's, and a server that does not go within
// its grace is killed and the stop says so; either way nothing is left.
TEST(ServiceManagerStop, TheProvidersSignalStopsAndAKilledServerIsNoCleanStop) {
    struct Case {
        std::string label;
        std::vector<std::string> ops;
        int signal;
        std::string outcome;
    };
    // The child ignores SIGTERM in both cases and just the provider's signal differs: SIGINT ends
    // it and the stop is clean, while SIGTERM runs out the grace and leads to the kill.
    const std::vector<Case> cases{
        {"SIGINT reaches a server that ignores SIGTERM", {"ignore-term"}, SIGINT, "ok"},
        {"a server that ignores its stop signal", {"ignore-term"}, SIGTERM,
         "process error: stub@1.0.0 did not shut down within 1 s of SIGTERM and was killed (SIGKILL); its next start "
         "may have to recover its data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Harness h({record(fs::path(), "stub", "1.0.0", {})});
        // The grace of 1 s keeps the test short and is the "1 s" that appears in the expected
        // message.
        h.use_stub({}, 15s, c.ops, 1s, c.signal);
        const ServiceRef ref{"stub", "1.0.0"};
        const auto data_dir = h.manager->get_installed(ref)->data_dir.string();
        ASSERT_EQ(h.start(ref), "ok");
        // Stopped only once the child ignores SIGTERM.
        ASSERT_TRUE(test::eventually([&] { return ignores_sigterm("stub " + data_dir); }, 30s));
        // Stopping before the child has set up its signal handling would let SIGTERM end it, and
        // the second case would then report a clean stop.
        EXPECT_EQ(h.stop(ref), c.outcome);
        // The stop that ended in a kill returns an error, yet the service counts as stopped and
        // its running configuration is cleared.
        EXPECT_FALSE(h.manager->is_running(ref));
        EXPECT_FALSE(h.manager->get_installed(ref)->running_config);
        EXPECT_EQ(processes_mentioning("stub " + data_dir), 0);
        EXPECT_EQ(h.stop(ref), "service not running: stub@1.0.0");
    }
}

// An uninstall that meets a start in flight lets it finish and then takes
// its server down with the record; a second uninstall of the same version
// waits for the first and finds nothing left to remove.
TEST(ServiceManagerUninstall, AStartInFlightAndASecondUninstallLeaveNoServerBehind) {
    Harness h({record(fs::path(), "stub", "1.0.0", {})});
    const ServiceRef ref{"stub", "1.0.0"};
    // A copy, because the paths are still needed for the checks after the record has been removed.
    const auto installed = *h.manager->get_installed(ref);
    fs::create_directories(installed.install_dir / "bin");
    test::write_text(installed.install_dir / "bin/stub", "x");
    // The file does not exist yet. The readiness command tests for it, so creating it is how the
    // test lets the start finish.
    const fs::path ready = h.tmp / "ready";
    // Ready once the test says so.
    h.use_stub({{providers::ReadinessCheck::Command{"/bin/test", {"-e", ready.string()}, 0}}}, 60s);
    // Two threads, so the blocking work of one uninstall does not have to wait for that of the
    // other.
    rt::BlockingPool pool{2};

    // Declared before the thread that writes it, so that it still exists when the thread is joined
    // on the way out.
    std::string started;
    // Joined on every way out of the test, a failed assertion too.
    std::jthread starter([&] { started = h.start(ref); });
    // Waits until the child exists, so that the uninstalls meet a start that has spawned its
    // server and is still waiting for readiness.
    ASSERT_TRUE(test::eventually(
        [&] { return processes_mentioning("stub " + installed.data_dir.string()) == 1; }, 30s));
    // One slot for each thread, so no lock is needed; they are read after the joins.
    std::string removals[2];
    std::jthread first([&] {
        auto r = h.runners->run(h.manager->uninstall_ref(pool, ref, true));
        removals[0] = r ? "ok" : r.error().display();
    });
    std::jthread second([&] {
        auto r = h.runners->run(h.manager->uninstall_ref(pool, ref, true));
        removals[1] = r ? "ok" : r.error().display();
    });
    // The uninstall threads may or may not have reached the manager by now. The expected end is
    // the same either way: the start succeeds, and its server goes with the record.
    test::write_text(ready, "");
    starter.join();
    first.join();
    second.join();

    EXPECT_EQ(started, "ok");
    // Which of the two uninstalls does the work is left open; exactly one must succeed, and the
    // other finds no record.
    EXPECT_EQ((std::multiset<std::string>{removals[0], removals[1]}),
              (std::multiset<std::string>{"ok", "service not installed: stub@1.0.0"}));
    EXPECT_EQ(processes_mentioning("stub " + installed.data_dir.string()), 0);
    EXPECT_FALSE(h.manager->is_running(ref));
    EXPECT_FALSE(h.manager->get_installed(ref));
    EXPECT_FALSE(fs::exists(installed.install_dir));
    EXPECT_EQ(ServiceRegistry::load(h.services / "registry.json")->services.size(), 0U);
    // The version is gone for good: a start finds nothing.
    EXPECT_EQ(h.start(ref), "service not installed: stub@1.0.0");
}

// A port another installed service is configured for is refused when it is
// set; the service's own ports and free ones are accepted.
TEST(ServiceManagerView, APortAnotherServiceIsConfiguredForIsRefused) {
    const auto valkey = test::free_port();
    const auto stub = test::free_port();
    Harness h({record(fs::path(), "valkey", "7.0.15", {{"main", valkey}}),
               record(fs::path(), "stub", "1.0.0", {{"main", stub}})});
    h.use_stub({}, 15s);
    const auto spec = ServiceSpec::from_ref({"stub", "1.0.0"});
    // Neither service is running and nothing listens on the port, so the refusal rests on the
    // stored configuration alone.
    auto refused = h.manager->update_config(spec, ServiceConfig{{{"main", valkey}}, false});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "main port " + std::to_string(valkey) + " is already in use by valkey@7.0.15");
    EXPECT_EQ(h.manager->get_installed({"stub", "1.0.0"})->config.ports.at("main"), stub);
    // Setting the port that the service already has is no conflict with itself, even as part of
    // another change.
    EXPECT_TRUE(h.manager->update_config(spec, ServiceConfig{{{"main", stub}}, true}));
    const auto moved = test::free_port();
    EXPECT_TRUE(h.manager->update_config(spec, ServiceConfig{{{"main", moved}}, false}));
    // The registry keeps the order in which the records were added, so index 1 is the stub.
    // Reading the file again shows that the change was saved.
    EXPECT_EQ(ServiceRegistry::load(h.services / "registry.json")->services[1].config.ports.at("main"), moved);
}

TEST(ServiceManagerResolve, PicksTheOnlyTheNewestOrTheDefaultVersion) {
    const fs::path none;
    // No defaults are set here, so a bare name is enough just for a service with one version, like
    // mariadb.
    Harness two({record(none, "valkey", "7.2.4", {}), record(none, "valkey", "8.0.1", {}),
                 record(none, "postgres", "16.2", {}), record(none, "postgres", "16.4", {}),
                 record(none, "mariadb", "11.4.2", {})});
    Harness defaulted({record(none, "valkey", "7.2.4", {}), record(none, "valkey", "8.0.1", {}),
                       record(none, "mariadb", "11.4.2", {})},
                      {{"valkey", "7.2.4"}, {"mariadb", "11.4.2"}});
    struct Case {
        const Harness* harness;
        std::string spec;
        std::string expected;
    };
    // A bare name with several versions is ambiguous, but a partial version is not: "16" matches
    // 16.2 and 16.4 and takes the newer. The message lists the versions newest first, although the
    // records were added the other way round. A default settles the choice even if it is the older
    // version.
    const std::vector<Case> cases = {
        {&two, "valkey",
         "ambiguous: multiple 'valkey' versions installed (8.0.1, 7.2.4); use 'valkey@<version>' or set a default "
         "with 'tolvex service set valkey default-version <version>'"},
        {&defaulted, "valkey", "valkey@7.2.4"},
        {&two, "postgres@16", "postgres@16.4"},
        {&two, "postgres@15", "no installed version of 'postgres' matches '15'"},
        {&two, "mariadb", "mariadb@11.4.2"},
        {&two, "valkey@8.0.1", "valkey@8.0.1"},
        {&two, "minio", "no versions of service 'minio' are installed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        auto spec = ServiceSpec::parse(c.spec);
        ASSERT_TRUE(spec);
        auto resolved = c.harness->manager->resolve(*spec);
        EXPECT_EQ(resolved ? resolved->display() : resolved.error().display(), c.expected);
    }
}

// The extraction into place, with redis-server's stand-in program packed.
class ServiceExtraction : public ::testing::Test {
protected:
    test::TmpDir tmp;
    fs::path services = tmp / "services";
    fs::path install = services / "valkey" / "7.0.15";
    boost::asio::io_context io;
    rt::BlockingPool pool{2};
    std::vector<std::uint8_t> stages;
    // The stages may be reported from a thread other than the test's own, so the list is guarded.
    std::mutex stages_mu;
    test::IoThreads runners{io};

    // Packs the entries, runs the installation and returns "ok" or the error text. The checks
    // inside hold for good and bad archives alike, so each test that calls it gets them too.
    std::string extract(const std::vector<test::TarEntry>& entries) {
        const auto archive = tmp / "download.tar.gz";
        EXPECT_TRUE(test::make_tar_gz(archive, entries));
        auto provider = std::shared_ptr<const providers::ServiceProvider>(providers::get_provider("valkey", settings::ServiceCredentials{}));
        // The callback refers to the fixture, which outlives the installation because the run
        // below blocks until it is done.
        StageReporter report = [this](std::uint8_t stage) {
            std::lock_guard lock(stages_mu);
            stages.push_back(stage);
        };
        auto placed = runners.run(install_service_from_staging(pool, services, "valkey", "7.0.15", provider,
                                                               archive, report));
        // The download is used up in any case, also when the installation fails.
        EXPECT_FALSE(fs::exists(archive));
        // No staging or set-aside tree is ever left behind.
        for (const auto& entry : fs::directory_iterator(services / "valkey")) {
            EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
        }
        if (!placed) {
            return placed.error().display();
        }
        EXPECT_EQ(*placed, install);
        return "ok";
    }
};

TEST_F(ServiceExtraction, AGoodArchiveReplacesTheOldTreeWithAnExecutableProgram) {
    // An earlier install with a file that the new archive does not have; it shows later whether
    // the trees were swapped or merged.
    fs::create_directories(install / "bin");
    test::write_text(install / "bin/old-only", "old");
    // The program is packed with mode 0600, so the executable mode found below must come from the
    // installation and not from the archive.
    ASSERT_EQ(extract({{"bin", test::TarEntry::Dir, "", 0755},
                       {"bin/valkey-server", test::TarEntry::File, "#!/bin/sh\n", 0600},
                       {"README", test::TarEntry::File, "new"}}),
              "ok");
    // The whole tree is replaced, so a file known just to the old version must be gone.
    EXPECT_FALSE(fs::exists(install / "bin/old-only"));
    EXPECT_EQ(test::read_text(install / "README"), "new");
    struct stat st {};
    ASSERT_EQ(::stat((install / "bin/valkey-server").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755U);
    // Each stage is reported once and in this order.
    EXPECT_EQ(stages, (std::vector<std::uint8_t>{3, 4}));
}

TEST_F(ServiceExtraction, FailuresLeaveTheWorkingInstallUntouched) {
    struct Case {
        std::string label;
        std::vector<test::TarEntry> entries;
        std::string expected;
    };
    // The first archive unpacks well but lacks the program, so the result has to be checked before
    // it replaces the install. The message names the final path, not a staging one.
    const std::vector<Case> cases = {
        {"no program", {{"README", test::TarEntry::File, "new"}},
         "binary not found after extraction: " + (install / "bin/valkey-server").string()},
        {"traversal", {{"../evil", test::TarEntry::File, "x"}},
         "unsafe path in archive (traversal attempt): \"../evil\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each round plants a working program again, so the cases do not depend on one another.
        fs::create_directories(install / "bin");
        test::write_text(install / "bin/valkey-server", "working");
        EXPECT_EQ(extract(c.entries), c.expected);
        EXPECT_EQ(test::read_text(install / "bin/valkey-server"), "working");
        // An entry that did unpack must not show up either: the failed tree is dropped as a whole.
        EXPECT_FALSE(fs::exists(install / "README"));
        EXPECT_FALSE(fs::exists(services / "evil"));
    }
}

} // namespace
} // namespace tolvex::services

namespace tolvex::services {
namespace {

// The pointer leads into the given list and is valid until that list is replaced; null means that
// no entry has this reference.
const RunningServiceInfo* info_of(const std::vector<RunningServiceInfo>& infos, const std::string& ref) {
    for (const auto& info : infos) {
        if (info.service_ref == ref) {
            return &info;
        }
    }
    return nullptr;
}

TEST(ServiceManagerView, RunningPortsAndConnectionFollowTheStartWhilePortsFollowTheStore) {
    const auto port = test::free_port();
    const auto moved = test::free_port();
    const auto other = test::free_port();
    // The third service has a name that no provider knows; it must still be listed, just without a
    // connection or variables. The default is set to the valkey version that is not started.
    Harness h({record(fs::path(), "valkey", "7.0.15", {{"main", port}}),
               record(fs::path(), "valkey", "8.0.1", {{"main", other}}), record(fs::path(), "nosuch", "1", {})},
              {{"valkey", "8.0.1"}});
    const ServiceRef ref{"valkey", "7.0.15"};
    const auto url = [](std::uint16_t p) { return "redis://127.0.0.1:" + std::to_string(p); };

    auto view = h.manager->running_services_info();
    ASSERT_EQ(view.size(), 3U);
    EXPECT_EQ(view[0].service_ref, "valkey@7.0.15"); // registry order
    EXPECT_EQ(view[0].state, process::ProcessState::Stopped);
    EXPECT_FALSE(view[0].running_ports);
    EXPECT_FALSE(view[0].is_default);
    EXPECT_TRUE(view[1].is_default);
    EXPECT_EQ(view[0].resolved_id, service_uuid("valkey", "7.0.15"));
    EXPECT_EQ(view[2].connection_string, std::nullopt); // no provider
    EXPECT_TRUE(view[2].env_vars.empty());
    EXPECT_EQ(view[2].version_display, "1");

    ASSERT_EQ(h.start(ref), "ok");
    // Changes the stored port while the server keeps the old one, so that the two can be told
    // apart in the view.
    ASSERT_TRUE(h.manager->update_config(ServiceSpec::from_ref(ref), ServiceConfig{{{"main", moved}}, true}));
    view = h.manager->running_services_info();
    const auto* running = info_of(view, "valkey@7.0.15");
    ASSERT_NE(running, nullptr);
    // Just "not stopped" is required, so the exact state during the run is left open.
    EXPECT_NE(running->state, process::ProcessState::Stopped);
    EXPECT_EQ(running->ports.at("main"), moved);
    EXPECT_TRUE(running->auto_start);
    ASSERT_TRUE(running->running_ports);
    EXPECT_EQ(running->running_ports->at("main"), port);
    // A client has to reach the running server, so the connection text and the variables use the
    // port it was started with and not the newly stored one.
    EXPECT_EQ(running->connection_string, url(port));
    EXPECT_EQ(running->env_vars, (std::vector<EnvVar>{{"REDIS_URL", url(port)}}));
    ASSERT_EQ(running->pending_restart.size(), 1U);
    EXPECT_EQ(running->pending_restart[0].field, "ports.main");
    // The stored change survives a reload of the document.
    const auto reloaded = ServiceRegistry::load(h.services / "registry.json");
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->services[0].config.ports.at("main"), moved);

    // Stopped: the pending list is gone and the next start takes the new port.
    ASSERT_EQ(h.stop(ref), "ok");
    // Assigning the new list ends the life of the entry that `running` points at, so the entries
    // are looked up again from here on.
    view = h.manager->running_services_info();
    EXPECT_TRUE(info_of(view, "valkey@7.0.15")->pending_restart.empty());
    EXPECT_FALSE(info_of(view, "valkey@7.0.15")->running_ports);
    // With no running server, the connection text goes by the stored port, the one the next start
    // will use.
    EXPECT_EQ(info_of(view, "valkey@7.0.15")->connection_string, url(moved));
}

TEST(ServiceManagerView, ConfigurationChangesAreValidatedAndAFailedSaveChangesNothing) {
    const auto port = test::free_port();
    Harness h({record(fs::path(), "valkey", "7.0.15", {{"main", port}})});
    const auto spec = ServiceSpec::from_ref({"valkey", "7.0.15"});
    // 1023 is the highest port below the allowed range, so this tests the limit itself.
    auto refused = h.manager->update_config(spec, ServiceConfig{{{"main", 1023}}, false});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "invalid port for role main: 1023 (must be >= 1024)");
    refused = h.manager->update_config(ServiceSpec::from_ref({"valkey", "9"}), ServiceConfig{{{"main", 2000}}, false});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "no installed version of 'valkey' matches '9'");

    // A directory where the document goes: the save fails.
    fs::remove(h.services / "registry.json");
    // The subdirectory makes the path a directory with content, so the save cannot put a file in
    // its place.
    fs::create_directories(h.services / "registry.json" / "x");
    refused = h.manager->update_config(spec, ServiceConfig{{{"main", 2000}}, true});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "registry error: IO error: Is a directory (os error 21)");
    // Both the port and auto_start keep their old values, so a change must not stay in memory when
    // it could not be written.
    EXPECT_EQ(h.manager->get_installed({"valkey", "7.0.15"})->config, (ServiceConfig{{{"main", port}}, false}));
}

TEST(ServiceManagerView, WrittenWithEveryKeyAndReadBack) {
    RunningServiceInfo info;
    info.name = "valkey";
    info.display_name = "Valkey";
    info.version = "7.0.15";
    info.version_display = "7.0.15";
    info.service_ref = "valkey@7.0.15";
    info.resolved_id = service_uuid("valkey", "7.0.15");
    info.data_dir = "/d";
    info.install_dir = "/i";
    // Together with the unset fields this covers both ends: a filled list, and members that are
    // written as null, false or empty instead of being left out.
    info.pending_restart = {{"ports.main", json::Value(1), json::Value(2)}};
    const auto written = json::to_compact(json::write<json::OrderedValue>(info));
    EXPECT_EQ(written,
              R"({"id":")" + info.resolved_id.to_string() +
                  R"(","name":"valkey","display_name":"Valkey","version":"7.0.15","version_display":"7.0.15",)"
                  R"("service_ref":"valkey@7.0.15","is_default":false,"ports":{},"state":"Stopped",)"
                  R"("auto_start":false,"connection_string":null,"env_vars":[],"web_ui_url":null,"data_dir":"/d",)"
                  R"("install_dir":"/i","used_by_projects":[],"pending_restart":[{"field":"ports.main",)"
                  R"("running_value":1,"pending_value":2}],"running_ports":null})");
    // Reading the text back must give an equal value, so the written form carries every member
    // that takes part in the comparison.
    auto value = json::parse(written);
    ASSERT_TRUE(value);
    auto back = json::read<RunningServiceInfo>(*value);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, info);

    // Without "id" the record still names its unit; without "env_vars" it is refused.
    value->erase("id");
    // An absent connection text is accepted like null, while the list of variables is required
    // even when it is empty.
    value->erase("connection_string");
    back = json::read<RunningServiceInfo>(*value);
    ASSERT_TRUE(back);
    // The id is worked out again from the name and version, by the same function that gave it in
    // the first place.
    EXPECT_EQ(back->resolved_id, service_uuid("valkey", "7.0.15"));
    value->erase("env_vars");
    back = json::read<RunningServiceInfo>(*value);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().display(), "missing field `env_vars`");
}

} // namespace
} // namespace tolvex::services

namespace tolvex::services {
namespace {

// The service unit driven by the real unit registry.
struct UnitHarness {
    // Declared first because the members below use its IO context and manager, and so it is also
    // destroyed after them.
    Harness h;
    rt::BlockingPool pool{2};
    std::pair<units::RegistryHandle, units::RegistryJoins> spawned;
    // A short name for the handle inside the pair above. It refers to a member of this very
    // object, so a harness must stay where it was built.
    units::RegistryHandle& registry = spawned.first;
    std::shared_ptr<ServiceController> controller;
    units::UnitId id;

    // The service under test goes in front of the others, and its id is worked out from the same
    // name and version. The list is changed inside the initializer because the inner harness needs
    // it complete.
    explicit UnitHarness(std::uint16_t port, std::vector<InstalledService> others = {})
        : h([&] {
              others.insert(others.begin(), record(fs::path(), "valkey", "7.0.15", {{"main", port}}));
              return others;
          }()),
          spawned(units::RegistryHandle::spawn_with_seed(h.io.get_executor(), units::RegistrySeed{},
                                                         rt::real_clock())),
          id(service_uuid("valkey", "7.0.15")) {
        controller = std::make_shared<ServiceController>(h.tmp / "logs", h.manager, 200, registry, pool);
        // The controller for the kind is registered before the unit, so that the registry has
        // someone to hand the unit's requests to.
        EXPECT_TRUE(h.runners->run(registry.register_controller(units::UnitKind::Service, controller)));
        const auto installed = h.manager->get_installed({"valkey", "7.0.15"});
        EXPECT_TRUE(h.runners->run(controller->register_installed_unit(*installed, h.tmp / "units")));
    }
    // The unit is stopped before the registry shuts down, and both need the inner harness's
    // threads, which are still running here. The stop may fail if the service is not running, so
    // its result is ignored.
    ~UnitHarness() {
        (void)h.runners->run(registry.stop_unit(id));
        h.runners->run(registry.shutdown());
    }

    // Takes a new snapshot on each call and returns a copy, which stays valid after the snapshot
    // is gone. The unit has to be registered, as the lookup result is not checked.
    units::Unit unit() {
        auto snapshot = h.runners->run(registry.snapshot());
        return *snapshot->get(id);
    }

    // Polls the unit until `done` holds, for at most 30 s.
    bool wait_for(const std::function<bool(const units::Unit&)>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        // At least one look is taken before any sleep, so a condition that already holds returns
        // at once. A timeout gives false and leaves the verdict to the caller.
        while (std::chrono::steady_clock::now() < deadline) {
            if (done(unit())) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
};

TEST(ServiceUnit, TheRegisteredUnitStartsStopsAndNamesMissingServices) {
    const auto port = test::free_port();
    UnitHarness u(port);
    const auto unit = u.unit();
    EXPECT_EQ(unit.display_name, "valkey@7.0.15");
    EXPECT_TRUE(unit.lifecycle.is<units::Lifecycle::Idle>());
    EXPECT_EQ(unit.health, units::Health::unknown());
    // The unit's directory is named after its id, not after the service or its version.
    EXPECT_EQ(unit.data_dir.filename(), u.id.to_string());
    EXPECT_EQ(u.h.runners->run(u.controller->ports_for(u.id)), (units::PortMap{{"main", port}}));

    ASSERT_TRUE(u.h.runners->run(u.registry.start_unit(u.id)));
    EXPECT_TRUE(tcp_connects(port));
    // Its own port is reported in use, with the server as the holder.
    const auto findings = u.h.runners->run(u.controller->dry_run_start(u.id));
    ASSERT_EQ(findings.size(), 1U);
    EXPECT_NE(findings[0].user_message.find(std::to_string(port)), std::string::npos) << findings[0].user_message;

    ASSERT_TRUE(u.h.runners->run(u.registry.stop_unit(u.id)));
    // The registry may record the end of the run a little later than the stop returns, so the
    // state is polled.
    EXPECT_TRUE(u.wait_for([](const units::Unit& x) { return x.lifecycle.is<units::Lifecycle::Idle>(); }));
    EXPECT_FALSE(u.h.manager->is_running({"valkey", "7.0.15"}));
    EXPECT_FALSE(u.unit().last_failure);
    EXPECT_EQ(processes_mentioning("127.0.0.1:" + std::to_string(port)), 0);

    // A well-formed id that belongs to no installed version; both start and stop must name it in
    // their message.
    const auto stranger = service_uuid("valkey", "0.0.1");
    for (const bool start : {true, false}) {
        auto r = u.h.runners->run(start ? u.controller->start(stranger) : u.controller->stop(stranger));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().user_message.find("no installed service for unit " + stranger.to_string()) !=
                      std::string::npos,
                  true)
            << r.error().user_message;
    }
}

TEST(ServiceUnit, AKilledServerIsReportedCrashedWithRetry) {
    const auto port = test::free_port();
    UnitHarness u(port);
    ASSERT_TRUE(u.h.runners->run(u.registry.start_unit(u.id)));
    const auto pids = test::pids_mentioning("127.0.0.1:" + std::to_string(port));
    // The test kills by process id, so it first makes sure that the search found this one server
    // and nothing else.
    ASSERT_EQ(pids.size(), 1U);
    ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
    // The crash is noticed in the background, so the test waits until the failure has been
    // recorded.
    ASSERT_TRUE(u.wait_for([](const units::Unit& x) { return x.last_failure.has_value(); }));
    const auto failure = *u.unit().last_failure;
    const auto* crashed = std::get_if<units::FailureKind::Crashed>(&failure.kind.variant());
    ASSERT_NE(crashed, nullptr) << failure.user_message;
    EXPECT_EQ(crashed->signal, "SIGKILL");
    // A process ended by a signal has no exit code; -1 fills the field and the signal name tells
    // what happened.
    EXPECT_EQ(crashed->exit_code, -1);
    // The output from before the crash is kept with the failure, down to the line the server
    // printed when it became ready.
    EXPECT_NE(crashed->output_tail.find("Ready to accept connections"), std::string::npos) << crashed->output_tail;
    ASSERT_EQ(failure.remediations.size(), 1U);
    const auto* retry = std::get_if<units::Remediation::Action>(&failure.remediations[0].variant());
    ASSERT_NE(retry, nullptr);
    EXPECT_EQ(retry->label, "Retry");
    EXPECT_EQ(retry->action, units::InternalAction(units::InternalAction::RetryUnit{u.id}));
}

TEST(ServiceUnit, PortChangesAreStoredAndWaitForTheRestart) {
    const auto port = test::free_port();
    const auto moved = test::free_port();
    UnitHarness u(port);
    ASSERT_TRUE(u.h.runners->run(u.registry.start_unit(u.id)));
    // Goes straight to the controller and not through the registry, so the refusals seen below are
    // the controller's and the manager's own.
    const auto set = [&](units::UnitId id, std::uint16_t p) {
        auto r = u.h.runners->run(u.controller->apply_change(id, units::ConfigChange(units::ConfigChange::SetPort{"main", p})));
        return r ? std::string("ok") : r.error().user_message;
    };
    EXPECT_EQ(set(u.id, moved), "ok");
    const auto record = u.h.manager->get_installed({"valkey", "7.0.15"});
    EXPECT_EQ(record->config.ports.at("main"), moved);
    // The stored port has moved, but the running configuration still holds the old one; the
    // difference is what marks the restart as pending.
    EXPECT_EQ(record->running_config->ports.at("main"), port);
    EXPECT_EQ(record->pending_restart.count("ports.main"), 1U);
    EXPECT_TRUE(tcp_connects(port)); // the process is left alone

    EXPECT_NE(set(u.id, 1023).find("invalid port for role main: 1023 (must be >= 1024)"), std::string::npos);
    const auto stranger = service_uuid("valkey", "0.0.1");
    EXPECT_NE(set(stranger, 2000).find("no installed service for unit " + stranger.to_string()), std::string::npos);
    // Other changes do nothing.
    EXPECT_TRUE(u.h.runners->run(u.controller->apply_change(
        u.id, units::ConfigChange(units::ConfigChange::AddDependency{stranger}))));
}

TEST(ServiceUnit, StartFailuresBecomeUnitFailures) {
    const auto port = test::free_port();
    UnitHarness u(port);
    // Another installed service runs on the port: it is named, not probed.
    {
        // A harness of its own with a second version on the same port. That version is started
        // through the manager, so the manager knows who owns the port.
        UnitHarness other(port, {record(fs::path(), "valkey", "8.0.1", {{"main", port}})});
        ASSERT_EQ(other.h.start({"valkey", "8.0.1"}), "ok");
        auto r = other.h.runners->run(other.controller->start(other.id));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().user_message,
                  "main port " + std::to_string(port) + " is in use by valkey (already running).");
        const auto* busy = std::get_if<units::FailureKind::PortInUse>(&r.error().kind.variant());
        ASSERT_NE(busy, nullptr);
        // A known owner is given by its unit id, and no process is looked up for it; for a foreign
        // listener further down it is the other way round.
        EXPECT_EQ(busy->by, service_uuid("valkey", "8.0.1"));
        EXPECT_EQ(busy->holder, std::nullopt);
        EXPECT_EQ(r.error().remediations.size(), 2U);
        // Frees the port, which the plain listener below has to be able to take.
        ASSERT_EQ(other.h.stop({"valkey", "8.0.1"}), "ok");
    }
    // A plain listener holds it: it is probed, and no unit is named.
    HeldPort held(port);
    ASSERT_TRUE(held.ok());
    auto r = u.h.runners->run(u.controller->start(u.id));
    ASSERT_FALSE(r);
    const auto* busy = std::get_if<units::FailureKind::PortInUse>(&r.error().kind.variant());
    ASSERT_NE(busy, nullptr) << r.error().user_message;
    EXPECT_EQ(busy->port, port);
    EXPECT_EQ(busy->by, std::nullopt);
    ASSERT_TRUE(busy->holder);
    // The listener lives in the test's own process, so the probe must find this very process id.
    EXPECT_EQ(busy->holder->pid, static_cast<std::uint32_t>(::getpid()));
    ASSERT_EQ(r.error().remediations.size(), 2U);
    // The second remedy is an instruction with a command that holds the actual port and can be run
    // as it stands.
    const auto* check = std::get_if<units::Remediation::Instruction>(&r.error().remediations[1].variant());
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(check->suggested_command, "lsof -iTCP:" + std::to_string(port) + " -sTCP:LISTEN");
}


TEST(ServiceUnit, AStopIsReportedOnceAndNeverAsAFailure) {
    const auto port = test::free_port();
    UnitHarness u(port);
    // Subscribed before the start, so no change of the run can be missed.
    auto events = u.registry.subscribe();
    ASSERT_TRUE(u.h.runners->run(u.registry.start_unit(u.id)));
    ASSERT_TRUE(u.h.runners->run(u.registry.stop_unit(u.id)));
    ASSERT_TRUE(u.wait_for([](const units::Unit& x) { return x.lifecycle.is<units::Lifecycle::Idle>(); }));
    // The run's watch has had time to report by now.
    std::this_thread::sleep_for(500ms);
    int idle = 0;
    int failures = 0;
    // Takes what has arrived so far and ends when the queue is empty; it does not wait for more.
    while (auto event = events.try_recv()) {
        if (const auto* changed = std::get_if<units::UnitEvent::LifecycleChanged>(&event->value)) {
            // Counts the changes to idle of this unit alone, while a failure of any unit counts.
            idle += changed->unit_id == u.id && changed->next.template is<units::Lifecycle::Idle>() ? 1 : 0;
        }
        failures += std::holds_alternative<units::UnitEvent::FailureRecorded>(event->value) ? 1 : 0;
    }
    // Both the stop and the watch on the process see the run end, and just one of them may report
    // it.
    EXPECT_EQ(idle, 1);
    EXPECT_EQ(failures, 0);
    EXPECT_FALSE(u.unit().last_failure);
}

TEST(ServiceUnit, ACrashIsRecordedFromWhatTheManagerStillKnows) {
    const auto unit = service_uuid("valkey", "7.0.15");
    struct Case {
        std::optional<process::CapturedExit> exit;
        std::int32_t code;
        std::optional<std::string> signal;
        std::string tail;
        std::chrono::milliseconds runtime;
    };
    // A runtime known from the exit is used first: 3 s and 2 s win over the 7 s passed in below.
    // The 7 s serve when there is no exit, and the code is then -1, as it is for a signal.
    const std::vector<Case> cases = {
        // Killed while the manager held it.
        {process::CapturedExit{"SIGKILL", std::nullopt, 3s}, -1, "SIGKILL", "ready", 3s},
        {process::CapturedExit{std::nullopt, 1, 2s}, 1, std::nullopt, "ready", 2s},
        // The manager had already let go of the process: no exit, no output.
        {std::nullopt, -1, std::nullopt, "", 7s},
    };
    for (const auto& c : cases) {
        const auto failure = crashed_run_failure(unit, c.exit, c.exit ? "ready" : "", 7s);
        const auto* crashed = std::get_if<units::FailureKind::Crashed>(&failure.kind.variant());
        ASSERT_NE(crashed, nullptr);
        EXPECT_EQ(crashed->exit_code, c.code);
        EXPECT_EQ(crashed->signal, c.signal);
        EXPECT_EQ(crashed->output_tail, c.tail);
        EXPECT_EQ(crashed->runtime, units::WireDuration::from_chrono(c.runtime));
        ASSERT_EQ(failure.remediations.size(), 1U);
    }
}

TEST(ServiceUnit, PortChangesAreValidatedAgainstTheOtherRoles) {
    const ServiceValidator validator;
    using Context = units::OwnedValidatorContext;
    // Moving "api" from 9001 to 9000 runs into "console", which already has 9000.
    const std::map<std::string, std::uint16_t> ports{{"api", 9001}, {"console", 9000}};
    const units::ConfigChange change(units::ConfigChange::SetPort{"api", 9000});
    const auto refused = validator.validate(change, Context{Context::Port{"api", 9000, ports}});
    ASSERT_EQ(refused.size(), 1U);
    EXPECT_EQ(refused[0].user_message, "Port 9000 is already used by the \"console\" role on this service.");
    const auto* busy = std::get_if<units::FailureKind::PortInUse>(&refused[0].kind.variant());
    ASSERT_NE(busy, nullptr);
    EXPECT_EQ(busy->role, "api");
    EXPECT_EQ(busy->port, 9000);
    // The role in the context counts here: 9000 is what "console" itself holds, and a role does
    // not conflict with itself.
    EXPECT_TRUE(validator.validate(change, Context{Context::Port{"console", 9000, ports}}).empty());
    EXPECT_TRUE(validator.validate(change, Context{Context::Port{"api", 9002, ports}}).empty());
    // An empty context gives nothing to compare with, so the change passes. This is also what the
    // controller supplies for a unit it does not know, as shown below.
    EXPECT_TRUE(validator.validate(change, Context{}).empty());

    // The controller gives it the installed service's ports.
    const auto port = test::free_port();
    UnitHarness u(port);
    EXPECT_EQ(u.controller->validator().validate(change, Context{Context::Port{"api", 9000, ports}}).size(), 1U);
    const auto context = u.h.runners->run(
        u.controller->validator_context_for(u.id, units::ConfigChange(units::ConfigChange::SetPort{"main", 2000})));
    // The context joins the requested role and port with the ports of the installed service, so
    // the validator needs no access to the manager.
    EXPECT_EQ(context, (Context{Context::Port{"main", 2000, {{"main", port}}}}));
    const auto stranger = service_uuid("valkey", "0.0.1");
    EXPECT_EQ(u.h.runners->run(u.controller->validator_context_for(
                  stranger, units::ConfigChange(units::ConfigChange::SetPort{"main", 2000}))),
              Context{});
    EXPECT_EQ(u.h.runners->run(u.controller->validator_context_for(
                  u.id, units::ConfigChange(units::ConfigChange::AddDependency{stranger}))),
              (Context{Context::Dependency{stranger}}));
    // Through the registry, a refused change changes nothing.
    auto applied = u.h.runners->run(u.registry.apply_change(
        u.id, units::ConfigChange(units::ConfigChange::SetPort{"main", port})));
    // The port asked for is the one the service already has, which is no conflict, so the registry
    // accepts it. The error text is read just when there is an error.
    EXPECT_TRUE(applied) << (applied ? "" : applied.error().user_message);
}

TEST(ServiceUnit, DryRunsOfChangesReportTheNewPortAndShortLogSpace) {
    const auto port = test::free_port();
    UnitHarness u(port);
    // Stands in for the real disk, so the result does not depend on the machine. A shift by 20
    // turns megabytes into bytes: 150 << 20 is 157286400.
    u.controller->set_free_space_probe([](const fs::path&) { return std::optional<std::uint64_t>(150ULL << 20); });
    const auto taken = test::free_port();
    HeldPort held(taken);
    ASSERT_TRUE(held.ok());
    const auto findings = u.h.runners->run(
        u.controller->dry_run_change(u.id, units::ConfigChange(units::ConfigChange::SetPort{"main", taken})));
    // Both problems are reported together, the port first; the first finding does not end the dry
    // run.
    ASSERT_EQ(findings.size(), 2U);
    const auto* busy = std::get_if<units::FailureKind::PortInUse>(&findings[0].kind.variant());
    ASSERT_NE(busy, nullptr);
    EXPECT_EQ(busy->role, "(new)");
    EXPECT_EQ(findings[1].user_message, "Log retention needs 200 MB free; only 150 MB available.");

    // Exactly the needed 200 MB is enough, and a dependency change has no port to look at, so
    // nothing is left to report.
    u.controller->set_free_space_probe([](const fs::path&) { return std::optional<std::uint64_t>(200ULL << 20); });
    EXPECT_TRUE(u.h.runners->run(u.controller->dry_run_change(
                                     u.id, units::ConfigChange(units::ConfigChange::AddDependency{u.id})))
                    .empty());
}
} // namespace
} // namespace tolvex::services
