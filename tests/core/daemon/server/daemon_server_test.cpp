/*
 * Runs a DaemonServer over a real Unix socket in a temporary directory and checks how it starts,
 * answers, drains and ends, then covers restoring units and writing the restart marker around an
 * upgrade. The server tests share one path: Served builds the server on its own threads, start()
 * launches run(), logged() waits for the listening line, and finished() hands back the result of
 * run(). Teardown is replaced by FakeTeardown, whose recorded pairs of fast and upgrade flags show
 * which kind of shutdown took place. The last two tests need no server and call the restore and
 * marker functions directly.
 */
#include "core/daemon/server/server.hpp"

#include "core/daemon/server/peer_auth.hpp"
#include "core/daemon/orchestration.hpp"
#include "core/process/restart_marker.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/broadcast.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/executor.hpp"
#include "core/units/registry/handle.hpp"
#include "core/units/registry/joins.hpp"
#include "../daemon_test_util.hpp"
#include "server_test_util.hpp"
#include "support/stderr_capture.hpp"
#include "support/tmp_dir.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

namespace tolvex::daemon {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::eventually;

// Records how the server asked the application to tear down; optionally
// waits until released (a teardown that hangs).
class FakeTeardown final : public ServerTeardown {
public:
    explicit FakeTeardown(bool hang = false) {
        // One slot is enough for a release sent before run() reaches recv() to be kept, so it does
        // not matter which of the two comes first.
        auto [tx, rx] = rt::channel<int>(1);
        release_ = std::move(tx);
        gate_ = std::move(rx);
        hang_ = hang;
    }

    rt::Awaitable<void> run(bool fast, bool upgrade) override {
        {
            // The lock ends with this block, before the wait below, so calls() can be read while a
            // teardown hangs and no mutex is held across a suspension.
            std::lock_guard lock(mutex_);
            // Recorded before any waiting, so a teardown that never finishes still shows up in
            // calls().
            calls_.push_back({fast, upgrade});
        }
        if (on_run) {
            on_run(upgrade);
        }
        if (hang_) {
            (void)co_await gate_.recv();
        }
    }

    void release() { (void)release_.try_send(1); }

    std::vector<std::pair<bool, bool>> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    std::function<void(bool)> on_run;

private:
    bool hang_ = false;
    rt::Sender<int> release_;
    rt::Receiver<int> gate_;
    std::mutex mutex_;
    std::vector<std::pair<bool, bool>> calls_;
};

// A DaemonServer running on its own threads in a short data directory.
class Served {
public:
    explicit Served(DaemonServerOptions options = {}, std::shared_ptr<FakeTeardown> teardown = nullptr) {
        // Only an empty path gets the default, which lets a test aim the server at a path that
        // cannot be bound.
        if (options.socket_path.empty()) {
            options.socket_path = tmp_ / "tolvex.sock";
        }
        options.daemon_log_path = tmp_ / "daemon.log";
        // Ownership is shared with the server options, so a test can still read the recorded calls
        // after run() has returned.
        teardown_ = teardown ? teardown : std::make_shared<FakeTeardown>();
        options.teardown = teardown_;
        if (!options.exit_hook) {
            // Counts the request instead of ending the test process. A test that brings its own
            // hook must count for itself, since exit_calls() then stays at 0.
            options.exit_hook = [this] { exit_calls_.fetch_add(1); };
        }
        auto [tx, rx] = rt::channel<logs::LogEntry>(1024);
        log_rx_ = std::move(rx);
        server_ = std::make_unique<DaemonServer>(std::move(options), tx, pool_);
        // Two threads run the same context, so server code may call the hook and the teardown from
        // either of them while the test thread reads their records. That is why those records are
        // atomic or behind a mutex.
        for (int i = 0; i < 2; ++i) {
            threads_.emplace_back([this] { io_.run(); });
        }
    }

    ~Served() {
        // The threads must be joined while every member is still alive. Dropping the work guard
        // and stopping the context makes io_.run() return even if connections are still waiting,
        // and the pool is joined once no context thread is left to use it.
        work_.reset();
        io_.stop();
        for (auto& t : threads_) {
            t.join();
        }
        pool_.join();
    }

    // Call once per object: a promise gives out its future a single time, and a second
    // get_future() would throw.
    void start() {
        // The lambda captures nothing and takes pointers as parameters, because parameters are
        // copied into the coroutine frame. Captures would live in the closure, which is gone once
        // start() returns while the coroutine still runs.
        auto body = [](DaemonServer* server, std::promise<Result<void, IoError>>* done) -> rt::Awaitable<void> {
            done->set_value(co_await server->run());
        };
        rt::spawn(io_.get_executor(), body(server_.get(), &done_));
        result_ = done_.get_future();
    }

    // The result of run(), waiting for it generously.
    std::optional<Result<void, IoError>> finished(std::chrono::seconds wait = 60s) {
        // An empty optional means run() did not end in time, as opposed to ending with an error.
        // After a timeout this may be called again, but not after a result, since get() uses up
        // the future.
        if (result_.wait_for(wait) != std::future_status::ready) {
            return std::nullopt;
        }
        return result_.get();
    }

    // Moves whatever has arrived into logs_ and looks for an exact match, trying again until
    // eventually() gives up. Lines are kept, so a later call can still find one that an earlier
    // call pulled from the channel. Only the test thread may call this, as logs_ has no lock.
    bool logged(const std::string& line) {
        return eventually([&] {
            for (;;) {
                auto entry = log_rx_.try_recv();
                if (!entry) {
                    break;
                }
                logs_.push_back(entry->message);
            }
            return std::find(logs_.begin(), logs_.end(), line) != logs_.end();
        });
    }

    DaemonServer& server() { return *server_; }
    FakeTeardown& teardown() { return *teardown_; }
    const test::TmpDir& tmp() const { return tmp_; }
    // The default path, whatever the options said; it does not follow a socket_path chosen by the
    // test.
    std::filesystem::path socket() const { return tmp_ / "tolvex.sock"; }
    int exit_calls() const { return exit_calls_.load(); }

private:
    // Members are destroyed from last to first, so the server goes before the log receiver, the
    // pool, the context and the directory it was built on. Keep server_ below them.
    test::TmpDir tmp_;
    boost::asio::io_context io_;
    // Keeps io_.run() from returning on the threads started in the constructor before start() has
    // given them any work.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
    rt::BlockingPool pool_{2};
    std::shared_ptr<FakeTeardown> teardown_;
    rt::Receiver<logs::LogEntry> log_rx_;
    std::vector<std::string> logs_;
    std::unique_ptr<DaemonServer> server_;
    std::promise<Result<void, IoError>> done_;
    std::future<Result<void, IoError>> result_;
    std::atomic<int> exit_calls_{0};
    std::vector<std::thread> threads_;
};

// Compares whole lines, prefix included; a partial match does not count.
bool has(const std::vector<std::string>& lines, const std::string& wanted) {
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

std::string ping(std::uint64_t id) {
    return R"({"jsonrpc":"2.0","method":"ping","id":)" + std::to_string(id) + "}\n";
}

TEST(DaemonServer, ReplacesAStaleFileAndListensAtMode0600UntilShutdown) {
    test::StderrCapture err;
    Served s;
    { std::ofstream(s.socket()) << "stale"; }
    s.start();
    ASSERT_TRUE(s.logged("[daemon] Listening on " + s.socket().string()));
    struct stat st {};
    ASSERT_EQ(::stat(s.socket().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask drops the file type bits but keeps setuid, setgid and sticky, so the mode must be
    // exactly 0600 with none of those set.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    {
        RawClient client(s.socket());
        ASSERT_TRUE(client.send(ping(1)));
        EXPECT_EQ(client.line(), R"({"jsonrpc":"2.0","id":1,"result":null})");
    }
    s.server().shutdown_sender().send(ShutdownMessage{});
    auto result = s.finished();
    // Two separate checks: the optional says run() ended within the wait, the value inside says it
    // ended without an error.
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);
    EXPECT_FALSE(std::filesystem::exists(s.socket()));
    EXPECT_TRUE(has(err.lines(), "[tolvex-daemon] Shutdown signal received"));
    EXPECT_EQ(s.teardown().calls(), (std::vector<std::pair<bool, bool>>{{false, false}}));
}

TEST(DaemonServer, ASignalSentWhileStartingIsNotLost) {
    test::StderrCapture err;
    Served s;
    // Sent before run() has been spawned, so the message has to be held until the server starts
    // listening for it.
    s.server().shutdown_sender().send(ShutdownMessage{});
    s.start();
    auto result = s.finished();
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);
    EXPECT_EQ(s.teardown().calls().size(), 1u);
}

TEST(DaemonServer, ReturnsTheBindError) {
    struct Case {
        std::string name;
        std::string relative;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"missing directory", "missing/tolvex.sock", "No such file or directory (os error 2)"},
        {"path over 107 bytes", std::string(120, 'x'), "File name too long (os error 36)"},
    };
    for (const auto& c : cases) {
        test::TmpDir tmp;
        DaemonServerOptions options;
        options.socket_path = tmp / c.relative;
        Served s(options);
        s.start();
        auto result = s.finished();
        ASSERT_TRUE(result) << c.name;
        ASSERT_FALSE(*result) << c.name;
        EXPECT_EQ(result->error().display(), c.expected) << c.name;
        // A failed bind returns straight from run(), so the application is never asked to tear
        // down.
        EXPECT_TRUE(s.teardown().calls().empty()) << c.name;
    }
}

TEST(DaemonServer, ShutdownRequestDrainsTheOtherConnectionsAndTearsDown) {
    struct Case {
        std::string params;
        bool upgrade;
    };
    for (const auto& c : std::vector<Case>{{"{}", false}, {R"({"restart_for_upgrade":true})", true}}) {
        test::StderrCapture err;
        Served s;
        s.start();
        ASSERT_TRUE(s.logged("[daemon] Listening on " + s.socket().string()));
        RawClient idle(s.socket());
        ASSERT_TRUE(idle.send(ping(1)));
        // Waiting for the reply proves that the server has taken up this connection; otherwise the
        // shutdown could come before it was accepted.
        ASSERT_TRUE(idle.line());
        RawClient client(s.socket());
        ASSERT_TRUE(client.send(R"({"jsonrpc":"2.0","method":"shutdown","id":2,"params":)" + c.params + "}\n"));
        EXPECT_EQ(client.line(), R"({"jsonrpc":"2.0","id":2,"result":null})");
        // The idle client sent no shutdown and did not hang up, so reaching the end of its stream
        // means the server closed it.
        EXPECT_TRUE(idle.at_end());
        auto result = s.finished();
        ASSERT_TRUE(result);
        EXPECT_TRUE(*result);
        // The drain names the connections still running when the accept
        // loop stops; under load both may have ended before it looks again.
        for (const auto& line : err.lines()) {
            if (line.starts_with("[tolvex-daemon] Waiting for")) {
                EXPECT_TRUE(line == "[tolvex-daemon] Waiting for 2 connection(s) to finish..." ||
                            line == "[tolvex-daemon] Waiting for 1 connection(s) to finish...")
                    << line;
            }
        }
        // The request parameter ends up as the second flag: with restart_for_upgrade set to true
        // the pair is {false, true}, with empty parameters {false, false}.
        EXPECT_EQ(s.teardown().calls(), (std::vector<std::pair<bool, bool>>{{false, c.upgrade}})) << c.params;
        EXPECT_FALSE(std::filesystem::exists(s.socket()));
    }
}

TEST(DaemonServer, AReplacedExecutableEndsServingAtTheNextConnection) {
    test::TmpDir bin;
    const auto exe = bin / "exe";
    std::filesystem::copy_file(test::kTestChildPath, exe);
    test::StderrCapture err;
    DaemonServerOptions options;
    options.executable = exe;
    // The connection that revealed the change idles: nothing stops it, so
    // the drain runs to its bound.
    options.connection_drain = 100ms;
    Served s(options);
    EXPECT_FALSE(s.server().binary_changed());
    s.start();
    ASSERT_TRUE(s.logged("[daemon] Listening on " + s.socket().string()));
    {
        RawClient client(s.socket());
        ASSERT_TRUE(client.send(ping(1)));
        ASSERT_TRUE(client.line());
    }
    // Replaced the way an installer does: a new file renamed over the old.
    std::filesystem::copy_file(test::kTestChildPath, bin / "exe.new");
    // Old and new file hold the same bytes, both being copies of one source, so the change has to
    // be noticed from the file itself and not from its content.
    std::filesystem::rename(bin / "exe.new", exe);
    EXPECT_TRUE(s.server().binary_changed());
    // Nothing happens until a connection arrives.
    EXPECT_FALSE(has(err.lines(), "[tolvex-daemon] Binary changed on disk, shutting down for upgrade"));
    // Connecting is enough, nothing is sent. The client stays in scope until the end, which keeps
    // the connection open through the drain.
    RawClient late(s.socket());
    auto result = s.finished();
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);
    EXPECT_TRUE(has(err.lines(), "[tolvex-daemon] Binary changed on disk, shutting down for upgrade"));
    EXPECT_EQ(s.teardown().calls(), (std::vector<std::pair<bool, bool>>{{false, true}}));
}

TEST(DaemonServer, AnUnreadableExecutableNeverCountsAsChanged) {
    test::TmpDir bin;
    DaemonServerOptions options;
    options.executable = bin / "missing";
    Served s(options);
    EXPECT_FALSE(s.server().binary_changed());
    std::filesystem::copy_file(test::kTestChildPath, bin / "missing");
    // With no file to compare against at the start, one that appears later is not taken for a
    // replacement.
    EXPECT_FALSE(s.server().binary_changed());
}

TEST(DaemonServer, TheWatchdogEndsATeardownThatOverrunsItsLimit) {
    struct Case {
        bool fast;
        std::string message;
    };
    const std::vector<Case> cases = {
        {true, "[tolvex-daemon] graceful shutdown exceeded 1s deadline; forcing exit"},
        {false, "[tolvex-daemon] graceful shutdown exceeded 2s deadline; forcing exit"},
    };
    for (const auto& c : cases) {
        test::StderrCapture err;
        auto teardown = std::make_shared<FakeTeardown>(/*hang=*/true);
        DaemonServerOptions options;
        // The limit not under test is set to 600s, far beyond the 60s that finished() waits. In
        // the fast case only the 1s limit can fire, in the other only the 2s one, and the message
        // names the one that did.
        options.fast_watchdog = c.fast ? 1s : 600s;
        options.watchdog = c.fast ? 600s : 2s;
        std::atomic<int> exits{0};
        options.exit_hook = [&exits, teardown] {
            exits.fetch_add(1);
            // The hook returns here instead of ending the process, so the hung teardown has to be
            // let go for run() to finish.
            teardown->release();
        };
        Served s(options, teardown);
        s.start();
        ASSERT_TRUE(s.logged("[daemon] Listening on " + s.socket().string()));
        if (c.fast) {
            // Must come before the shutdown message, so that the teardown it starts already sees
            // the fast flag.
            s.server().request_fast_teardown();
        }
        s.server().shutdown_sender().send(ShutdownMessage{});
        auto result = s.finished();
        ASSERT_TRUE(result);
        EXPECT_EQ(exits.load(), 1);
        EXPECT_TRUE(has(err.lines(), c.message)) << c.message;
        EXPECT_EQ(s.teardown().calls(), (std::vector<std::pair<bool, bool>>{{c.fast, false}}));
    }
}

TEST(DaemonServer, ATeardownInTimeDisarmsTheWatchdog) {
    test::StderrCapture err;
    Served s;
    s.start();
    ASSERT_TRUE(s.logged("[daemon] Listening on " + s.socket().string()));
    s.server().shutdown_sender().send(ShutdownMessage{});
    ASSERT_TRUE(s.finished());
    EXPECT_EQ(s.exit_calls(), 0);
    for (const auto& line : err.lines()) {
        EXPECT_EQ(line.find("graceful shutdown exceeded"), std::string::npos) << line;
    }
}

rt::Awaitable<void> restore_in_empty_registry(std::vector<units::UnitId> ids, DaemonLogSender log) {
    // Static, so the clock outlives the registry actor even if that is still winding down when
    // this coroutine returns.
    static const rt::RealClock clock;
    auto ex = co_await boost::asio::this_coro::executor;
    auto [registry, joins] = units::RegistryHandle::spawn_with_seed(ex, units::RegistrySeed{}, clock);
    co_await restore_units_after_upgrade(std::move(ids), registry, log);
    joins.actor.abort();
}

TEST(DaemonServer, RestoresEveryRecordedUnitInTurnAndCountsTheRestored) {
    auto [tx, rx] = rt::channel<logs::LogEntry>(64);
    const units::UnitId helper = kHelperBootstrapUnitId;
    const units::UnitId unknown(Uuid::new_v4());
    // The registry is empty, so both restarts fail. The second failure line shows that the first
    // did not stop the loop, and the summary then counts 0 of 2.
    testing::run(restore_in_empty_registry({helper, unknown}, tx));
    std::vector<std::string> lines;
    while (auto entry = rx.try_recv()) {
        lines.push_back(entry->message);
        EXPECT_EQ(entry->origin, logs::LogOrigin::Tolvex);
        EXPECT_EQ(entry->stream, logs::LogStream::Stderr);
        EXPECT_FALSE(entry->project_id);
    }
    ASSERT_EQ(lines.size(), 3u);
    // rfind with position 0 tests for a prefix, which leaves the error text after "failed: " open.
    EXPECT_EQ(lines[0].rfind("[daemon] self-upgrade restart of unit " + helper.to_string() + " failed: ", 0), 0u);
    EXPECT_EQ(lines[1].rfind("[daemon] self-upgrade restart of unit " + unknown.to_string() + " failed: ", 0), 0u);
    EXPECT_EQ(lines[2], "[daemon] restored 0/2 unit(s) after self-upgrade");
}

units::Unit unit_of(units::UnitKind kind, units::Lifecycle lifecycle) {
    units::Unit u;
    // A fresh id per unit keeps the map entries in the tests below from replacing one another.
    u.id = units::UnitId(Uuid::new_v4());
    u.kind = kind;
    u.display_name = "u";
    u.lifecycle = std::move(lifecycle);
    return u;
}

TEST(RestartMarker, RecordsOnlyUnitsUnderWayOfTheKindsRestartedAfterAnUpgrade) {
    using units::Lifecycle;
    using units::Phase;
    using units::UnitKind;
    const auto active = Lifecycle::active(Phase::Ready, UtcTime::now(), 0);
    const auto starting = Lifecycle::active(Phase::Starting, UtcTime::now(), 2);
    std::map<units::UnitId, units::Unit> snapshot;
    std::vector<units::UnitId> expected;
    for (auto kind : {UnitKind::Service, UnitKind::Project, UnitKind::InfraDns, UnitKind::InfraProxy,
                      UnitKind::HelperBootstrap, UnitKind::TunnelShare}) {
        // The project is Starting while the others are Ready, so both phases must count as under
        // way. The idle twin of each kind must be left out.
        auto u = unit_of(kind, kind == UnitKind::Project ? starting : active);
        expected.push_back(u.id);
        snapshot.emplace(u.id, u);
        auto idle = unit_of(kind, Lifecycle::idle());
        snapshot.emplace(idle.id, idle);
    }
    // A project whose start waits for its linked services is under way too;
    // one registered as not started yet, and one that waits for the helper's
    // approval, are not.
    auto waiting = unit_of(UnitKind::Project, Lifecycle::pending(units::UnitPending{
                                                  units::PendingReason::NotStarted, "Waiting for linked services.", {}}));
    expected.push_back(waiting.id);
    snapshot.emplace(waiting.id, waiting);
    for (auto kind : {UnitKind::Project, UnitKind::HelperBootstrap, UnitKind::TunnelShare}) {
        // Also pending, but its id is not in the list passed to the writer, which is what sets it
        // apart from the waiting project above.
        auto registered = unit_of(kind, Lifecycle::pending(units::UnitPending{}));
        snapshot.emplace(registered.id, registered);
    }
    auto approval = unit_of(UnitKind::HelperBootstrap, Lifecycle::pending(units::UnitPending{
                                                          units::PendingReason::AwaitingHelperApproval, "Approve it.", {}}));
    snapshot.emplace(approval.id, approval);
    // These are active and still left out: for them the kind decides, not the lifecycle.
    for (auto kind : {UnitKind::Stack, UnitKind::Download, UnitKind::Install, UnitKind::Daemon, UnitKind::Unknown}) {
        auto u = unit_of(kind, active);
        snapshot.emplace(u.id, u);
    }
    // Ids are random, so the expected ones are sorted to match the order in which the marker
    // returns them. Of the 22 units in the snapshot, 7 are expected: one active unit for each of
    // six kinds, plus the waiting project.
    std::sort(expected.begin(), expected.end());
    test::TmpDir tmp;
    const auto marker = tmp / "pending-restart-units.json";
    write_restart_marker_for_running_units(snapshot, {waiting.id}, marker);
    EXPECT_EQ(restart_marker::take(marker), expected);

    // Nothing qualifying: nothing written, an existing marker stays.
    testing::write_file(marker, "keep");
    std::map<units::UnitId, units::Unit> none;
    auto stopped = unit_of(UnitKind::Service, Lifecycle::idle());
    none.emplace(stopped.id, stopped);
    // The stopped unit is named in the list of waiting ids, yet being idle it does not qualify;
    // the list alone is not enough.
    write_restart_marker_for_running_units(none, {stopped.id}, marker);
    EXPECT_EQ(testing::read_file(marker), "keep");
}

} // namespace
} // namespace tolvex::daemon
