// The helper diagnostics: the record, its cache and the background refresh.

#include "core/helper_bridge/diagnostics.hpp"

#include "core/units/registry_test_util.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_helper_bridge.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tolvex::helper_bridge {
namespace {

struct HelperDiagnosticsTest : ::testing::Test {
    boost::asio::io_context io;
    test::FakeClock clock;
    std::shared_ptr<test::FakeHelperBridge> bridge = std::make_shared<test::FakeHelperBridge>();
    rt::WatchSender<HelperStatus> status_tx = rt::watch(HelperStatus::NotRegistered).first;
    std::shared_ptr<HelperDiagnosticsProbe> probe =
        std::make_shared<HelperDiagnosticsProbe>(bridge, status_tx.subscribe(), TOLVEX_VERSION, io.get_executor(), &clock);
    std::size_t pings() const {
        const auto calls = bridge->calls();
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), "ping()"));
    }
};

TEST_F(HelperDiagnosticsTest, AnAbsentHelperThenTheCachedRecordUntilTheRefreshLands) {
    bridge->refuse(HelperBridgeError::unavailable("xpc error: No such file or directory (os error 2)"));
    const HelperDiagnostics first = *test::drive(io, probe->cached_or_refresh());
    EXPECT_FALSE(first.reachable);
    EXPECT_EQ(first.installed_version, std::nullopt);
    EXPECT_EQ(first.ping_rtt_ms, std::nullopt);
    EXPECT_EQ(probe->cached(), first);
    EXPECT_EQ(to_json_value(first).dump(),
              "{\"registration_status\":\"NotRegistered\",\"reachable\":false,\"installed_version\":null,"
              "\"expected_version\":\"" TOLVEX_VERSION "\",\"ping_rtt_ms\":null,\"probed_at\":\"" +
                  first.probed_at.to_rfc3339() + "\"}");

    // The helper comes up: the next answer is the previous record, at once.
    bridge->accept_all();
    EXPECT_EQ(*test::drive(io, probe->cached_or_refresh()), first);
    test::settle(io);
    const HelperDiagnostics third = *test::drive(io, probe->cached_or_refresh());
    EXPECT_TRUE(third.reachable);
    EXPECT_EQ(third.installed_version, TOLVEX_VERSION);
    EXPECT_EQ(third.ping_rtt_ms, 0u);
}

TEST_F(HelperDiagnosticsTest, APingWithoutAVersionAndOneProbeForTwoRequests) {
    bridge->refuse_method("version", HelperBridgeError::request_failed("no"));
    std::optional<HelperDiagnostics> a;
    std::optional<HelperDiagnostics> b;
    auto ask = [](std::shared_ptr<HelperDiagnosticsProbe> p, std::optional<HelperDiagnostics>* out) -> rt::Awaitable<void> {
        out->emplace(co_await p->cached_or_refresh());
    };
    auto ta = rt::spawn(io.get_executor(), ask(probe, &a));
    auto tb = rt::spawn(io.get_executor(), ask(probe, &b));
    test::settle(io);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(pings(), 1u);
    EXPECT_TRUE(a->reachable);
    EXPECT_TRUE(a->ping_rtt_ms.has_value());
    EXPECT_EQ(a->installed_version, std::nullopt);
}

} // namespace
} // namespace tolvex::helper_bridge
