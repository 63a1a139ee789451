/*
 * Checks how the global resources are released at shutdown, and how the state of the
 * infrastructure is read while the DNS manager is in use. Fakes stand in for the proxy and the DNS
 * controller: they count their stops, and the proxy can succeed, fail or hang. The release runs as
 * a spawned task while the fixture alternates between polling the io context and moving a fake
 * clock, so a timeout of one second costs no real waiting. The messages printed on the way are
 * captured from stderr and compared in full.
 */
#include "core/app/infrastructure.hpp"

#include "core/units/failure.hpp"
#include "support/fake_clock.hpp"
#include "support/idle_proxy.hpp"
#include "support/stderr_capture.hpp"

#include "core/process/process_test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace tolvex::app {
namespace {

using namespace std::chrono_literals;

// A proxy actor whose stop answers as told, or never.
class FakeProxy final : public test::IdleProxy {
public:
    enum class Stop { Succeeds, Fails, Hangs };
    // The clock is kept by reference and must outlive the proxy; in these tests it belongs to the
    // fixture.
    FakeProxy(Stop stop, const rt::Clock& clock) : stop_(stop), clock_(clock) {}

    rt::Awaitable<Result<void, proxy::ProxyError>> stop() override {
        ++stops;
        if (stop_ == Stop::Hangs) {
            // Sleeps on the fake clock. The fixture advances it by 50 seconds at most, so this
            // sleep cannot end by itself and only the deadline of the release gets past it.
            co_await clock_.sleep_for(24h);
        }
        if (stop_ == Stop::Fails) {
            co_return Err(proxy::ProxyError::admin_api_error("admin socket refused"));
        }
        co_return Result<void, proxy::ProxyError>{};
    }
    rt::Awaitable<Result<proxy::ProxySnapshot, proxy::ProxyError>> snapshot() override {
        co_return proxy::ProxySnapshot{process::ProcessState::Running};
    }

    std::atomic<int> stops{0};

private:
    Stop stop_;
    const rt::Clock& clock_;
};

class FakeDnsController final : public dns::DnsController {
public:
    rt::Awaitable<units::ControllerResult> stop_dns() const override {
        ++stops;
        co_return units::ControllerResult{};
    }
    void set_tld(std::string) const override {}
    // Mutable because stop_dns is const in the interface but still has to count.
    mutable std::atomic<int> stops{0};
};

class Release : public ::testing::Test {
protected:
    // Runs the release, moving the fake clock past every deadline.
    Result<void, AppError> release(std::optional<proxy::ProxyHandle> proxy,
                                   std::shared_ptr<const dns::DnsController> dns) {
        std::optional<Result<void, AppError>> out;
        // The lambda captures nothing and takes everything as parameters. The lambda object is
        // gone after this statement, while the coroutine's frame keeps its parameters until the
        // task ends; captures would dangle at the first resumption.
        auto task = rt::spawn(io_.get_executor(),
                              [](std::optional<proxy::ProxyHandle> p, std::shared_ptr<const dns::DnsController> d,
                                 const rt::Clock* c, std::optional<Result<void, AppError>>* o) -> rt::Awaitable<void> {
                                  o->emplace(co_await release_global_resources(std::move(p), std::move(d), *c, 1s));
                              }(std::move(proxy), std::move(dns), &clock_, &out));
        for (int i = 0; i < 100 && !task.is_finished(); ++i) {
            // An io context that has run out of work stays stopped, and poll would then do
            // nothing, so each round restarts it. Two rounds of 500 ms reach the one-second limit;
            // the bound of 100 rounds turns a release that never ends into a failure instead of an
            // endless loop.
            io_.restart();
            io_.poll();
            clock_.advance(io_, 500ms);
        }
        EXPECT_TRUE(task.is_finished());
        // Without a result the caller gets an error of its own, so the empty optional is never
        // read.
        return out ? std::move(*out) : Result<void, AppError>(Err(AppError::other("not finished")));
    }

    boost::asio::io_context io_;
    test::FakeClock clock_;
};

TEST_F(Release, AHungProxyTimesOutAndDnsIsStillStopped) {
    test::StderrCapture err;
    auto proxy = std::make_shared<FakeProxy>(FakeProxy::Stop::Hangs, clock_);
    auto dns = std::make_shared<FakeDnsController>();
    auto result = release(proxy::ProxyHandle(proxy), dns);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "proxy stop did not complete within 1s");
    // DNS is stopped although the proxy used up its time; one stuck part must not keep the other
    // running.
    EXPECT_EQ(dns->stops, 1);
    EXPECT_EQ(err.lines(), (std::vector<std::string>{"[Tolvex] proxy did not stop within 1s of shutdown"}));
}

TEST_F(Release, AFailedProxyStopIsReportedFirst) {
    test::StderrCapture err;
    auto proxy = std::make_shared<FakeProxy>(FakeProxy::Stop::Fails, clock_);
    auto dns = std::make_shared<FakeDnsController>();
    auto result = release(proxy::ProxyHandle(proxy), dns);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "proxy error: caddy admin API request failed: admin socket refused");
    // The DNS stop still takes place and succeeds, yet the result above remains the proxy's error.
    EXPECT_EQ(dns->stops, 1);
    EXPECT_EQ(err.lines(), (std::vector<std::string>{
                               "[Tolvex] proxy stop failed during teardown: proxy error: caddy admin API request failed: admin socket refused"}));
}

TEST_F(Release, NothingToReleaseSucceedsSilently) {
    test::StderrCapture err;
    EXPECT_TRUE(release(std::nullopt, nullptr));
    EXPECT_TRUE(err.lines().empty());
}

// Reports a running process without having one, so the test can tell "could not look" from "not
// running".
class FakeDnsManager final : public dns::DnsManager {
public:
    FakeDnsManager()
        : dns::DnsManager(dns::DnsConfig{}, "/nonexistent", "/usr/sbin/dnsmasq", nullptr, rt::channel<logs::LogEntry>(1).first) {}
    std::optional<process::ProcessState> process_state() const override { return process::ProcessState::Running; }
};

TEST(InfrastructureState, BusyDnsManagerReadsAsStopped) {
    boost::asio::io_context io;
    auto dns = std::make_shared<dns::SharedDnsManager>();
    dns->manager = std::make_unique<FakeDnsManager>();

    // Holds the mutex as an ongoing operation would. A state read that waited for it could never
    // finish here, since the same test releases it only afterwards.
    auto held = dns->mutex.try_lock();
    ASSERT_TRUE(held);
    auto busy = test::block_on(io, infrastructure_state_sync(dns, std::nullopt).resolve_async());
    EXPECT_EQ(busy, (InfrastructureState{process::ProcessState::Stopped, true, process::ProcessState::Stopped, false}));
    // With the mutex free, the same call reaches the manager and reports Running, so the earlier
    // Stopped came from the lock alone.
    held.reset();

    auto free = test::block_on(io, infrastructure_state_sync(dns, std::nullopt).resolve_async());
    EXPECT_EQ(free, (InfrastructureState{process::ProcessState::Running, true, process::ProcessState::Stopped, false}));
}

} // namespace
} // namespace tolvex::app
