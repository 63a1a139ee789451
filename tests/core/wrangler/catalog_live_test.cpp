// A real catalogue refresh from the public npm registry. Skipped, saying why,
// only when the registry cannot be reached within 5 s.
#include "core/wrangler/catalog.hpp"

#include "core/net/http_client.hpp"
#include "core/net/net.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/clock.hpp"
#include "support/io_threads.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

namespace tolvex::wrangler {
namespace {

using namespace std::chrono_literals;

TEST(CatalogLiveNpmTest, ARealRefreshCataloguesTheReleasedVersions) {
    auto probe = net::system_trust_builder().connect_timeout(5s).timeout(5s).build();
    // Failing to build the client fails the test instead of skipping it. Only an unanswered ping
    // excuses the run, so a broken trust setup can't pass for a missing network.
    ASSERT_TRUE(probe) << probe.error().display();
    auto answer = probe->get({std::string(kNpmRegistry) + "/-/ping", {}}, 1 << 16);
    if (!answer) {
        GTEST_SKIP() << "the npm registry is not reachable: " << answer.error().display();
    }

    test::TmpDir tmp;
    rt::RealClock clock;
    boost::asio::io_context io;
    rt::BlockingPool pool{1}; // joined before the context goes
    test::IoThreads runners{io, 1};
    auto catalog = WranglerCatalog::load(tmp.path());
    auto doc = runners.run(catalog.refresh(pool, clock));
    ASSERT_TRUE(doc) << doc.error().message();
    const auto& versions = (*doc)->versions;
    // The floor of 100 also makes back() below valid, since calling it on an empty list is
    // undefined.
    ASSERT_GE(versions.size(), 100U);
    // Entries run from oldest to newest, so the last one is the latest release. Both of its
    // optionals are asserted before they are dereferenced.
    const auto& newest = versions.back();
    ASSERT_TRUE(newest.engines_node);
    EXPECT_NE(newest.engines_node->find(">=22"), std::string::npos) << *newest.engines_node;
    ASSERT_TRUE(newest.workerd);
    EXPECT_TRUE(workerd_release_date(*newest.workerd)) << *newest.workerd;
    EXPECT_TRUE(std::filesystem::exists(tmp / "wrangler-catalog.json"));
}

} // namespace
} // namespace tolvex::wrangler
