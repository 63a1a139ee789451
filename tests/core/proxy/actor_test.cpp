/*
 * Drives the proxy actor through its handle without a real Caddy: the executable path does not
 * exist, so the outside world is just an admin socket and config files in a temporary directory.
 * Most evidence is the log, which the manager inside the actor writes to a sink the tests read.
 * The actor runs on the fixture's io_context, so its delayed retries advance only while block_on
 * or run_for is running that context. Timing values are passed in to keep the retry tests short.
 */
#include "core/proxy/actor.hpp"

#include "core/process/process_test_util.hpp"
#include "core/proxy/files.hpp"
#include "support/fake_caddy_admin.hpp"
#include "support/files.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace tolvex::proxy {
namespace {

using namespace std::chrono_literals;
using test::block_on;
namespace fs = std::filesystem;

class ProxyActorTest : public ::testing::Test {
protected:
    // The manager is moved into the actor, so from here on a test can reach it only through the
    // returned handle.
    std::shared_ptr<ProxyActorTask> spawn(ProxyActorTiming timing = {}) {
        ProxyManager manager(dir_ / "caddy", "/nonexistent/caddy", "test", true, logs_.sender(), std::nullopt,
                             nullptr);
        return spawn_proxy_actor(io_.get_executor(), std::move(manager), rt::real_clock(), timing);
    }

    static ProxyRoute route_to(std::string name, std::uint16_t port) {
        ProxyRoute r;
        r.name = std::move(name);
        r.tld = "test";
        r.upstream_port = port;
        return r;
    }

    // Counts log lines, not attempts: repeated deferrals of an unchanged configuration add no
    // further line.
    std::size_t reload_lines() {
        std::size_t n = 0;
        for (const std::string& m : logs_.messages()) {
            n += m.starts_with("reload_config: ") ? 1 : 0;
        }
        return n;
    }

    boost::asio::io_context io_;
    test::TmpDir dir_;
    test::LogSink logs_;
};

TEST_F(ProxyActorTest, SetUpstreamReconcilesOnlyARealChange) {
    auto actor = spawn();
    ASSERT_TRUE(block_on(io_, actor->set_routes({route_to("a", 3000)})));
    EXPECT_EQ(reload_lines(), 1u);
    // The same port and TLS flag leave the route as it was. The next call names a route that does
    // not exist, which also succeeds and adds nothing.
    ASSERT_TRUE(block_on(io_, actor->set_upstream("a", 3000, false)));
    ASSERT_TRUE(block_on(io_, actor->set_upstream("nobody", 4000, false)));
    EXPECT_EQ(reload_lines(), 1u) << "nothing changed, so nothing is applied";
    // Port and TLS flag change in one call and cost a single reconcile, taking the count from one
    // to two.
    ASSERT_TRUE(block_on(io_, actor->set_upstream("a", 3001, true)));
    EXPECT_EQ(reload_lines(), 2u);
    auto snapshot = block_on(io_, actor->snapshot());
    ASSERT_TRUE(snapshot);
    ASSERT_EQ(snapshot->routes.size(), 1u);
    EXPECT_EQ(snapshot->routes[0].upstream_port, std::optional<std::uint16_t>(3001));
    EXPECT_TRUE(snapshot->routes[0].tls_upstream);
    // Applying routes does not start Caddy, so the process still counts as stopped.
    EXPECT_EQ(snapshot->process_state, process::ProcessState::Stopped);
    EXPECT_EQ(snapshot->admin_socket, dir_ / "caddy/admin.sock");
}

TEST_F(ProxyActorTest, DeferredReconcileGivesUpAfterTheLastAttempt) {
    // A 10 ms delay and 20 attempts give the 200ms quoted in the expected message.
    auto actor = spawn(ProxyActorTiming{10ms, 20});
    ASSERT_TRUE(block_on(io_, actor->set_routes({route_to("a", 3000)})));
    const std::string gave_up = "[proxy] route reconcile gave up after 20 attempts (200ms); desired config is on "
                                "disk and reapplies on the next route change or proxy restart";
    // Polls for at most 100 rounds of 50 ms, about five seconds. Calling back() requires a
    // non-empty log, which holds because set_routes has already logged its deferred reload.
    for (int waited = 0; waited < 100 && logs_.messages().back() != gave_up; ++waited) {
        test::run_for(io_, 50ms);
    }
    test::run_for(io_, 100ms); // no retry follows the give-up
    const auto messages = logs_.messages();
    EXPECT_EQ(messages.back(), gave_up);
    // Twenty retries of one configuration while Caddy stays down: its
    // deferral is said once.
    EXPECT_EQ(reload_lines(), 1u);
}

TEST_F(ProxyActorTest, StopRevertAndSettings) {
    auto actor = spawn();
    ASSERT_TRUE(block_on(io_, actor->stop()));
    // Stopping a proxy that was never started succeeds and still logs both lines.
    EXPECT_EQ(logs_.messages(), (std::vector<std::string>{"stop requested", "stop completed"}));

    // Having no last good configuration is not an error: the call succeeds and carries false.
    auto none = block_on(io_, actor->revert_to_last_good());
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    test::write_text(dir_ / "caddy/config.last_good.json", "{\"apps\": {}}");
    auto reverted = block_on(io_, actor->revert_to_last_good());
    ASSERT_TRUE(reverted) << reverted.error().display();
    EXPECT_TRUE(*reverted);
    // The saved text is parsed and written out again with two-space indentation, so the result
    // differs from the file's bytes but not in content. With no admin API listening, the revert
    // still succeeds by rewriting the file on disk.
    EXPECT_EQ(test::read_text(dir_ / "caddy/config.json"), "{\n  \"apps\": {}\n}");
    EXPECT_EQ(logs_.messages().back(), "revert_to_last_good: admin API unreachable; desired config rewritten on disk "
                                       "(Caddy will pick it up on next start)");

    ASSERT_TRUE(block_on(io_, actor->set_routes({route_to("a", 3000)})));
    // The new TLD is applied to routes already stored: the route was created with "test" and the
    // snapshot shows "dev".
    ASSERT_TRUE(block_on(io_, actor->set_tld("dev")));
    block_on(io_, actor->set_fallback(FallbackTarget{"tok", 7001}));
    auto snapshot = block_on(io_, actor->snapshot());
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->routes[0].tld, "dev");
    EXPECT_EQ(snapshot->fallback, std::optional<FallbackTarget>(FallbackTarget{"tok", 7001}));
    EXPECT_EQ(unavailable().display(), "proxy actor unavailable: proxy actor task ended");
}

TEST_F(ProxyActorTest, DroppingTheLastHandleEndsTheActor) {
    auto [tx, rx] = rt::channel<logs::LogEntry>(16);
    ProxyManager manager(dir_ / "caddy", "/nonexistent/caddy", "test", true, std::move(tx), std::nullopt, nullptr);
    auto actor = spawn_proxy_actor(io_.get_executor(), std::move(manager));
    ASSERT_TRUE(block_on(io_, actor->stop()));
    actor.reset();
    // The manager held the only other sender of this queue: once the actor
    // has ended and dropped it, the queue drains and closes.
    std::vector<std::string> seen;
    for (;;) {
        // The five-second limit turns an actor that never ends into a failed comparison or wait
        // instead of an endless loop. An empty result marks the closed queue.
        auto entry = block_on(io_, rx.recv(), 5s);
        if (!entry) {
            break;
        }
        seen.push_back(entry->message);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"stop requested", "stop completed"}));
}

// An admin API that answers only from its fourth probe on: the first
// reconcile and two retries are deferred, the third retry applies.
TEST_F(ProxyActorTest, ReconcileThatLandsOnTheThirdRetrySaysSo) {
    // The directory must exist before the fake server can bind its socket inside it.
    fs::create_directories(dir_ / "caddy");
    const auto down = test::admin_answer(503, "Service Unavailable", "");
    // Probes one to three get 503 and the fourth 200. The load that follows is the fifth request,
    // index 4, and has to be answered successfully too for the success message to appear.
    test::FakeAdmin admin(dir_ / "caddy/admin.sock", {down, down, down, test::admin_answer(200, "OK", "{}")});
    auto actor = spawn(ProxyActorTiming{20ms, 20});
    ASSERT_TRUE(block_on(io_, actor->set_routes({route_to("a", 3000)})));
    const std::string succeeded = "[proxy] route reconcile succeeded after 3 attempt(s)";
    for (int waited = 0; waited < 100 && logs_.messages().back() != succeeded; ++waited) {
        test::run_for(io_, 20ms);
    }
    EXPECT_EQ(logs_.messages().back(), succeeded);
    const auto requests = admin.requests();
    ASSERT_GE(requests.size(), 5u);
    EXPECT_TRUE(requests[4].starts_with("POST /load ")) << requests[4];
}

} // namespace
} // namespace tolvex::proxy
