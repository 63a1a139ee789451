// The DNS self-test against the real dnsmasq and against a port where
// nothing answers.

#include "core/dns/resolve.hpp"

#include "core/runtime/blocking.hpp"
#include "dns_test_util.hpp"
#include "support/eventually.hpp"
#include "support/io_threads.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

namespace tolvex::dns::resolve {
namespace {

using namespace std::chrono_literals;

// Lookups get a pool of two threads while the IoThreads drive io. The runners are optional so that
// SetUp can build them and TearDown can end them at a chosen point, not merely when the members
// are destroyed.
struct DnsSelfTest : ::testing::Test {
    ::tolvex::test::TmpDir dir;
    boost::asio::io_context io;
    rt::BlockingPool pool{2};
    std::optional<::tolvex::test::IoThreads> runners;
    void SetUp() override { runners.emplace(io); }
    void TearDown() override {
        // Without this reset the runners would still exist during the join, since members are
        // destroyed only after TearDown returns.
        runners.reset();
        pool.join();
    }
    DnsTestResult test(std::uint16_t port, std::string host) {
        // The lookup can live in this stack frame because run() comes back only with the finished
        // result.
        DirectLookup lookup(pool);
        return runners->run(run_dns_test(lookup, ServerAddress{"127.0.0.1", port}, std::move(host)));
    }
};

TEST_F(DnsSelfTest, AnswersOfTheRealDnsmasq) {
    const std::uint16_t port = testing::free_port_run(1);
    // free_port_run gives 0 after 200 failed tries. Its ports start at 20000, so 0 cannot be
    // mistaken for a real one.
    ASSERT_NE(port, 0);
    auto shared = testing::make_manager(dir.path(), port);
    ASSERT_TRUE(runners->run(shared->manager->start()));
    // A successful start() does not yet mean that dnsmasq is ready, so the queries wait for the
    // Running state.
    ASSERT_TRUE(::tolvex::test::eventually(
        [&] { return shared->manager->process_state() == process::ProcessState::Running; }, 30s));

    // The blanks around the name are dropped before the lookup, and the result reports the trimmed
    // name.
    const DnsTestResult ok = test(port, "  myapp.test ");
    EXPECT_EQ(ok.hostname, "myapp.test");
    EXPECT_EQ(ok.server, "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(ok.resolved, std::vector<std::string>{"127.0.0.1"});
    EXPECT_TRUE(ok.rtt_ms.has_value());
    EXPECT_EQ(ok.error, std::nullopt);
    const std::string json = to_json_value(ok).dump();
    // The round-trip time differs from run to run, so the text is matched up to that number and
    // again after it.
    EXPECT_TRUE(json.starts_with("{\"hostname\":\"myapp.test\",\"server\":\"127.0.0.1:" + std::to_string(port) +
                                 "\",\"resolved\":[\"127.0.0.1\"],\"rtt_ms\":"))
        << json;
    EXPECT_TRUE(json.ends_with(",\"error\":null}")) << json;

    // Outside the TLD, with no upstream: an error and nothing resolved.
    const DnsTestResult outside = test(port, "example.com");
    EXPECT_TRUE(outside.resolved.empty());
    EXPECT_TRUE(outside.error.has_value());
    EXPECT_EQ(outside.rtt_ms, std::nullopt);
    // Stopping needs the runners, so it has to happen here, before TearDown ends them.
    ASSERT_TRUE(runners->run(shared->manager->stop()));
}

TEST_F(DnsSelfTest, NothingListeningTimesOutAndReservedNamesNeedNoServer) {
    const std::uint16_t port = testing::free_port_run(1);
    ASSERT_NE(port, 0);
    // A server that takes the packets and never answers (a closed port
    // would be refused at once).
    UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(udp.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    const auto t0 = std::chrono::steady_clock::now();
    const DnsTestResult silent = test(port, "myapp.test");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_TRUE(silent.resolved.empty());
    EXPECT_EQ(silent.rtt_ms, std::nullopt);
    ASSERT_TRUE(silent.error.has_value());
    // The wording of the error is left open: it is taken from the result and quoted as JSON, while
    // the rest of the text is fixed.
    EXPECT_EQ(to_json_value(silent).dump(), "{\"hostname\":\"myapp.test\",\"server\":\"127.0.0.1:" +
                                                std::to_string(port) + "\",\"resolved\":[],\"rtt_ms\":null,\"error\":" +
                                                json::Value(*silent.error).dump() + "}");

    // Answered at once: the silent server would take seconds.
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_EQ(test(port, "localhost").resolved, std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(test(port, "api.localhost").resolved, std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(test(port, "10.1.2.3").resolved, std::vector<std::string>{"10.1.2.3"});
    EXPECT_EQ(test(port, "::1").resolved, std::vector<std::string>{"::1"});
    EXPECT_TRUE(test(port, "x.invalid").error.has_value());
    // One limit covers all five lookups. It is shorter than the 2 s that a single unanswered query
    // takes, so none of them can have waited for the silent server.
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 1s);
}

} // namespace
} // namespace tolvex::dns::resolve
