#include "core/proxy/manager.hpp"

#include "core/process/process_test_util.hpp"
#include "core/proxy/actor.hpp"
#include "core/proxy/controller.hpp"
#include "core/proxy/files.hpp"
#include "core/units/registry/joins.hpp"
#include "support/eventually.hpp"
#include "support/fake_caddy_admin.hpp"
#include "support/fake_helper_bridge.hpp"
#include "support/io_threads.hpp"
#include "support/files.hpp"
#include "support/plain_http_server.hpp"
#include "support/private_network.hpp"
#include "support/test_paths.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <tuple>

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvex::proxy {
namespace {

using namespace std::chrono_literals;
using test::block_on;
namespace fs = std::filesystem;

using test::PrivateNetwork;

std::string shell_output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, n);
    }
    ::pclose(pipe);
    return out;
}

bool contains_line(const std::vector<std::string>& lines, const std::string& needle) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(needle) != std::string::npos; });
}

// A listener of this process on `address`:`port` (someone else's, to the
// proxy); -1 when it could not be made.
int hold_port(std::uint16_t port, in_addr_t address = INADDR_LOOPBACK) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(address);
    addr.sin_port = htons(port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

// What https://`host`/ answers through the proxy's :443, trusting the root
// at `root_ca`. A configuration just applied gets its certificates a moment
// later, so it is asked again for up to 30 s until the upstream's text comes.
std::string served_over_https(const std::string& host, const fs::path& root_ca) {
    std::string answer;
    const auto by = std::chrono::steady_clock::now() + 30s;
    for (int attempt = 0; std::chrono::steady_clock::now() < by && answer != "served through caddy"; ++attempt) {
        if (attempt > 0) {
            std::this_thread::sleep_for(250ms);
        }
        answer = shell_output(fmt::format("curl -sS --max-time 5 --resolve {0}:443:127.0.0.1 --cacert {1} "
                                          "https://{0}/ 2>&1",
                                          host, root_ca.string()));
    }
    return answer;
}

class ProxyManagerTest : public ::testing::Test {
protected:
    ProxyManagerTest() {
        for (const char* sub : {"home", "config", "data", "cache"}) {
            fs::create_directories(dir_ / sub);
        }
        environment::EnvironmentSource source;
        source.login_shell_provider = [] { return std::optional<fs::path>(); };
        const fs::path root = dir_.path();
        source.daemon_environment_provider = [root] {
            return environment::VarMap{{"HOME", (root / "home").string()},
                                       {"XDG_CONFIG_HOME", (root / "config").string()},
                                       {"XDG_DATA_HOME", (root / "data").string()},
                                       {"XDG_CACHE_HOME", (root / "cache").string()},
                                       {"PATH", "/usr/bin:/bin"}};
        };
        env_ = environment::EnvironmentStore::load("", std::move(source), pool_);
    }

    ProxyManager manager(bool https) {
        return ProxyManager(dir_ / "caddy", "/usr/bin/caddy", "test", https, logs_.sender(), std::nullopt, env_);
    }

    ProxyRoute route_to(std::string name, std::uint16_t port) {
        ProxyRoute r;
        r.name = std::move(name);
        r.tld = "test";
        r.upstream_port = port;
        return r;
    }

    boost::asio::io_context io_;
    test::TmpDir dir_;
    rt::BlockingPool pool_{1};
    std::shared_ptr<environment::EnvironmentStore> env_;
    test::LogSink logs_;
};

// The tests of the real Caddy: each runs in a private network namespace (so
// that Caddy binds :80 and :443 there) with an upstream server in it that
// answers "served through caddy".
class ProxyManagerCaddyTest : public ProxyManagerTest {
protected:
    void SetUp() override {
        if (::access("/usr/bin/caddy", X_OK) != 0) {
            GTEST_SKIP() << "caddy is not installed (scripts/install-deps installs it)";
        }
        network_.emplace();
        if (!network_->ok()) {
            GTEST_SKIP() << "no private network namespace here (needs root)";
        }
        upstream_.emplace();
        upstream_->route("/", {200, "served through caddy"});
    }

    // Made in SetUp, inside the namespace; the upstream ends before the
    // thread leaves it.
    std::optional<PrivateNetwork> network_;
    std::optional<test::PlainHttpServer> upstream_;
};

TEST_F(ProxyManagerTest, ReloadWithoutAdminWritesDesiredConfigAndDefers) {
    ProxyManager m = manager(true);
    m.set_routes({route_to("a", 3000)});
    auto outcome = block_on(io_, m.reload_config());
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(*outcome, ReloadOutcome::Deferred);
    const fs::path desired = dir_ / "caddy/config.json";
    ASSERT_TRUE(fs::exists(desired));
    EXPECT_NE(test::read_text(desired).find("\"listen\": \"unix/" + (dir_ / "caddy/admin.sock").string() + "\""),
              std::string::npos)
        << "SelfBind documents name the admin socket without the mode suffix";
    EXPECT_EQ(logs_.messages(),
              std::vector<std::string>{"reload_config: config=" + desired.string() + " admin=unix:" +
                                       (dir_ / "caddy/admin.sock").string() +
                                       " routes=1 [a.test -> http://127.0.0.1:3000] admin_healthy=false "
                                       "reload_attempted=false reload_result=skipped (admin API not ready, desired "
                                       "config written to disk)"});
    const auto entry = logs_.drain().front();
    EXPECT_EQ(entry.origin, logs::LogOrigin::Caddy);
    EXPECT_EQ(entry.project_name, std::optional<std::string>("caddy"));

    // While Caddy stays down, the same configuration deferred again (the
    // retries of one route change) is said once; a changed one once more.
    const std::size_t said = logs_.drain().size();
    for (int retry = 0; retry < 3; ++retry) {
        ASSERT_EQ(block_on(io_, m.reload_config()), ReloadOutcome::Deferred);
    }
    EXPECT_EQ(logs_.drain().size(), said);
    m.set_routes({route_to("a", 3000), route_to("b", 3001)});
    for (int retry = 0; retry < 3; ++retry) {
        ASSERT_EQ(block_on(io_, m.reload_config()), ReloadOutcome::Deferred);
    }
    const auto& all = logs_.drain();
    ASSERT_EQ(all.size(), said + 1);
    EXPECT_NE(all.back().message.find(" routes=2 "), std::string::npos) << all.back().message;
    EXPECT_NE(test::read_text(desired).find("b.test"), std::string::npos);
}

TEST_F(ProxyManagerTest, ListenerModeProbeReadsCaddyVersion) {
    const auto script = [&](const std::string& name, const std::string& body) {
        const fs::path path = dir_ / name;
        test::write_text(path, "#!/bin/sh\n" + body + "\n");
        fs::permissions(path, fs::perms::owner_all);
        return path;
    };
    const fs::path caddy = dir_ / "caddy";
    EXPECT_EQ(block_on(io_, probe_caddy_listener_mode(script("new", "echo 'v2.9.1 h1:abcdef='"), caddy)),
              CaddyListenerMode::Inherited);
    EXPECT_EQ(block_on(io_, probe_caddy_listener_mode(script("old", "echo '2.6.2'"), caddy)), CaddyListenerMode::SelfBind);
    EXPECT_EQ(block_on(io_, probe_caddy_listener_mode(script("failing", "echo 'v2.9.1'; exit 1"), caddy)),
              CaddyListenerMode::SelfBind);
    EXPECT_EQ(block_on(io_, probe_caddy_listener_mode(dir_ / "missing", caddy)), CaddyListenerMode::SelfBind);
    if (::access("/usr/bin/caddy", X_OK) == 0) {
        EXPECT_EQ(block_on(io_, probe_caddy_listener_mode("/usr/bin/caddy", caddy)), CaddyListenerMode::SelfBind)
            << "Debian's Caddy is 2.6.2";
        // Its certificate library's directory, made in the proxy's home.
        EXPECT_TRUE(fs::is_directory(caddy / "home" / ".step"));
    }
    // Caddy's library sets up its directory even for `version`: in the
    // proxy's own home, never the user's.
    const fs::path said = dir_ / "said";
    EXPECT_EQ(block_on(io_, probe_caddy_listener_mode(
                                script("env", "echo \"$HOME $XDG_CONFIG_HOME $XDG_DATA_HOME $STEPPATH\" > " +
                                                  said.string() + "; echo v2.9.1"),
                                caddy)),
              CaddyListenerMode::Inherited);
    const fs::path home = caddy / "home";
    EXPECT_EQ(test::read_text(said), home.string() + " " + (home / ".config").string() + " " +
                                         (home / ".local/share").string() + " " + (home / ".step").string() + "\n");
}

// Why Caddy ended, from its last lines: the closing "Error: " line (the
// one Debian's 2.6.2 prints when it may not bind port 443), else the last
// line.
TEST(CaddyExitReason, TheClosingErrorLineElseTheLastLine) {
    const std::pair<std::string, std::string> cases[] = {
        {"{\"level\":\"info\",\"msg\":\"using provided configuration\"}\n"
         "Error: loading initial config: loading new config: http app module: start: listening on :443: listen tcp "
         ":443: bind: permission denied\n",
         "loading initial config: loading new config: http app module: start: listening on :443: listen tcp :443: "
         "bind: permission denied"},
        {"first\nsomething went wrong\r\n\n", "something went wrong"},
        {"", "it printed no reason"},
    };
    for (const auto& [tail, reason] : cases) {
        EXPECT_EQ(caddy_exit_reason(tail), reason) << tail;
    }
}

// Caddy opens its admin API before it binds its ports: one that cannot
// bind them may answer the health probe and end while its configuration is
// applied. The start fails with Caddy's reason, not with the closed
// connection. A stand-in answers the probe and ends at the load.
TEST_F(ProxyManagerTest, ACaddyThatEndsAfterItsAdminApiAnsweredFailsWithItsOwnReason) {
    const fs::path stand_in = dir_ / "caddy-stand-in";
    test::write_text(stand_in, "#!/bin/sh\nexec " + std::string(test::kTestChildPath) +
                                   " admin-until-load:" + (dir_ / "caddy" / std::string(kAdminSocketFile)).string() + "\n");
    ASSERT_EQ(::chmod(stand_in.c_str(), 0755), 0);
    ProxyManager m(dir_ / "caddy", stand_in, "test", true, logs_.sender(), std::nullopt, env_);
    auto started = block_on(io_, m.start_with_inherited_fds({}));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind(), ProxyError::Kind::Unavailable) << started.error().display();
    EXPECT_EQ(started.error().display(),
              "proxy actor unavailable: Caddy exited at start: loading new config: http app module: start: "
              "listening on :443: listen tcp :443: bind: address already in use");
    EXPECT_EQ(m.process(), nullptr);
}

// A Caddy that ends at start (here: port 443 is someone else's) fails the
// start with its own reason, without waiting for an admin API that will
// never answer.
TEST_F(ProxyManagerCaddyTest, ACaddyThatExitsAtStartFailsWithItsOwnReason) {
    const int held = hold_port(443, INADDR_ANY);
    ASSERT_GE(held, 0);

    ProxyManager m = manager(true);
    auto started = block_on(io_, m.start_with_inherited_fds({}));
    ::close(held);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind(), ProxyError::Kind::Unavailable) << started.error().display();
    EXPECT_NE(started.error().display().find("Caddy exited at start: "), std::string::npos) << started.error().display();
    EXPECT_NE(started.error().display().find(":443: bind: address already in use"), std::string::npos)
        << started.error().display();
    EXPECT_FALSE(contains_line(logs_.messages(), "admin API still not healthy after 5 s"));
    EXPECT_EQ(m.process(), nullptr);
}

TEST_F(ProxyManagerTest, DuplicateChildSlotFailsBeforeAnySpawn) {
    ProxyManager m = manager(true);
    m.set_listener_mode(CaddyListenerMode::Inherited);
    std::vector<FdMapping> fds;
    fds.emplace_back(UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), 3);
    fds.emplace_back(UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), 3);
    auto started = block_on(io_, m.start_with_inherited_fds(std::move(fds)));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind(), ProxyError::Kind::ProcessError);
    EXPECT_NE(started.error().display().find("duplicate child FD slot in inherited_fds"), std::string::npos)
        << started.error().display();
    EXPECT_TRUE(contains_line(logs_.messages(), "start_with_inherited_fds failed while spawning Caddy: error="));
    EXPECT_EQ(m.process(), nullptr);
}

TEST_F(ProxyManagerCaddyTest, SelfBindStartServesRoutesAndLeavesOutATakenLocalhostPort) {

    ProxyManager m = manager(true);
    m.set_routes({route_to("a", upstream_->port())});
    auto started = block_on(io_, m.start_with_inherited_fds({}));
    ASSERT_TRUE(started) << started.error().display() << "\n" << ::testing::PrintToString(logs_.messages());
    ASSERT_NE(m.process(), nullptr);
    const auto messages = logs_.messages();
    EXPECT_TRUE(contains_line(messages, fmt::format("start_with_inherited_fds spawn completed: pid={}; bootstrap "
                                                    "up, applying desired config",
                                                    *m.process()->pid())));
    EXPECT_FALSE(fs::exists(dir_ / "caddy/bootstrap.json"));
    EXPECT_EQ(test::read_text(dir_ / "caddy/config.last_good.json"), test::read_text(dir_ / "caddy/config.json"));
    struct stat st {};
    ASSERT_EQ(::lstat((dir_ / "caddy/admin.sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto pem = block_on(io_, fetch_root_ca_pem_with_retry(m.admin()));
    ASSERT_TRUE(pem) << pem.error().display();
    test::write_text(dir_ / "root-ca.crt", *pem);
    std::string body;
    const auto served_by = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < served_by && !body.starts_with("served")) {
        body = shell_output(fmt::format("curl -sS --max-time 5 -w ' %{{http_version}}' --resolve a.test:443:127.0.0.1 "
                                      "--cacert {} https://a.test/ 2>&1",
                                      (dir_ / "root-ca.crt").string()));
        if (!body.starts_with("served")) {
            std::this_thread::sleep_for(250ms);
        }
    }
    EXPECT_EQ(body, "served through caddy 2");
    EXPECT_EQ(shell_output("curl -sS -o /dev/null -w '%{http_code}' --resolve a.test:80:127.0.0.1 http://a.test/"),
              "308");

    // A project whose localhost port someone else holds: its own listener
    // is left out, and every other address is served, its host name too.
    const int held = hold_port(4400);
    ASSERT_GE(held, 0);
    ProxyRoute local = route_to("b", upstream_->port());
    local.project_name = "b shop";
    local.localhost_port = 4400;
    local.localhost_tls = false;
    m.routes().push_back(local);
    auto reloaded = block_on(io_, m.reload_config());
    ASSERT_TRUE(reloaded) << reloaded.error().display();
    EXPECT_EQ(*reloaded, ReloadOutcome::Applied);
    ASSERT_EQ(m.left_out_localhost().size(), 1u);
    EXPECT_EQ(m.left_out_localhost()[0].localhost_port, 4400);
    const auto after = logs_.messages();
    EXPECT_TRUE(contains_line(after, "apply: localhost port 4400 of b shop is held by another program; that listener "
                                     "is left out and every other route is loaded"));
    EXPECT_FALSE(contains_line(after, "running last-good config"));
    EXPECT_TRUE(contains_line(after, "admin_healthy=true reload_attempted=true reload_result=success"));
    EXPECT_EQ(test::read_text(dir_ / "caddy/config.json"), test::read_text(dir_ / "caddy/config.last_good.json"));
    EXPECT_EQ(test::read_text(dir_ / "caddy/config.json").find("127.0.0.1:4400"), std::string::npos);
    // A reloaded configuration gets its certificates anew, a moment later.
    EXPECT_EQ(served_over_https("a.test", dir_ / "root-ca.crt"), "served through caddy");
    EXPECT_EQ(served_over_https("b.test", dir_ / "root-ca.crt"), "served through caddy");

    // Once the port is free, the next apply serves it again.
    ::close(held);
    reloaded = block_on(io_, m.reload_config());
    ASSERT_TRUE(reloaded) << reloaded.error().display();
    EXPECT_TRUE(m.left_out_localhost().empty());
    std::string local_answer;
    const auto local_by = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < local_by && local_answer != "served through caddy") {
        local_answer = shell_output("curl -sS --max-time 5 http://127.0.0.1:4400/ 2>&1");
        if (local_answer != "served through caddy") {
            std::this_thread::sleep_for(100ms);
        }
    }
    EXPECT_EQ(local_answer, "served through caddy");

    auto stopped = block_on(io_, m.process()->stop());
    EXPECT_TRUE(stopped);
}

} // namespace
} // namespace tolvex::proxy

namespace tolvex::proxy {
namespace {

// The reverse-proxy unit as the daemon runs it: the registry starts it
// through the controller (with the helper's sockets from a fake that binds
// real ones), and the actor holds the manager of the real Caddy, with
// `routes`. The registry is shut down and the pool joined at the end.
struct ProxyUnitRig {
    ProxyUnitRig(boost::asio::io_context& io, const fs::path& dir, const rt::Sender<logs::LogEntry>& logs,
                 const std::shared_ptr<environment::EnvironmentStore>& env, std::vector<ProxyRoute> routes)
        : spawned(units::RegistryHandle::spawn_with_seed(io.get_executor(), units::RegistrySeed{}, rt::real_clock())),
          runtime{io.get_executor(), &rt::real_clock(), &pool, {}},
          runners(std::in_place, io),
          handle(spawn_proxy_actor(io.get_executor(), manager_of(dir, logs, registry, env, std::move(routes)),
                                   rt::real_clock(), {}, runtime)) {
        auto controller = std::make_shared<ProxyController>(handle, bridge, true, root_ca_cert_path(dir), logs,
                                                            runtime, fs::path("/usr/bin/caddy"));
        EXPECT_TRUE(runners->run(registry.register_controller(units::UnitKind::InfraProxy, controller)));
        EXPECT_TRUE(runners->run(registry.register_or_update_unit(ProxyController::unit_for(dir / "units"))));
    }
    ~ProxyUnitRig() {
        (void)runners->run(registry.shutdown());
        runners.reset();
        pool.join();
    }
    ProxyUnitRig(const ProxyUnitRig&) = delete;
    ProxyUnitRig& operator=(const ProxyUnitRig&) = delete;

    static ProxyManager manager_of(const fs::path& dir, const rt::Sender<logs::LogEntry>& logs,
                                   const units::RegistryHandle& registry,
                                   const std::shared_ptr<environment::EnvironmentStore>& env,
                                   std::vector<ProxyRoute> routes) {
        ProxyManager m(dir / "caddy", "/usr/bin/caddy", "test", true, logs, registry, env);
        m.set_routes(std::move(routes));
        return m;
    }

    rt::BlockingPool pool{2};
    std::pair<units::RegistryHandle, units::RegistryJoins> spawned;
    units::RegistryHandle& registry = spawned.first;
    const units::InfraMonitorContext runtime;
    std::shared_ptr<test::FakeHelperBridge> bridge = std::make_shared<test::FakeHelperBridge>();
    std::optional<test::IoThreads> runners;
    ProxyHandle handle;
};

// The whole unit: the registry starts it through the controller (with the
// helper's sockets from a fake that binds real ones), the actor starts the
// real Caddy and arms the death monitor; a kill -9 of Caddy fails the run
// as Crashed, and a new start serves again.
TEST_F(ProxyManagerCaddyTest, UnitStartExportsTheRootAndAKillNineCrashesTheRun) {
    ProxyUnitRig rig(io_, dir_.path(), logs_.sender(), env_, {route_to("a", upstream_->port())});
    auto [registry, runners, handle, bridge] = std::tie(rig.registry, rig.runners, rig.handle, rig.bridge);
    auto lifecycle = [&] { return runners->run(registry.snapshot())->at(kReverseProxyUnitId).lifecycle; };

    auto started = runners->run(registry.start_unit(kReverseProxyUnitId));
    ASSERT_TRUE(started) << ::testing::PrintToString(logs_.messages());
    EXPECT_TRUE(lifecycle().is<units::Lifecycle::Active>());
    const auto opened = bridge->calls();
    ASSERT_GE(opened.size(), 2u);
    EXPECT_EQ(opened[0], "open_listening_socket(80)");
    EXPECT_EQ(opened[1], "open_listening_socket(443)");
    const fs::path root = dir_ / "caddy/root-ca.crt";
    ASSERT_TRUE(test::eventually([&] { return read_root_ca_file(root).has_value(); }, 30s))
        << "the root is exported after the start";
    EXPECT_TRUE(test::eventually(
        [&] {
            const auto calls = bridge->calls();
            return calls.size() == 3 && calls[2] == "reconcile_system_ca_certificate(" + root.string() + ")";
        },
        30s));
    auto fetch = [&] { return served_over_https("a.test", root); };
    EXPECT_EQ(fetch(), "served through caddy");

    // A project's loopback port is held: its listener is left out, the unit
    // stays Active and is Degraded with the reason; a document Caddy still
    // refuses keeps the first signal.
    {
        const int held = hold_port(4400);
        ASSERT_GE(held, 0);
        ProxyRoute local = route_to("b", upstream_->port());
        local.localhost_port = 4400;
        local.localhost_tls = false;
        auto signals = [&] {
            const auto health = runners->run(registry.snapshot())->at(kReverseProxyUnitId).health;
            const auto* degraded = health.get_if<units::Health::Degraded>();
            return degraded != nullptr ? degraded->signals : std::vector<units::DegradationSignal>{};
        };
        ASSERT_TRUE(runners->run(handle.set_routes({route_to("a", upstream_->port()), local})));
        const auto first_signals = signals();
        ASSERT_EQ(first_signals.size(), 1u) << ::testing::PrintToString(logs_.messages());
        const auto* failed = first_signals[0].get_if<units::DegradationSignal::ConfigApplyFailed>();
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(failed->reason, "localhost port 4400 of project b is already in use by another program, so "
                                  "http://localhost:4400 is not served (every other address is). Give b another "
                                  "port: tolvex project set b localhost-port <other>");
        EXPECT_TRUE(lifecycle().is<units::Lifecycle::Active>());
        ProxyRoute again = local;
        again.name = "c";
        ASSERT_TRUE(runners->run(handle.set_routes({route_to("a", upstream_->port()), local, again})));
        EXPECT_EQ(signals(), first_signals);
        EXPECT_EQ(fetch(), "served through caddy");
        ::close(held);
        ASSERT_TRUE(runners->run(handle.set_routes({route_to("a", upstream_->port())})));
    }

    const std::string pids = shell_output("pgrep -f '^/usr/bin/caddy run --config " + (dir_ / "caddy").string() + "'");
    ASSERT_FALSE(pids.empty());
    ASSERT_EQ(::kill(static_cast<pid_t>(std::stoi(pids)), SIGKILL), 0);
    ASSERT_TRUE(test::eventually([&] { return lifecycle().is<units::Lifecycle::Failed>(); }, 30s));
    const auto failure = lifecycle().get_if<units::Lifecycle::Failed>()->failure;
    const auto* crashed = failure.kind.get_if<units::FailureKind::Crashed>();
    ASSERT_NE(crashed, nullptr) << failure.debug();
    EXPECT_EQ(crashed->signal, std::optional<std::string>("SIGKILL"));
    auto snapshot = runners->run(handle.snapshot());
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->process_state, process::ProcessState::Errored);

    // The registry's restart brings every route back.
    ASSERT_TRUE(test::eventually([&] { return lifecycle().is<units::Lifecycle::Active>(); }, 30s))
        << ::testing::PrintToString(lifecycle());
    EXPECT_EQ(fetch(), "served through caddy");
    ASSERT_TRUE(runners->run(registry.stop_unit(kReverseProxyUnitId)));
    EXPECT_TRUE(test::eventually([&] { return lifecycle().is<units::Lifecycle::Idle>(); }, 30s));
}

// A project's localhost port that another program holds before the proxy
// starts: the start succeeds, every other project is served, and the unit
// names the project, its port and the command that moves it.
TEST_F(ProxyManagerCaddyTest, ATakenLocalhostPortFailsThatProjectsListenerAloneAtTheStart) {
    const int held = hold_port(5556);
    ASSERT_GE(held, 0);

    ProxyRoute pinned = route_to("hello", upstream_->port());
    pinned.project_name = "hello world";
    pinned.localhost_port = 5556;
    pinned.localhost_tls = true;
    pinned.host_route = false;
    ProxyUnitRig rig(io_, dir_.path(), logs_.sender(), env_, {route_to("site", upstream_->port()), pinned});
    auto [registry, runners] = std::tie(rig.registry, rig.runners);

    auto started = runners->run(registry.start_unit(kReverseProxyUnitId));
    ASSERT_TRUE(started) << started.error().debug() << "\n" << ::testing::PrintToString(logs_.messages());
    const units::Unit unit = runners->run(registry.snapshot())->at(kReverseProxyUnitId);
    EXPECT_TRUE(unit.lifecycle.is<units::Lifecycle::Active>());
    const auto* degraded = unit.health.get_if<units::Health::Degraded>();
    ASSERT_NE(degraded, nullptr) << ::testing::PrintToString(unit.health);
    ASSERT_EQ(degraded->signals.size(), 1u);
    const auto* failed = degraded->signals[0].get_if<units::DegradationSignal::ConfigApplyFailed>();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->reason, "localhost port 5556 of project hello world is already in use by another program, so "
                              "https://localhost:5556 is not served (every other address is). Give hello world "
                              "another port: tolvex project set 'hello world' localhost-port <other>");

    const fs::path root = dir_ / "caddy/root-ca.crt";
    ASSERT_TRUE(test::eventually([&] { return read_root_ca_file(root).has_value(); }, 30s));
    EXPECT_EQ(served_over_https("site.test", root), "served through caddy");

    ::close(held);
    ASSERT_TRUE(runners->run(registry.stop_unit(kReverseProxyUnitId)));
}

} // namespace
} // namespace tolvex::proxy

namespace tolvex::proxy {
namespace {

// A Caddy that takes its listeners from the helper (2.9 and newer; only the
// older 2.6.2 is packaged here, so a stand-in plays it): the stand-in reports
// what its descriptors 3 and 4 are, and the test answers its admin socket.
TEST_F(ProxyManagerTest, InheritedModeHandsTheSocketsOverAsDescriptorsThreeAndFour) {
    const fs::path report = dir_ / "fds.txt";
    const fs::path program = dir_ / "caddy-2.9";
    test::write_text(program, "#!/bin/sh\nreadlink /proc/$$/fd/3 /proc/$$/fd/4 > " + report.string() +
                                  "\necho 'serving initial configuration' >&2\nexec sleep 30\n");
    fs::permissions(program, fs::perms::owner_all);
    fs::create_directories(dir_ / "caddy");
    test::FakeAdmin admin(dir_ / "caddy/admin.sock", {test::admin_answer(200, "OK", "{}")});

    std::vector<FdMapping> fds;
    std::vector<std::string> expected;
    for (const int slot : {3, 4}) {
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(fd.get(), 4), 0);
        struct stat st {};
        ASSERT_EQ(::fstat(fd.get(), &st), 0);
        expected.push_back("socket:[" + std::to_string(st.st_ino) + "]");
        fds.emplace_back(std::move(fd), slot);
    }
    ProxyManager m(dir_ / "caddy", program, "test", true, logs_.sender(), std::nullopt, env_);
    m.set_listener_mode(CaddyListenerMode::Inherited);
    m.set_routes({route_to("a", 3000)});
    auto started = block_on(io_, m.start_with_inherited_fds(std::move(fds)));
    ASSERT_TRUE(started) << started.error().display() << "\n" << ::testing::PrintToString(logs_.messages());
    ASSERT_TRUE(test::eventually([&] { return test::read_text(report).size() > 0; }, 30s));
    EXPECT_EQ(test::read_text(report), expected[0] + "\n" + expected[1] + "\n");
    // The documents name the inherited descriptors as they are.
    const std::string desired = test::read_text(dir_ / "caddy/config.json");
    EXPECT_NE(desired.find("\"fd/3\""), std::string::npos);
    EXPECT_NE(desired.find("\"fd/4\""), std::string::npos);
    EXPECT_EQ(test::read_text(dir_ / "caddy/config.last_good.json"), desired);
    const auto requests = admin.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_TRUE(requests.back().starts_with("POST /load ")) << requests.back();
    EXPECT_TRUE(block_on(io_, m.process()->stop()));
}

// Caddy is started from a daemon whose HOME is the user's, with no XDG
// directories set: what Caddy writes for itself (the autosaved document with
// the fallback page's token, the certificate library's ~/.step) stays below
// its own directory, and the user's home is left as it was.
TEST_F(ProxyManagerCaddyTest, CaddyWritesNothingIntoTheUsersHome) {
    const fs::path user_home = dir_ / "user-home";
    fs::create_directories(user_home);
    environment::EnvironmentSource source;
    source.login_shell_provider = [] { return std::optional<fs::path>(); };
    source.daemon_environment_provider = [user_home] {
        return environment::VarMap{{"HOME", user_home.string()}, {"PATH", "/usr/bin:/bin"}};
    };
    auto env = environment::EnvironmentStore::load("", std::move(source), pool_);

    ProxyManager m(dir_ / "caddy", "/usr/bin/caddy", "test", true, logs_.sender(), std::nullopt, env);
    m.set_routes({route_to("a", upstream_->port())});
    auto started = block_on(io_, m.start_with_inherited_fds({}));
    ASSERT_TRUE(started) << started.error().display() << "\n" << ::testing::PrintToString(logs_.messages());
    ASSERT_NE(m.process(), nullptr);
    // The live document, autosaved where Caddy keeps its configuration.
    const fs::path autosave = dir_ / "caddy/home/.config/caddy/autosave.json";
    ASSERT_TRUE(test::eventually([&] { return fs::exists(autosave); }, 10s));
    EXPECT_NE(test::read_text(autosave).find("a.test"), std::string::npos);
    EXPECT_TRUE(block_on(io_, m.process()->stop()));

    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(user_home)) {
        left.push_back(entry.path().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{}) << "nothing of Caddy's in the user's home";
}

} // namespace
} // namespace tolvex::proxy
